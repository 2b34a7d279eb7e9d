// The quiet bound's model against the library's own count of its calls on
// arbitrary patterns and texts: at every start position, a search limited
// to the calls the model allows for the text's length never ends with the
// match-limit error. Input: the pattern, a NUL byte, the text; the text is
// also tried with each of its bytes made a run, as repeats take them. A
// text longer than its runs is held to the bound of its runs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "counting/regexbackend.h"
#include "fastpath/prefilterpattern.h"
#include "patterninput.h"

namespace {

// Above this the library's search under the model's count may take seconds.
constexpr uint64_t affordable = 200'000;

void check(const pst::regexcode& re, std::string_view text, uint64_t allowed) {
    if (allowed > affordable) return;
    pst::regexmatcher m(re, size_t{64} << 20);
    for (size_t p = 0; p <= text.size(); ++p) {
        size_t s = 0, e = 0;
        if (m.tryat(text, p, allowed, s, e) == pst::regexmatchlimit) std::abort();
    }
}

void check(const pst::regexcode& re, const std::string& pattern, std::string_view text) {
    check(re, text, pst::matchercallsupto(pattern, text.size()));
}

uint64_t longestrun(std::string_view text, const pst::byteset& set) {
    uint64_t longest = 0, run = 0;
    for (const char c : text) {
        run = set.test(static_cast<unsigned char>(c)) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// A text is as quiet as one of n bytes where its runs of the bytes of each
// of the pattern's run sets are no longer than n. The sets for n are among
// those for one byte, so n is the longest run of those.
void checkruns(const pst::regexcode& re, const std::string& pattern, std::string_view text) {
    std::vector<pst::byteset> sets;
    if (!pst::runsetsupto(pattern, 1, sets)) return;
    uint64_t n = 1;
    for (const pst::byteset& set : sets) n = std::max(n, longestrun(text, set));
    if (n < text.size()) check(re, text, pst::matchercallsupto(pattern, n));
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
    checkruns(*re, pattern, text);
    std::string runs;
    for (const char c : text.substr(0, 16)) runs.append(24, c);
    check(*re, pattern, runs);
    checkruns(*re, pattern, runs);
    return 0;
}
