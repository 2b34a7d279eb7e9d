// The fast evaluation against the straightforward one on generated rule files
// and messages: every output byte must be the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "counting/search.h"
#include "fastpath/prefilter.h"
#include "fastpath/skippolicy.h"
#include "generator.h"
#include "holders.h"
#include "residentscorer.h"
#include "rules/compiledform.h"
#include "rules/rule.h"
#include "rules/rulefile.h"
#include "ruleset.h"
#include "scoring/scoring.h"
#include "system/sysio.h"
#include "testutil.h"

namespace {

struct run {
    testutil::output out;
    std::string stats;
    pst::evalprofile profile;
};

// Times in the statistics file differ between two runs; the rest may not.
std::string withouttimes(const std::string& stats) {
    std::string out;
    bool attimes = true;
    for (const char c : stats) {
        if (attimes && c >= '0' && c <= '9') continue;
        attimes = c == '\n';
        out += c;
    }
    return out;
}

enum class path {
    straightforward,
    fast,
    primed,
    compiled,
    unfiltered,
    shared,
    jit,
    nojit,
    tinystack
};
constexpr path quick[] = {path::fast,   path::primed, path::compiled, path::unfiltered,
                          path::shared, path::jit,    path::nojit,    path::tinystack};

// Every path under the plugin's budget. "primed" is the fast path with the literals of
// all rules found in one pass whatever the sizes; "compiled" the fast path with
// the compiled form of the rule file beside it, and "unfiltered" with a form
// without the prefilter; "shared" the rules read once
// and kept compiled, as corpus scores, the message scored for the second time.
// "jit" runs the library's compiled matcher wherever it may (with the form),
// "nojit" nowhere, and "tinystack" wherever it may on a stack so small that
// deep searches fail in it and are made again interpreted.
run evaluateonce(const testutil::tempdir& dir, const std::string& message, const std::string& rules,
                 int debug, path how) {
    const std::string m = dir.file("message", message), r = dir.file("rules", rules);
    const std::string s = dir.file("STATS", "");
    run result;
    pst::scoreoptions options;
    pst::scoreinternals inner;
    options.straightforward = how == path::straightforward;
    pst::searchlimits limits = pst::searchlimits::defaults();
    if (how == path::primed) limits.primedtext = limits.primedliterals = 0;
    if (how == path::jit || how == path::tinystack)
        limits.compiled = pst::compiledmatcher::wherever;
    if (how == path::nojit) limits.compiled = pst::compiledmatcher::never;
    if (how == path::tinystack) limits.jitstack = size_t{8} << 10;
    inner.limits = &limits;
    options.profile = &result.profile;
    std::string compiled;
    if (how == path::compiled || how == path::unfiltered || how == path::jit) {
        pst::rulefile f;
        pst::takerulelines(f, rules);
        compiled = dir.file("rules.compiled", pst::compiledform::make(f, how != path::unfiltered));
        options.formpath = compiled.c_str();
    }
    if (how == path::shared) {
        const pst::fdholder rulefd(pst::openforreading(r.c_str()));
        const pst::ruleset kept(rulefd.get(), {.keepcompiled = true});
        for (int time = 0; time < 2; ++time) {
            testutil::writefile(s, "");
            const pst::fdholder messagefd(pst::openforreading(m.c_str()));
            result.out = testutil::capture([&] {
                return pst::score(kept, messagefd.get(), pst::withdebug(options, debug, s.c_str()),
                                  inner);
            });
        }
    } else {
        result.out = testutil::capture([&] {
            return pst::scorepaths(r.c_str(), m.c_str(), pst::withdebug(options, debug, s.c_str()),
                                   inner);
        });
    }
    result.stats = withouttimes(testutil::readfile(s));
    return result;
}

// Under the plugin's budget nothing generated here comes near it: every
// path gives the straightforward output, with no search cut short.
void expectsame(const run& a, const run& b, const std::string& what) {
    EXPECT_EQ(a.profile.budgetcuts, 0) << what;
    EXPECT_EQ(b.profile.budgetcuts, 0) << what;
    EXPECT_EQ(a.out.result, b.out.result) << what;
    EXPECT_EQ(a.out.out, b.out.out) << what;
    EXPECT_EQ(a.out.err, b.out.err) << what;
    EXPECT_EQ(a.stats, b.stats) << what;
}

TEST(differential, everyPathAgreesOnEveryByte) {
    testgen::generator gen(20261208);
    testutil::tempdir dir;
    int hits = 0, diagnostics = 0, leftout = 0;
    for (int i = 0; i < 200; ++i) {
        gen.setcrlf(i % 10 == 9);
        const std::string message = gen.message(), rules = gen.rules();
        const int debug = gen.debug();
        const run slow = evaluateonce(dir, message, rules, debug, path::straightforward);
        for (const path how : quick) {
            const run fast = evaluateonce(dir, message, rules, debug, how);
            expectsame(fast, slow, "case " + std::to_string(i) + "\n" + rules);
            leftout += fast.profile.unsearched;
            if (::testing::Test::HasFailure()) return;
        }
        hits += !slow.stats.empty();
        diagnostics += !slow.out.err.empty() || slow.out.out.find("#Error") != std::string::npos;
    }
    // The corpus must exercise both hits and library errors to mean anything.
    EXPECT_GT(hits, 70);
    EXPECT_GT(diagnostics, 25);
    // And the compiled form must have left rules out.
    EXPECT_GT(leftout, 100);
}

// Large texts, where the shortcuts and the work bound matter most.
TEST(differential, largeTextsAndCatastrophicPatterns) {
    testutil::tempdir dir;
    const std::string runs = std::string(300000, 'a') + "\n" + std::string(2000, 'z') + " cheap " +
                             std::string(100000, ' ') + "end\n";
    const std::string message = "Subject: [x] CHEAP Deal\n\n" + runs;
    // Each of these either skips its search on this text or must not: ".*.*="
    // and "[a-z]*[a-z]*q" hold a literal the text lacks, but the library
    // would fail with its match limit, and so must the fast path.
    const std::string rules =
        "1 (a+)+b\n1 a.*a.*c\n1 [a-z]*[a-z]*q\n1 .*.*=\n1 cheap\n"
        "1 \\bdeal\\b\n1 deal.{0,20}x\n1 zq|qz\n1 x{0,5}y{0,5}w\n1 [0-9]+q\n"
        "1 z\\s+cheap\n1 (?:zz|aa)\\s+ch\n";
    for (int debug : {0, 2}) {
        const run slow = evaluateonce(dir, message, rules, debug, path::straightforward);
        for (const path how : quick)
            expectsame(evaluateonce(dir, message, rules, debug, how), slow,
                       "debug " + std::to_string(debug));
    }
}

// Rules written by people, on generated messages with their words in: the
// form with its prefilter leaves most of them out, and every byte is the
// same as without it.
TEST(differential, realRulesAgreeWithAndWithoutThePrefilter) {
    const std::string rules = testutil::readfile(POSTSENTINEL_REAL_RULES);
    if (rules.empty()) GTEST_SKIP() << "no converted rules at " POSTSENTINEL_REAL_RULES;
    testgen::generator gen(20261211);
    testutil::tempdir dir;
    const char* const words[] = {"urgent assistance", "bank of nigeria", "click here", "<a href=x>",
                                 "dear beneficiary",  "viagra",          "100% FREE"};
    int leftout = 0, hits = 0;
    for (int i = 0; i < 12; ++i) {
        std::string message = gen.message() + "\n";
        for (int w = 0; w < i % 4; ++w) message += std::string(words[(i + w) % 7]) + " ";
        const int debug = i % 2 ? 2 : 0;
        const run slow = evaluateonce(dir, message, rules, debug, path::straightforward);
        for (const path how : {path::compiled, path::unfiltered, path::jit, path::nojit}) {
            const run fast = evaluateonce(dir, message, rules, debug, how);
            expectsame(fast, slow, "message " + std::to_string(i));
            if (how == path::compiled) leftout += fast.profile.unsearched;
        }
        hits += !slow.stats.empty();
    }
    EXPECT_GT(hits, 3);
    if (pst::prefilteravailable()) {
        EXPECT_GT(leftout, 12 * 400);
    }
}

}  // namespace

