// The quiet bound's model against the library's own count of its calls on
// arbitrary patterns and texts: at every start position, a search limited
// to the calls the model allows for the text's length never ends with the
// match-limit error. Input: the pattern, a NUL byte, the text; the text is
// also tried with each of its bytes made a run, as repeats take them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "counting/regexbackend.h"
#include "fastpath/prefilterpattern.h"
#include "patterninput.h"

namespace {

// Above this the library's search under the model's count may take seconds.
constexpr uint64_t affordable = 200'000;

void check(const pst::regexcode& re, const std::string& pattern, std::string_view text) {
    const uint64_t allowed = pst::matchercallsupto(pattern, text.size());
    if (allowed > affordable) return;
    pst::regexmatcher m(re, size_t{64} << 20);
    for (size_t p = 0; p <= text.size(); ++p) {
        size_t s = 0, e = 0;
        if (m.tryat(text, p, allowed, s, e) == pst::regexmatchlimit) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string pattern;
    std::string_view text;
    if (!fuzzinput::patternandtext(data, size, pattern, text)) return 0;
    if (pst::matchercallsupto(pattern, 0) > affordable) return 0;
    const pst::regexholder re = pst::compileregex(pattern.c_str(), pst::watch::none);
    if (!re) return 0;
    check(*re, pattern, text);
    std::string runs;
    for (const char c : text.substr(0, 16)) runs.append(24, c);
    check(*re, pattern, runs);
    return 0;
}
