/*
 * Runs the built plugin as its own process and checks its command-line protocol. It covers the -id
 * handshake, the argument count -scan needs, and the output, exit status and signal for empty,
 * one-byte, directory, missing and huge sparse messages. It also covers how an unreadable debug
 * marker is treated. The tests build a rule tree with scope and write messages in a tempdir. They
 * read out, err, result and signal from testutil::runprocess or plugintree::scan. The last test
 * sets the capital warning of blocklistctl check against the score the plugin gives the same rule.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugintree.h"

namespace {

using plugintree::plugin;
using plugintree::scope;

// This is the start of every -id reply; the cases add a last line of Yes or No. The version is
// compared by case: 1.4.3x and MYVER both get No.
const std::string handshake =
    "Local Blocklist Plugin\n1.4.3\n"
    "Scores a message against the weighted rules of the local blocklist.\n";
// A one-line message followed by a score of 0. The cases expect it for every run with fewer than
// five arguments, whatever the first one is.
const std::string insufficient = "#Error: Insufficient arguments\n0\n";

struct argcase {
    std::vector<std::string> args;
    std::string out;
};

TEST(plugin, commandLine) {
    scope tree("10 cheap\n");
    testutil::tempdir dir;
    const std::string message = dir.file("m", "Subject: x\n\ncheap\n");
    const std::string missing = dir.path() + "/missing";
    // -scan needs four arguments after it, of which the last is the message; "-scan a b message"
    // has only three and gets insufficient. Further arguments are ignored. -SCAN, -Scan and
    // unknown words print nothing once there are enough arguments. Every case must exit 0 with no
    // signal and an empty stderr, even a missing message, whose error goes to stdout with a score
    // of 0.
    const argcase cases[] = {
        {{}, insufficient},
        {{"-id"}, insufficient},
        {{"-scan"}, insufficient},
        {{"-SCAN"}, insufficient},
        {{"-id", "1.4.3"}, handshake + "Yes\n"},
        {{"-id", "myver", "extra"}, handshake + "Yes\n"},
        {{"-id", "1.4.2"}, handshake + "No\n"},
        {{"-id", "MYVER"}, handshake + "No\n"},
        {{"-id", "1.4.3x"}, handshake + "No\n"},
        {{"-id", ""}, handshake + "No\n"},
        {{"-SCAN", "a", "b", "c", message}, ""},
        {{"-Scan", "x"}, ""},
        {{"hello", "world"}, ""},
        {{"-scan", "a", "b", message}, insufficient},
        {{"-scan", "a", "b", "c", message}, "10\n"},
        {{"-scan", "a", "b", "c", message, "ignored"}, "10\n"},
        {{"-scan", "a", "b", "c", missing}, "#Error: Unable to open file for scanning.\n0\n"},
    };
    for (const auto& c : cases) {
        const auto o = testutil::runprocess(plugintree::command(c.args));
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(o.out, c.out) << shown;
        EXPECT_EQ(o.err, "") << shown;
        EXPECT_EQ(o.result, 0) << shown;
        EXPECT_EQ(o.signal, 0) << shown;
    }
}

// With the marker at mode 0, the plugin prints only the score. Once the marker is readable, a
// #Found line comes before the score, so debug output follows whether the marker can be read, not
// whether it exists.
TEST(plugin, unreadableDebugMarkerLeavesDebugOff) {
    scope tree("10 cheap\n");
    testutil::tempdir dir;
    const std::string message = dir.file("m", "A: b\n\ncheap\n");
    testutil::writefile(plugintree::debugmarker, "");
    ::chmod(plugintree::debugmarker.c_str(), 0);
    // Root reads any file: the plugin runs as nobody for this check.
    const auto o = plugintree::scan(message, {.asnobody = true, .env = {}, .beforeexec = {}});
    EXPECT_EQ(o.out, "10\n");
    ::chmod(plugintree::debugmarker.c_str(), 0644);
    EXPECT_EQ(plugintree::scan(message, {.asnobody = true, .env = {}, .beforeexec = {}}).out,
              "#Found 1 ocurrence(s) of cheap, score=10\n10\n");
}

// ftruncate to 1 << 40 bytes makes a 1 TiB sparse file without writing any data. The plugin must
// end with status 1 and its allocation diagnostic, with no score and no signal.
TEST(plugin, hugeSparseMessageExhaustsMemoryCleanly) {
    scope tree("1 a\n");
    testutil::tempdir dir;
    const std::string message = dir.path() + "/huge";
    {
        const int fd = ::open(message.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
        ::close(fd);
    }
    const auto o = plugintree::scan(message);
    EXPECT_EQ(o.out, "");
    // The sanitizer build adds a warning line of its own about the failed allocation.
    std::string err = o.err;
    // Only a first line that starts with == is removed, and only that one line.
    if (err.rfind("==", 0) == 0) err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(err, "pstlib:evalscore: Unable to allocate buf.\n");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.signal, 0);
}

TEST(plugin, tinyAndDirectoryMessagesScoreZero) {
    scope tree("1 a\n");
    testutil::tempdir dir;
    EXPECT_EQ(plugintree::scan(dir.file("empty", "")).out, "0\n");
    // The one-byte message "a" scores 0 even though its only byte matches the rule "1 a". An empty
    // file and the directory itself score 0 too.
    EXPECT_EQ(plugintree::scan(dir.file("one", "a")).out, "0\n");
    EXPECT_EQ(plugintree::scan(dir.path()).out, "0\n");
}

}  // namespace

namespace {

// check's warning on a capital that can never match holds for exact rules
// too: each rule it flags scores 0 on mail full of its words in capitals,
// where the same rule in lower case hits.
TEST(plugin, aCapitalCheckFlagsNeverMatchesEvenInAnExactRule) {
    // For rows with never true, check must say the whole rule can never match, and the plugin must
    // score the message 0. For (?:cheap|CHEAP) only one branch is flagged, and the rule still
    // hits.
    const struct {
        const char* flagged;
        const char* lowered;
        bool never;  // every match needs a capital; else only a part of it does
    } rules[] = {
        {"=1 \\b(?:CIALIS|LEVITRA|VIAGRA)", "=1 \\b(?:cialis|levitra|viagra)", true},
        {"=1 [BM]ILLION DOLLAR", "=1 [bm]illion dollar", true},
        {"=1 Viagra", "=1 viagra", true},
        {"1 Viagra", "1 viagra", true},
        {"=2 FREE\\s+MONEY", "=2 free\\s+money", true},
        {"=1 (?-i)Cheap", "=1 (?-i)cheap", true},
        {"=1 (?:cheap|CHEAP) deal", "=1 (?:cheap|cheap) deal", false},
        {"=1 [a-zA-Z]+ DEAL", "=1 [a-za-z]+ deal", true},
    };
    testutil::tempdir dir;
    // Each word appears in capitals, capitalised and in lower case, so every lowered rule has a
    // hit.
    const std::string message =
        dir.file("m",
                 "Subject: VIAGRA Viagra FREE MONEY\n\nCIALIS LEVITRA VIAGRA Viagra viagra\n"
                 "BILLION DOLLAR Million Dollar FREE  MONEY Free Money CHEAP Cheap cheap\n"
                 "a cheap deal, a CHEAP DEAL\n");
    for (const auto& r : rules) {
        const std::string flagged = std::string(r.flagged) + "\n";
        // check reads a rule file that holds the flagged rule alone. Every row must draw some
        // can-never-match warning.
        const auto check = testutil::runprocess({BLOCKLISTCTL, "check", dir.file("r", flagged)});
        EXPECT_NE(check.out.find("can never match"), std::string::npos) << r.flagged << check.out;
        EXPECT_EQ(check.out.find("the rule can never match") != std::string::npos, r.never)
            << r.flagged << check.out;
        {
            // The braces end the flagged rule's scope before the lowered rule's scope is built.
            scope tree(flagged);
            EXPECT_EQ(plugintree::scan(message).out == "0\n", r.never) << r.flagged;
        }
        scope tree(std::string(r.lowered) + "\n");
        EXPECT_NE(plugintree::scan(message).out, "0\n") << r.lowered;
    }
}

}  // namespace
