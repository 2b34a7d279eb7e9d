// One ruleset, read once, scoring many messages from many threads: each
// message gets what the plugin gives it alone, and the rule text stays as
// read.
#include "ruleset.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "counting/regexbackend.h"
#include "fastpath/prefilter.h"
#include "fastpath/wholelanguage.h"
#include "generator.h"
#include "holders.h"
#include "rules/compiledform.h"
#include "rules/rulefile.h"
#include "scoring/scoring.h"
#include "system/sysio.h"
#include "testutil.h"

namespace {

bool hascompiledmatcher() {
    const pst::regexholder re = pst::compileregex("a", pst::watch::none);
    return re && pst::compilematcher(*re);
}

// Every line the evaluation has, in order, as text.
class transcript final : public pst::evalsink {
   public:
    std::string lines;
    void message(const read& m) override { lines += "message " + std::to_string(m.scanlen) + "\n"; }
    void hit(const pst::rulehit& h) override {
        lines += "hit " + std::to_string(h.line) + " " + h.pattern + " " + std::to_string(h.found) +
                 " " + std::to_string(h.capitals) + " " + std::to_string(h.after) + "\n";
    }
    void compilefailed(const char* pattern, int line) override {
        lines += "compile " + std::to_string(line) + " " + pattern + "\n";
    }
    void searchfailed(int rc, const char* pattern, int line) override {
        lines += "search " + std::to_string(rc) + " " + std::to_string(line) + " " + pattern + "\n";
    }
    void cannotopen(file) override { lines += "cannotopen\n"; }
    void readfailed(file) override { lines += "readfailed\n"; }
    void exhausted(const char*) override { lines += "exhausted\n"; }
};

std::string scoredalone(const std::string& rulepath, const std::string& messagepath, int debug) {
    transcript t;
    pst::scoreoptions options;
    options.sink = &t;
    const int score = pst::scorepaths(rulepath.c_str(), messagepath.c_str(),
                                      pst::withdebug(options, debug, nullptr));
    return t.lines + std::to_string(score) + "\n";
}

std::string scoredwith(const pst::ruleset& rules, const std::string& messagepath, int debug,
                       pst::evalprofile* profile = nullptr) {
    transcript t;
    pst::scoreoptions options;
    options.sink = &t;
    options.profile = profile;
    const pst::fdholder fd(pst::openforreading(messagepath.c_str()));
    const int score = pst::score(rules, fd.get(), pst::withdebug(options, debug, nullptr));
    return t.lines + std::to_string(score) + "\n";
}

TEST(ruleset, sharedByThreadsEachMessageScoresAsAlone) {
    testgen::generator gen(20261210);
    testutil::tempdir dir;
    // Rules of every kind the generator makes, some that do not compile.
    std::string text;
    for (int i = 0; i < 4; ++i) text += gen.rules();
    const std::string rulepath = dir.file("rules", text);
    std::vector<std::string> messages;
    std::vector<int> debugs;
    std::vector<std::string> expected;
    for (int i = 0; i < 24; ++i) {
        messages.push_back(dir.file(std::to_string(i) + ".eml", gen.message()));
        debugs.push_back(gen.debug());
        expected.push_back(scoredalone(rulepath, messages.back(), debugs.back()));
    }
    const pst::fdholder fd(pst::openforreading(rulepath.c_str()));
    const pst::ruleset rules(fd.get(), {.keepcompiled = true});
    EXPECT_EQ(rules.text(), text);
    constexpr int threads = 4;
    std::vector<std::vector<std::string>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Each thread in its own order, so that they compile different
            // patterns first.
            for (size_t k = 0; k < messages.size(); ++k) {
                const size_t i = (k * (2 * t + 1)) % messages.size();
                got[t].push_back(scoredwith(rules, messages[i], debugs[i]));
            }
        });
    for (auto& w : workers) w.join();
    int hits = 0;
    for (int t = 0; t < threads; ++t)
        for (size_t k = 0; k < messages.size(); ++k) {
            const size_t i = (k * (2 * t + 1)) % messages.size();
            ASSERT_EQ(got[t][k], expected[i]) << "thread " << t << ", message " << i;
            hits += expected[i].find("\nhit ") != std::string::npos;
        }
    EXPECT_GT(hits, 8);  // the messages must give the rules something to count
}

// The debug level chooses the rules when scoring: one ruleset serves both.
TEST(ruleset, theDebugLevelChoosesTheRulesCounted) {
    testutil::tempdir dir;
    const std::string rulepath = dir.file("rules", "0 cheap\n3 cheap\n=0 deal\n");
    const std::string message = dir.file("m", "Subject: x\n\ncheap deal\n");
    const pst::fdholder fd(pst::openforreading(rulepath.c_str()));
    const pst::ruleset rules(fd.get(), {});
    ASSERT_EQ(rules.rules().size(), 3u);
    for (const int debug : {0, 2}) {
        const std::string once = scoredwith(rules, message, debug);
        EXPECT_EQ(once, scoredalone(rulepath, message, debug)) << debug;
        EXPECT_EQ(once.find("hit 1 ") != std::string::npos, debug != 0) << once;
    }
}

