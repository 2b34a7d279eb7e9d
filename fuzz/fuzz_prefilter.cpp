// What the pattern's tree says against the library, on arbitrary patterns
// and texts. The prefilter's strings: where the library finds a match, or
// reports an error, in a text no longer than the pattern's quiet bound, the
// text holds one of the strings. The shape: every match the library finds
// holds one of the required literals, is made of the match bytes and is no
// longer than the longest match. Input: the pattern, a NUL byte, the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "counting/counter.h"
#include "counting/regexbackend.h"
#include "fastpath/prefilterpattern.h"
#include "fastpath/shape.h"
#include "patterninput.h"
#include "sink.h"

namespace {

class reports final : public pst::evalsink {
   public:
    bool any = false;
    void message(const read&) override {}
    void hit(const pst::rulehit&) override { any = true; }
    void compilefailed(const char*, int) override { any = true; }
    void searchfailed(int, const char*, int) override { any = true; }
    void cannotopen(file) override { any = true; }
    void readfailed(file) override { any = true; }
    void exhausted(const char*) override { any = true; }
};

// Each match the library finds from each start position, held to the shape.
void checkshape(const std::string& pattern, std::string_view text) {
    const pst::patternshape shape = pst::analyse(pattern);
    if (!shape.simple) return;
    const pst::regexholder re = pst::compileregex(pattern.c_str(), pst::watch::none);
    if (!re) return;
    pst::regexmatcher m(*re, size_t{64} << 20);
    for (size_t p = 0; p <= text.size(); ++p) {
        size_t s = 0, e = 0;
        if (m.tryat(text, p, 100'000, s, e) < 0) continue;
        const std::string_view match = text.substr(s, e - s);
        if (match.size() > shape.longestmatch) std::abort();
        for (const char c : match)
            if (!shape.matchbytes.test(static_cast<unsigned char>(c))) std::abort();
        bool held = shape.required.empty();
        for (const std::string& l : shape.required) held = held || match.find(l) != match.npos;
        if (!held) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string pattern;
    std::string_view text;
    if (!fuzzinput::patternandtext(data, size, pattern, text)) return 0;
    checkshape(pattern, text);
    const pst::prefilterpattern p = pst::prefilterfor(pattern);
    if (!p.usable || text.size() > p.quietupto) return 0;
    bool held = false;
    for (const std::string& s : p.strings) held = held || text.find(s) != std::string_view::npos;
    // A rule whose pattern does not compile is never left out: the form
    // notes that it does not.
    if (held || !pst::compileregex(pattern.c_str(), pst::watch::none)) return 0;
    reports r;
    if (pst::countonce(text, pattern.c_str(), r) > 0 || r.any) std::abort();
    return 0;
}