namespace {

bool hascompiledmatcher() {
    const pst::regexholder re = pst::compileregex("a", pst::watch::none);
    return re && pst::compilematcher(*re);
}

// The compiled matcher on a stack too small for deep searches: each fails
// there with an error of its own and is made again interpreted, from where
// its count stood, and the output is the straightforward one.
TEST(differential, aCompiledMatcherThatFailsIsMadeAgainInterpreted) {
    testutil::tempdir dir;
    std::string body;
    for (int i = 0; i < 1200; ++i) body += "ab";
    const std::string message = "Subject: ab abc\n\n" + body + "c abc " + body + "\n";
    const std::string rules = "1 (?:a|b)*c\n2 (?:ab|b)+\\s\n1 abc\n1 (a|b)(?:a|b)*c\n";
    const run slow = evaluateonce(dir, message, rules, 2, path::straightforward);
    const run jit = evaluateonce(dir, message, rules, 2, path::jit);
    const run tiny = evaluateonce(dir, message, rules, 2, path::tinystack);
    expectsame(jit, slow, "the compiled matcher");
    expectsame(tiny, slow, "the compiled matcher on a small stack");
    if (!hascompiledmatcher()) GTEST_SKIP() << "the library has no compiled matcher here";
    EXPECT_GT(jit.profile.compiled, 2);
    EXPECT_EQ(jit.profile.recompiled, 0);
    EXPECT_GT(tiny.profile.recompiled, 0);
    EXPECT_EQ(evaluateonce(dir, message, rules, 2, path::nojit).profile.compiled, 0);
}

}  // namespace