// With every rule's whole language in a prefilter, the rules that cannot
// match a message go unsearched, and each message gets what the plugin
// gives it alone.
TEST(ruleset, theWholeLanguagesLeaveOutOnlyWhatCannotMatch) {
    testgen::generator gen(20261216);
    testutil::tempdir dir;
    std::string text;
    for (int i = 0; i < 4; ++i) text += gen.rules();
    const std::string rulepath = dir.file("rules", text);
    const pst::fdholder fd(pst::openforreading(rulepath.c_str()));
    pst::ruleset rules(fd.get(), {.keepcompiled = true});
    const pst::wholelanguages whole = pst::makewholelanguages(rules.rules());
    if (!pst::prefilteravailable()) GTEST_SKIP() << pst::prefilterversion();
    ASSERT_TRUE(rules.usewholelanguages(whole));
    int leftout = 0, hits = 0;
    for (int i = 0; i < 30; ++i) {
        const std::string m = dir.file(std::to_string(i) + ".eml", gen.message());
        const int debug = gen.debug();
        pst::evalprofile profile;
        const std::string scored = scoredwith(rules, m, debug, &profile);
        EXPECT_EQ(scored, scoredalone(rulepath, m, debug)) << i;
        leftout += profile.unsearched;
        hits += scored.find("\nhit ") != std::string::npos;
    }
    EXPECT_GT(leftout, 100);
    EXPECT_GT(hits, 8);
}

// The same on the rules administrators wrote, where the converted set is at
// hand: the scorer's rule set, whole languages and all, against the plugin.
TEST(ruleset, theWholeLanguagesOfRealRulesLeaveOutOnlyWhatCannotMatch) {
    const std::string text = testutil::readfile(POSTSENTINEL_REAL_RULES);
    if (text.empty()) GTEST_SKIP() << "no converted rules at " POSTSENTINEL_REAL_RULES;
    if (!pst::prefilteravailable()) GTEST_SKIP() << pst::prefilterversion();
    testutil::tempdir dir;
    const std::string rulepath = dir.file("rules", text);
    const pst::fdholder fd(pst::openforreading(rulepath.c_str()));
    pst::ruleset rules(fd.get(), {.keepcompiled = true});
    ASSERT_TRUE(rules.usewholelanguages(pst::makewholelanguages(rules.rules())));
    testgen::generator gen(20261217);
    const char* const words[] = {"urgent assistance", "bank of nigeria", "click here", "<a href=x>",
                                 "dear beneficiary",  "viagra",          "100% FREE"};
    int leftout = 0, hits = 0;
    for (int i = 0; i < 12; ++i) {
        std::string message = gen.message() + "\n";
        for (int w = 0; w < i % 4; ++w) message.append(words[(i + w) % 7]).push_back(' ');
        const std::string m = dir.file(std::to_string(i) + ".eml", message);
        pst::evalprofile profile;
        const std::string scored = scoredwith(rules, m, i % 2 ? 2 : 0, &profile);
        EXPECT_EQ(scored, scoredalone(rulepath, m, i % 2 ? 2 : 0)) << i;
        leftout += profile.unsearched;
        hits += scored.find("\nhit ") != std::string::npos;
    }
    EXPECT_GT(hits, 3);
    EXPECT_GT(leftout, 12 * 700);
}

// Kept for many messages, a rule whose search a long text could make
// costly is still searched compiled where the text's runs of the bytes its
// repeats take are short; where one run is long it is searched interpreted.
// The output is the plugin's either way.
TEST(ruleset, aKeptRuleSetWeighsALongTextByItsRuns) {
    const std::string text = "=1 \\bclaim\\s(?:(?:[a-z]{1,5}\\s)?(?:your|of|the)\\s)+money\n";
    testutil::tempdir dir;
    const std::string rulepath = dir.file("rules", text);
    const std::string formpath = dir.file("rules.compiled", [&] {
        pst::rulefile f;
        pst::takerulelines(f, text);
        return pst::compiledform::make(f);
    }());
    std::string hits;
    while (hits.size() < 20'000) hits += "claim of your money. ";
    std::string longrun = hits;
    for (int i = 0; i < 100; ++i) longrun += "of ";
    const struct {
        const char* what;
        std::string body;
        bool quiet;  // the runs show the search quiet
    } rows[] = {
        {"short runs", hits, true},
        {"one long run", longrun, false},
    };
    const pst::fdholder fd(pst::openforreading(rulepath.c_str()));
    const pst::ruleset rules(fd.get(), {.formpath = formpath.c_str(), .keepcompiled = true});
    for (const auto& row : rows) {
        const std::string message = dir.file("m", "Subject: s\n\n" + row.body);
        pst::evalprofile profile;
        const std::string scored = scoredwith(rules, message, 0, &profile);
        EXPECT_EQ(scored, scoredalone(rulepath, message, 0)) << row.what;
        EXPECT_NE(scored.find("hit 1 "), std::string::npos) << row.what;
        EXPECT_EQ(profile.compiled > 0, row.quiet && hascompiledmatcher()) << row.what;
    }
}

}  // namespace
