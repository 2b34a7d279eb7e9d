// The prefilter against the library: where they could read a pattern
// differently, a pattern the prefilter does not flag must count nothing and
// report nothing in the library's own search.
#include "fastpath/prefilter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "counting/counter.h"
#include "counting/regexbackend.h"
#include "fastpath/prefilterpattern.h"
#include "generator.h"
#include "message/casefold.h"
#include "rules/compiledform.h"
#include "rules/rulefile.h"
#include "sink.h"
#include "system/sysio.h"
#include "testutil.h"

namespace {

// Whatever the search reports.
class reports final : public pst::evalsink {
   public:
    int lines = 0;
    void message(const read&) override {}
    void hit(const pst::rulehit&) override { ++lines; }
    void compilefailed(const char*, int) override { ++lines; }
    void searchfailed(int, const char*, int) override { ++lines; }
    void cannotopen(file) override { ++lines; }
    void readfailed(file) override { ++lines; }
    void exhausted(const char*) override { ++lines; }
};

// Whether the prefilter of the one pattern flags it in text; none where this
// build has no prefilter to run or the prefilter refuses the strings (the
// rule is then searched in every text, and there is nothing to check).
std::optional<bool> flags(const std::vector<std::string>& strings, const std::string& text) {
    if (!pst::prefilteravailable()) return std::nullopt;
    std::vector<uint32_t> refused;
    pst::prefilter filter;
    const std::string built = pst::buildprefilter({{&strings, 0}}, refused);
    if (!refused.empty()) return std::nullopt;
    if (!filter.load(built)) {
        ADD_FAILURE() << "the prefilter does not load";
        return std::nullopt;
    }
    std::vector<bool> flagged(1, false);
    EXPECT_TRUE(filter.scan(text, flagged));
    return flagged[0];
}

struct construct {
    const char* what;
    std::string pattern;
    std::string text;  // one the library may match in a way the prefilter could miss
    bool usable;       // whether the prefilter may stand for the pattern at all
};

TEST(prefilter, neverSilentWhereTheLibraryMatchesOrReports) {
    const std::string longtext(300, 'x');
    const construct rows[] = {
        {"a plain word", "cheap", "so cheap", true},
        {"a word past the first 64 bytes", "cheap", longtext + "cheap", true},
        {"only the empty text", "(?:x*)", "abc", false},
        {"\\b beside a high byte", "\\bcaf\\xe9\\b", "un caf\xe9!", true},
        {"a negated class on a high byte", "[^a-z]deal",
         "\xe9"
         "deal",
         true},
        {"\\w is ASCII only", "free\\w\\w\\w", "free\xe9\xe9\xe9", true},
        {"\\W takes high bytes", "free\\Wmoney", "free\xe9money", true},
        {"\\s takes the vertical tab", "free\\smoney", "free\vmoney", true},
        {"$ before a final newline", "money$", "money\n", true},
        {"(?m) anchors", "(?m)^money$", "x\nmoney\ny", true},
        {"a dot takes newlines", "free.money", "free\nmoney", true},
        {"(?-s) keeps its dot", "(?-s)free.money", "free money", true},
        {"a lookahead", "free(?=money)", "freemoney", true},
        {"a negative lookbehind", "(?<!x)deal", "a deal", true},
        {"a back-reference", "(deal)\\1", "dealdeal", false},
        {"\\K", "free\\Kmoney", "freemoney", false},
        {"\\G", "\\Gcheap", "cheap", true},
        {"a verb", "(*CR)cheap", "cheap", false},
        {"recursion", "(a(?R)?b)", "aabb", false},
        {"extended mode", "(?x) c h e a p", "cheap", false},
        {"quoted bytes", "\\Qa.b\\E", "a.b", true},
        {"a POSIX class", "[[:alpha:]]{2}deal", "xydeal", true},
        {"a caseless POSIX class", "(?i)[[:lower:]]{2}deal", "XYDEAL", true},
        {"an octal escape", "\\060days", "0days", true},
        {"a control escape", "\\cAdeal",
         "\x01"
         "deal",
         true},
        {"(?i) on a word", "(?i)ChEaP", "cheap CHEAP", true},
        {"(?i) in a group only", "(?i:f)ree", "Free", true},
        {"(?i) then a negated class", "(?i:ab)[^x]cde", "ABXcde", true},
        {"hex escapes", "\\x63\\x{68}eap", "cheap", true},
        {"a class with ] first", "[]x]deal", "]deal", true},
        {"a range of escapes", "[\\x61-\\x63]heap", "cheap", true},
        {"a bounded repeat", "fre{1,3}money", "freeemoney", true},
        {"a repeated group", "(?:ab){2}cd", "ababcd", true},
        {"an optional word", "dollars?", "dollar", true},
        {"an atomic group", "(?>cheap)deal", "cheapdeal", true},
        {"a possessive repeat", "che++ap", "cheeeap", true},
        {"an empty alternative", "(?:|big )deal", "deal", true},
        {"a named group", "(?<n>cheap)", "cheap", true},
        {"a comment", "che(?#x)ap", "cheap", true},
        {"an unbounded scan", "free.*money", "free " + longtext + " money", true},
        {"nested repeats", "(?:a+)+b", "aaab", false},
        {"the capitals of \\s", "FREE\\SMONEY", "FREExMONEY", true},
        {"the capitals of (?i)", "(?I)FREE", "FREE", false},
        {"the capitals of \\x", "\\X63HEAP", "cheap", false},
    };
    int scanned = 0;
    for (const construct& c : rows) {
        const pst::prefilterpattern p = pst::prefilterfor(c.pattern);
        EXPECT_EQ(p.usable, c.usable) << c.what;
        reports r;
        const int found = pst::countonce(c.text, c.pattern.c_str(), r);
        if (!p.usable || c.text.size() > p.quietupto) continue;
        if (const std::optional<bool> flagged = flags(p.strings, c.text)) {
            ++scanned;
            EXPECT_FALSE((found > 0 || r.lines > 0) && !*flagged) << c.what;
        }
        // And a text without any of its strings is one the library finds
        // nothing in.
        reports none;
        EXPECT_EQ(pst::countonce("nothing here", c.pattern.c_str(), none), 0) << c.what;
    }
    // The readings above hold in every build; the scans only where a
    // prefilter runs.
    if (!pst::prefilteravailable()) GTEST_SKIP() << "no prefilter to scan with";
    EXPECT_GE(scanned, 30);
}

// The prefilter of many languages, made once. A language the library
// refuses, or none at all, is flagged everywhere, as its rule is searched
// everywhere.
class languagefilter {
   public:
    explicit languagefilter(const std::vector<std::string>& languages)
        : always_(languages.size(), false) {
        if (!pst::prefilteravailable()) return;
        std::vector<pst::prefilterlanguage> entries;
        for (uint32_t i = 0; i < languages.size(); ++i) {
            if (languages[i].empty())
                always_[i] = true;
            else
                entries.push_back({languages[i], i});
        }
        std::vector<uint32_t> refused;
        const std::string built = pst::buildlanguages(entries, refused);
        for (const uint32_t id : refused) always_[id] = true;
        loaded_ = !built.empty() && filter_.load(built);
        if (!built.empty() && !loaded_) ADD_FAILURE() << "the prefilter does not load";
    }
    // Which it flags in text; none where this build has no prefilter.
    std::optional<std::vector<bool>> flags(const std::string& text) const {
        if (!pst::prefilteravailable()) return std::nullopt;
        std::vector<bool> flagged(always_.size(), !loaded_);
        if (loaded_ && !filter_.scan(text, flagged)) flagged.assign(flagged.size(), true);
        for (size_t i = 0; i < always_.size(); ++i)
            if (always_[i]) flagged[i] = true;
        return flagged;
    }