namespace {

// A search that measures, at its start positions, that the rest of the text
// costs more interpreted than making the compiled matcher makes it and goes
// on compiled from where it stood: the matches before and after that place
// are the straightforward ones.
TEST(differential, aSearchGoesOnCompiledFromWhereItMeasuredThatItPays) {
    testutil::tempdir dir;
    std::string body;
    // Shorter than a text whose length alone makes the plugin run the
    // compiled matcher from the start.
    for (int chunk = 0; chunk < 8; ++chunk) {
        for (int i = 0; i < 300; ++i) body += "ab ";
        body += "zq\n";
    }
    ASSERT_LT(body.size(), pst::compiledpaysfrom);
    const std::string message = "Subject: zq ab\n\n" + body;
    const std::string rules = "1 [a-z]+q\n1 \\b[a-z]{2}\\s+zq\n2 ab\n";
    for (const int debug : {0, 2}) {
        const run slow = evaluateonce(dir, message, rules, debug, path::straightforward);
        const run fast = evaluateonce(dir, message, rules, debug, path::fast);
        expectsame(fast, slow, "debug " + std::to_string(debug));
        if (debug == 2) {
            EXPECT_NE(slow.out.out.find("[a-z]+q"), std::string::npos);
        }
        if (hascompiledmatcher()) {
            EXPECT_GT(fast.profile.compiled, 0);
        }
    }
}

}  // namespace

namespace {

// The outputs of one message on the rules as the plugin alone scores them
// with the compiled form, with its form without a prefilter, without a form,
// and as the resident scorer holds them (each pattern's whole language in
// one prefilter, the form too): each is the straightforward one.
TEST(differential, bothPrefiltersAgreeOnGeneratedClassesUnderEveryOption) {
    testgen::generator gen(20261214);
    testutil::tempdir dir;
    int compared = 0, hits = 0, leftout = 0;
    for (int set = 0; set < 50; ++set) {
        std::string rules;
        for (int i = 0; i < 24; ++i)
            rules += std::to_string(1 + i % 3) + " " + gen.classpattern() + "\n";
        rules.append("1 ").append(gen.pattern()).append("\n");
        const std::string r = dir.file("rules", rules);
        pst::rulefile f;
        pst::takerulelines(f, rules);
        const std::string form = dir.file("rules.compiled", pst::compiledform::make(f, true));
        const std::string bare = dir.file("bare.compiled", pst::compiledform::make(f, false));
        const std::shared_ptr<const pst::heldrules> held =
            pst::holdrules(r.c_str(), form.c_str(), true);
        ASSERT_TRUE(held);
        for (int i = 0; i < 20; ++i) {
            const std::string message = gen.message(), m = dir.file("message", message);
            const int debug = i % 2 ? 2 : 0;
            const run slow = evaluateonce(dir, message, rules, debug, path::straightforward);
            auto scored = [&](const pst::ruleset& rs, const char* formpath) {
                run out;
                const std::string s = dir.file("STATS", "");
                pst::scoreoptions options;
                options.formpath = formpath;
                options.profile = &out.profile;
                const pst::fdholder messagefd(pst::openforreading(m.c_str()));
                out.out = testutil::capture([&] {
                    return pst::score(rs, messagefd.get(),
                                      pst::withdebug(options, debug, s.c_str()));
                });
                out.stats = withouttimes(testutil::readfile(s));
                return out;
            };
            const run whole = scored(*held->rules, nullptr);
            std::string what = "set ";
            what.append(std::to_string(set)).append(" message ").append(std::to_string(i));
            what.append("\n").append(rules).append("\n").append(message);
            expectsame(whole, slow, "the scorer's rules, " + what);
            for (const char* formpath :
                 {form.c_str(), bare.c_str(), static_cast<const char*>(nullptr)}) {
                const pst::fdholder rulefd(pst::openforreading(r.c_str()));
                const pst::ruleset alone(rulefd.get(), {.formpath = formpath});
                const run fast = scored(alone, formpath);
                expectsame(fast, slow, std::string(formpath ? formpath : "no form") + ", " + what);
                if (formpath == form.c_str()) leftout += fast.profile.unsearched;
            }
            leftout += whole.profile.unsearched;
            hits += !slow.stats.empty();
            ++compared;
            if (::testing::Test::HasFailure()) return;
        }
    }
    EXPECT_EQ(compared, 1000);
    EXPECT_GT(hits, 500);
    if (pst::prefilteravailable()) {
        EXPECT_GT(leftout, 1000);
    }
}

}  // namespace
