// The quiet bound against the library itself: at every start position of a
// text, a search limited to the calls the model allows for that text's
// length never ends with the match-limit error. The library counts its own
// calls; the model must never count fewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "counting/regexbackend.h"
#include "fastpath/prefilterpattern.h"
#include "testutil.h"

namespace {

// Texts made of the bytes a pattern's repeats take: runs of one byte, two
// bytes taking turns, and mixes, from the pattern's own bytes and a few
// that classes commonly hold.
std::vector<std::string> textsfor(const std::string& pattern, size_t length, std::mt19937& random) {
    std::set<char> bytes = {'a', '0', ' ', '_', '\n', 'x'};
    for (const char c : pattern)
        if (c >= ' ' && c <= '~' && c != '\\') bytes.insert(c);
    const std::vector<char> alphabet(bytes.begin(), bytes.end());
    std::vector<std::string> out;
    for (const char c : alphabet) out.emplace_back(length, c);
    for (int k = 0; k < 6; ++k) {
        const char a = alphabet[random() % alphabet.size()];
        const char b = alphabet[random() % alphabet.size()];
        std::string turns;
        for (size_t i = 0; i < length; ++i) turns += (i % (k + 2)) != 0 ? a : b;
        out.push_back(turns);
        std::string mix;
        for (size_t i = 0; i < length; ++i) mix += alphabet[random() % alphabet.size()];
        out.push_back(mix);
    }
    return out;
}

// Whether any start position of text costs the library more calls than
// the model allows; what it found, where it did.
bool overruns(const std::string& pattern, const std::string& text, std::string& where,
              uint64_t allowed) {
    const pst::regexholder re = pst::compileregex(pattern.c_str(), pst::watch::none);
    if (!re) return false;
    pst::regexmatcher m(*re, size_t{256} << 20);
    for (size_t p = 0; p <= text.size(); ++p) {
        size_t s = 0, e = 0;
        if (m.tryat(text, p, allowed, s, e) != pst::regexmatchlimit) continue;
        std::ostringstream o;
        o << pattern << ": more than " << allowed << " calls at " << p << " of " << text.size()
          << " bytes (" << text.substr(0, 12) << "...)";
        where = o.str();
        return true;
    }
    return false;
}

bool overruns(const std::string& pattern, const std::string& text, std::string& where) {
    return overruns(pattern, text, where, pst::matchercallsupto(pattern, text.size()));
}

// The model's count is checked only where the library's search under it
// stays short; the lengths are those a test can afford at every position.
constexpr uint64_t affordable = 2'000'000;
constexpr size_t lengths[] = {0, 1, 2, 3, 5, 9, 17, 40, 120, 300};

// Checks every pattern on every length it can afford; the patterns checked.
int checkall(const std::vector<std::string>& patterns, std::vector<std::string>& faults) {
    std::mt19937 random(20261213);
    int checked = 0;
    for (const std::string& pattern : patterns) {
        bool any = false;
        for (const size_t n : lengths) {
            if (pst::matchercallsupto(pattern, n) > affordable) break;
            any = true;
            std::string where;
            for (const std::string& text : textsfor(pattern, n, random))
                if (overruns(pattern, text, where)) {
                    faults.push_back(where);
                    break;
                }
        }
        checked += any;
    }
    return checked;
}

TEST(quietbound, theLibraryNeverCountsMoreThanTheModel) {
    // clang-format off
    const std::vector<std::string> patterns = {
        // lookarounds after a repeat, and inside one
        R"([a-z]+(?=[a-z]*[a-z]q)9xyz)", R"(\S+(?!.*q) x?9yy)", R"(a+(?=a*b)c)",
        R"(\w+(?<=a)(?!x)\d)", R"((?:a(?=a*y))+z)", R"(x*(?!x*y)(?=x)z)",
        R"([a ]*(?=[a ]*q)(?=[a ]*r)s)", R"(a+(?=(?:a|aa)*b)c)",
        // repeats of groups that can match empty, bounded and not
        R"((?:^|\w*){1,20}(?:xyz|uvw))", R"((?:a?){1,30}b)", R"((?:\w*|\s*){2,9}q)",
        R"((?:a*)*b)", R"((?:a?)+b)", R"((?:|a){5,}q)", R"((?:\d*){3}x)",
        R"((?:a|b?){0,12}c)", R"((?:(?:a?)?){1,8}z)",
        // nested alternations and repeats of alternatives
        R"((?:a|aa)+xyz)", R"((?:a|b|ab|ba)*c)", R"((?:(?:a|aa)(?:a|aa))+q)",
        R"((?:x|[a-z]+)[a-z]*q)", R"(a*(?:b|c|d|e|f|g|h)x)", R"(\w*(?:[0-9]|foo|\d\d)!)",
        R"((?:\w+\s+){1,20}xyz)", R"([a ]*[a ]*[a ]*xyz)", R"(a.{0,90}a.{0,90}xyz)",
        R"(a*b?c?d?e?x)", R"(\s*(?:a\s*)+q)", R"((?:a+|b)+c)",
        // iterations that end in a run the next iteration cannot start with
        R"((?:\s\w{1,20}){0,3}\s?lot)", R"((?:x[a-z]{1,9}){1,4}[a-z]y)", R"((?:a[ab]*)+b)",
        R"((?:[a ]\w{1,6})+(?:\w|\s)q)", R"((?:\s(?!l)\w{1,9}){0,3}\s?(?:lo|l)t)",
        R"((?:the(?:\s\w{1,20})?|a)\sclaim)", R"((?:(?:e-? *)?m)+x)",
        R"((?:to (?:be )?|for )+(?:ship|send))", R"((?:a(?:b|bb)?)+(?:a|ab)*c)",
        R"((?:x(?:a[ab]*)?)+[xa]*y)",
        // alternatives that one text cannot start together, and some that it can
        R"((?:\s+(?:ab|ac|abc|b))+q)", R"((?:ab+|ac|a)+b)", R"((?:a[ab]|a|b)*c)",
        R"((?:pay(?:ment|out)|pa+y)+q)",
        // heads that part further in, before a costly rest
        R"((?:we |can )+(?:cr|d)[\s0-9]+apps)", R"((?:ab )?(?:ac|b)[a ]*[a ]*q)",
        R"(x[a-z]{0,20}(?:ab|aab)[ab ]*[ab ]*q)", R"((?:a b|a c)+a[a-c ]*[a-c ]*q)",
        R"([a ]{0,40}a a a[a ]*[a ]*q)", R"(x[^q]{0,30}abab[ab]*[ab]*q)",
        R"((?:a a )+a b[a ]*[a ]*q)", R"((?:a a )?a b[a ]*[a ]*q)",
        // runs before a head that overlaps itself, and one that does not
        R"(a[^.]{1,25}aaaa)", R"(x[^.]{1,25}abab)", R"(x[^.]{1,25}abcd)",
        R"([a-z]{0,30}?(?:aa|a)a)", R"(.{1,40}[ab][ab]c)", R"((?:x.{0,30}aaaa)(?:a|aa)*c)",
        R"((?:x.{0,30}abab)[ab ]*[ab ]*c)", R"((?:.{1,40}a(?=a)[ab])(?:b|ab|a)*c)",
        // the ordinary shapes of real rules
        R"(\bfree\s+money\b)", R"(click\W+here)", R"([a-z]+ deal)", R"(free.*money)",
        R"((?i)cheap\s*pills?)", R"(\d+%\s*off)", R"(<a\s+href=[^>]*>)",
    };
    // clang-format on
    std::vector<std::string> faults;
    const int checked = checkall(patterns, faults);
    for (const std::string& f : faults) ADD_FAILURE() << f;
    EXPECT_GT(checked, static_cast<int>(patterns.size()) * 3 / 4);
}

// Texts made to cost a pattern the most: every way it can end at a start
// position reached, with the bytes the library looks for before it
// searches, and a failure at the end. Each text is its pieces, each
// repeated as often as it says.
TEST(quietbound, holdsOnTextsMadeToCostTheMost) {
    struct piece {
        const char* text;
        int times;
    };
    const struct {
        const char* pattern;
        std::vector<piece> text;
    } rows[] = {
        {R"([a ]{0,40}a a a(?:a |b )*q)", {{"a ", 150}, {"xq", 1}}},
        {R"(x[^q]{0,30}abab(?:ab|c)*q)", {{"x", 1}, {"ab", 150}, {"dq", 1}}},
        {R"((?:a a )+a b(?:a |c )*q)", {{"a a ", 20}, {"a b ", 1}, {"a ", 100}, {"xq", 1}}},
        {R"((?:a )+a(?: a|c)*q)", {{"a ", 150}, {"xq", 1}}},
        {R"((?:a )+(?:a |c )*q)", {{"a ", 150}, {"xq", 1}}},
        {R"((?:a a )?a b(?:a |c )*q)", {{"a a a b ", 1}, {"a ", 140}, {"xq", 1}}},
        {R"((?:we |can )+(?:cr|d)(?: 1| 2)*apps)",
         {{"can ", 30}, {"cr", 1}, {" 1", 90}, {"xapps", 1}}},
        {R"((?:to (?:be )?|for )+(?:ship|send)(?: a| b)*q)",
         {{"to be ", 20}, {"ship", 1}, {" a", 100}, {"xq", 1}}},
        {R"((?:\s\w{1,20}){0,3}\s?lot(?: a| b)*q)",
         {{" aaaa bbbb cccclot", 1}, {" a", 120}, {"xq", 1}}},
        {R"(\b(?:pay|win)(?:[\s,.]+(?:payment|payout|award))+\s?agent)",
         {{"pay", 1}, {", payment", 30}, {" agenx", 1}}},
    };
    for (const auto& row : rows) {
        std::string text;
        for (const piece& p : row.text)
            for (int i = 0; i < p.times; ++i) text += p.text;
        std::string where;
        EXPECT_FALSE(overruns(row.pattern, text, where)) << where;
    }
}

// Whether no run of the text's bytes from one of the sets is longer than n.
bool runsatmost(const std::string& text, const std::vector<pst::byteset>& sets, uint64_t n) {
    for (const pst::byteset& set : sets) {
        uint64_t run = 0;
        for (const char c : text) {
            run = set.test(static_cast<unsigned char>(c)) ? run + 1 : 0;
            if (run > n) return false;
        }
    }
    return true;
}

// A text of any length costs no start position more than one of n bytes
// where its runs of each of the pattern's run sets are no longer than n:
// texts made for n bytes, repeated with a byte outside every set between
// them, and mixes that happen to have short runs.
TEST(quietbound, longTextsOfShortRunsCostNoMoreThanTheirRuns) {
    // clang-format off
    const std::string patterns[] = {
        R"((?:a|aa)+xyz)", R"((?:\w+\s+){1,20}xyz)", R"(a+(?=a*b)c)", R"((?:a*)*b)",
        R"(\S+(?!.*q) x?9yy)", R"([a ]*[a ]*[a ]*xyz)", R"((?:a+|b)+c)", R"(\s*(?:a\s*)+q)",
        R"((?:x[a-z]{1,9}){1,4}[a-z]y)", R"((?:\s(?!l)\w{1,9}){0,3}\s?(?:lo|l)t)",
        R"(\b(?:pay|win)(?:[\s,.]+(?:payment|payout|award))+\s?agent)",
        R"(\b(?:(?:re-?)?activat[a-z]*|secure|verify) (?:[a-z_,-]+ )*?access\b)",
        R"(\b(?:claim|transfert?(?:\s\w+)?|redeem)\s(?:(?:[a-z]{1,5}\s)?(?:your|of))\s\w+)",
    };
    // clang-format on
    std::mt19937 random(20261214);
    const char breakers[] = {'\n', '.', '#', '\x01', '\xff'};
    int checked = 0;
    for (const std::string& pattern : patterns) {
        for (const uint64_t n : {3, 9, 17, 40}) {
            std::vector<pst::byteset> sets;
            if (!pst::runsetsupto(pattern, n, sets)) continue;
            const uint64_t allowed = pst::matchercallsupto(pattern, n);
            if (allowed > affordable) break;
            pst::byteset any;
            for (const pst::byteset& set : sets) any |= set;
            const char* breaker =
                std::find_if(std::begin(breakers), std::end(breakers),
                             [&](char c) { return !any.test(static_cast<unsigned char>(c)); });
            // The bytes the library requires before it searches, each alone.
            std::string tail;
            for (const char c : std::set<char>(pattern.begin(), pattern.end()))
                if (breaker != std::end(breakers)) tail.append(1, c).push_back(*breaker);
            std::vector<std::string> texts;
            for (const std::string& mix : textsfor(pattern, 6 * n, random))
                texts.push_back(mix + tail);
            for (const std::string& piece : textsfor(pattern, n, random)) {
                if (breaker == std::end(breakers)) break;
                std::string text;
                for (int k = 0; k < 6; ++k) text.append(piece).push_back(*breaker);
                texts.push_back(text + tail);
            }
            for (const std::string& text : texts) {
                if (text.size() <= n || !runsatmost(text, sets, n)) continue;
                ++checked;
                std::string where;
                EXPECT_FALSE(overruns(pattern, text, where, allowed)) << where;
            }
        }
    }
    EXPECT_GT(checked, 100);
}

// The rules administrators wrote, where the converted set is at hand.
TEST(quietbound, holdsOnRealRules) {
    const std::string rules = testutil::readfile(POSTSENTINEL_REAL_RULES);
    if (rules.empty()) GTEST_SKIP() << "no converted rules at " POSTSENTINEL_REAL_RULES;
    std::vector<std::string> patterns;
    std::istringstream in(rules);
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) patterns.push_back(line.substr(space + 1));
    }
    std::vector<std::string> faults;
    const int checked = checkall(patterns, faults);
    for (const std::string& f : faults) ADD_FAILURE() << f;
    EXPECT_GT(checked, 500);
}

}  // namespace