   private:
    std::vector<bool> always_;
    pst::prefilter filter_;
    bool loaded_ = false;
};

// A pattern's whole language, made larger and written for the prefilter,
// is flagged wherever the library finds a match: the constructs two engines
// may read differently, and generated patterns on generated messages.
TEST(prefilter, aWholeLanguageIsFlaggedWhereverTheLibraryMatches) {
    const std::string longtext(300, 'x');
    const struct {
        std::string pattern, text;
        bool written;  // whether there is a language for it at all
    } rows[] = {
        {"\\bcaf\\xe9\\b", "un caf\xe9!", true},
        {"[^a-z]deal",
         "\xe9"
         "deal",
         true},
        {"free\\Wmoney", "free\xe9money", true},
        {"free\\smoney", "free\vmoney", true},
        {"money$", "money\n", true},
        {"(?m)^money$", "x\nmoney\ny", true},
        {"free.money", "free\nmoney", true},
        {"(?s)free.money", "free\nmoney", true},
        {"free(?=money)", "freemoney", true},
        {"(?<!x)deal", "a deal", true},
        {"\\Gcheap", "cheap", true},
        {"\\Qa.b\\E", "a.b", true},
        {"(?i)[[:lower:]]{2}deal", "XYDEAL", true},
        {"\\060days", "0days", true},
        {"\\cAdeal",
         "\x01"
         "deal",
         true},
        {"(?i:ab)[^x]cde", "ABXcde", true},
        {"[]x]deal", "]deal", true},
        {"(?>cheap)deal", "cheapdeal", true},
        {"che++ap", "cheeeap", true},
        {"(?:|big )deal", "deal", true},
        {"che(?#x)ap", "cheap", true},
        {"free.*money", "free " + longtext + " money", true},
        {"(?:a+)+b", "aaab", true},
        {"x{0,70000}y", "xy", false},
        {"(deal)\\1", "dealdeal", false},
        {"free\\Kmoney", "freemoney", false},
        {"(*CR)cheap", "cheap", false},
        {"(?x) c h e a p", "cheap", false},
    };
    std::vector<std::string> languages;
    for (const auto& row : rows) {
        languages.push_back(pst::wholelanguageof(row.pattern));
        EXPECT_EQ(!languages.back().empty(), row.written) << row.pattern;
    }
    int matched = 0;
    const languagefilter constructs(languages);
    for (size_t i = 0; i < std::size(rows); ++i) {
        reports r;
        if (pst::countonce(rows[i].text, rows[i].pattern.c_str(), r) == 0) continue;
        ++matched;
        if (const auto flagged = constructs.flags(rows[i].text)) {
            EXPECT_TRUE((*flagged)[i]) << rows[i].pattern;
        }
    }
    EXPECT_GE(matched, 20);
    testgen::generator gen(20261215);
    std::vector<std::string> patterns;
    languages.clear();
    for (int i = 0; i < 60; ++i) {
        patterns.push_back(gen.pattern());
        languages.push_back(pst::wholelanguageof(patterns.back()));
    }
    int pairs = 0, silent = 0;
    const languagefilter generated(languages);
    for (int m = 0; m < 30; ++m) {
        std::string text = gen.message();
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto flagged = generated.flags(text);
        if (!flagged) break;
        for (size_t i = 0; i < patterns.size(); ++i) {
            reports r;
            const int found = pst::countonce(text, patterns[i].c_str(), r);
            pairs += found > 0;
            silent += !(*flagged)[i];
            EXPECT_FALSE(found > 0 && !(*flagged)[i]) << patterns[i] << " in message " << m;
        }
    }
    if (pst::prefilteravailable()) {
        EXPECT_GT(pairs, 50);    // matches to be flagged
        EXPECT_GT(silent, 300);  // and rules it leaves out
    }
}

// The quiet bound: a text no longer than it never takes the library to its
// match limit at any start position, even where the prefilter flags
// nothing. (The whole search may still take long enough for the budget.)
TEST(prefilter, aQuietTextNeverReachesALimit) {
    const std::string runs = std::string(20000, 'a') + std::string(20000, ' ');
    const char* const patterns[] = {"a.*b.*c", "(?:a|aa)+xyz", "[a ]*[a ]*[a ]*xyz",
                                    "(?:\\w+\\s+){1,20}xyz", "a.{0,900}a.{0,900}xyz"};
    int searched = 0;
    for (const char* pattern : patterns) {
        const pst::prefilterpattern p = pst::prefilterfor(pattern);
        // It ends in the bytes the library looks for before it searches.
        const size_t length = std::min<uint64_t>(runs.size(), p.quietupto);
        if (!p.usable || length < 3) continue;
        ++searched;
        const std::string text = runs.substr(0, length - 3) + "bcz";
        const pst::regexholder re = pst::compileregex(pattern, pst::watch::none);
        ASSERT_TRUE(re) << pattern;
        pst::regexmatcher m(*re, size_t{256} << 20);
        for (size_t at = 0; at < text.size(); at += at < 20000 && at + 997 > 20000 ? 1 : 997) {
            size_t s = 0, e = 0;
            ASSERT_NE(m.tryat(text, at, pst::defaultmatchlimit(), s, e), pst::regexmatchlimit)
                << pattern << " at " << at << " of " << text.size() << " bytes";
        }
    }
    EXPECT_EQ(searched, 4);  // every pattern whose bound leaves room for the end
}

// A form whose prefilter is damaged is still used, without the prefilter;
// the library's own checksum finds the damage.
TEST(prefilter, aDamagedPrefilterIsLeftUnused) {
    if (!pst::prefilteravailable()) GTEST_SKIP() << pst::prefilterversion();
    // Rules their literals do not leave out: only those are in the prefilter.
    const std::string rules = "1 (?:cheap|low)+ deals\n2 fr(?=e)ee money\n";
    pst::rulefile f;
    pst::takerulelines(f, rules);
    pst::parserules(pst::weights::all, f);
    std::string form = pst::compiledform::make(f);
    testutil::tempdir dir;
    pst::sysio sys;
    for (const bool damaged : {false, true}) {
        if (damaged) form[form.size() - 100] ^= 0x55;
        const std::string path = dir.file("rules.compiled", form);
        pst::compiledform c;
        std::string why;
        ASSERT_TRUE(c.load(sys, path.c_str(), f, why)) << why;
        EXPECT_EQ(c.filter() == nullptr, damaged);
        pst::ruleplan plan;
        EXPECT_TRUE(c.planfor(2, plan));
    }
}

// The library may refuse the set after taking each pattern alone: then no
// rule is filtered, and only the entries' own ids are named as refused.
bool refuseset(const std::vector<const char*>&, const std::vector<unsigned>&, std::string&) {
    return false;
}

TEST(prefilter, aRefusedSetLeavesEveryRuleSearched) {
    if (!pst::prefilteravailable()) GTEST_SKIP() << pst::prefilterversion();
    const std::vector<std::string> a = {"cheap"}, b = {"deal", "offer"};
    std::vector<uint32_t> refused;
    EXPECT_EQ(pst::buildprefilter({{&a, 3}, {&b, 7}}, refused, refuseset), "");
    EXPECT_EQ(refused, (std::vector<uint32_t>{3, 7}));

    const std::string rules = "1 (?:cheap|low)+ deals\n2 fr(?=e)ee money\n";
    pst::rulefile f;
    pst::takerulelines(f, rules);
    pst::parserules(pst::weights::all, f);
    testutil::tempdir dir;
    pst::sysio sys;
    for (const bool refuse : {false, true}) {
        const std::string path = dir.file(
            "rules.compiled", pst::compiledform::make(f, true, refuse ? refuseset : nullptr));
        pst::compiledform c;
        std::string why;
        ASSERT_TRUE(c.load(sys, path.c_str(), f, why)) << why;
        EXPECT_EQ(c.filter() == nullptr, refuse);
        for (const int line : {1, 2}) {
            pst::ruleplan plan;
            ASSERT_TRUE(c.planfor(line, plan));
            EXPECT_EQ(plan.filtered, !refuse) << line;
        }
    }
}

}  // namespace
