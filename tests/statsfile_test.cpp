/*
 * Tests how a scan records rule hits in the spool directory's statistics file, where each line
 * holds a time and a pattern that is updated in place or appended. The file is rewritten through a
 * temporary named after the process id. Each test sets up a rule tree with scope and either writes
 * statsfile or leaves it out. It then runs a scan in process, or the plugin binary as a child, and
 * compares the file with its fresh times masked by withtimes, while spoolnames checks that nothing
 * stray is left. Later tests cover planted links, stale and orphaned temporaries, concurrent scans
 * with some killed, and a full file system.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugintree.h"

namespace {

using plugintree::scope;
using plugintree::statsfile;
using testutil::readfile;
using testutil::writefile;

// Lists the spool directory's entries without "." and "..". If the directory cannot be opened the
// set is empty, so a missing spool looks the same as an empty one.
std::set<std::string> spoolnames() {
    std::set<std::string> names;
    if (DIR* d = ::opendir(plugintree::spooldir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Replaces every leading time field of a statistics file with "T" when it
// lies within [from, to], so that the rest can be compared byte for byte.
std::string withtimes(const std::string& content, time_t from, time_t to) {
    std::string out;
    size_t pos = 0;
    // Works line by line, and a last line without a newline gets one: "5 a" comes back as "5 a\n".
    // That is why files that must not change are compared raw.
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        const size_t space = line.find(' ');
        if (space != std::string::npos) {
            const std::string t = line.substr(0, space);
            char* rest = nullptr;
            const long long v = std::strtoll(t.c_str(), &rest, 10);
            // Only a first field that is wholly decimal and inside the window is masked. With
            // from=100 and to=101, "100 cheap" becomes "T cheap", while "5 a" stays because 5 lies
            // outside the window.
            if (!t.empty() && *rest == '\0' && v >= from && v <= to)
                line = std::string("T").append(line, space);
        }
        out += line + "\n";
        pos = end + 1;
    }
    return out;
}

// One table row: the rule file, the scanned message, and the statistics file before the scan and
// as it must be after.
struct statscase {
    const char* name;
    std::string rules, message, before, after;  // after: times of this run shown as T
};

TEST(statsfile, recordingTable) {
    // A record line of 3,003 bytes, to show that a long line is copied whole rather than cut.
    const std::string longline = "17 " + std::string(3000, 'q');
    const statscase cases[] = {
        {"first hit in an empty file", "10 cheap\n", "A: b\n\ncheap\n", "", "T cheap\n"},
        {"update in place keeps order", "10 cheap\n", "A: b\n\ncheap\n", "5 a\n6 cheap\n7 b\n",
         "5 a\nT cheap\n7 b\n"},
        {"duplicates updated, nothing appended", "10 cheap\n", "A: b\n\ncheap\n",
         "5 cheap\n6 b\n7 cheap\n", "T cheap\n6 b\nT cheap\n"},
        {"pattern with spaces", "3 free money\n", "A: b\n\nfree money\n", "5 free money\n",
         "T free money\n"},
        {"pattern as written, never upper-cased", "1 \\bdeal\\b\n=1 x\n", "A: b\n\nDEAL x\n", "",
         "T \\bdeal\\b\nT x\n"},
        {"rule without a hit leaves the file alone", "10 cheap\n", "A: b\n\nnothing\n",
         "12345\n5 a", "12345\n5 a"},
        {"lines without a space dropped, final newline added", "10 cheap\n", "A: b\n\ncheap\n",
         "12345\n5 a", "5 a\nT cheap\n"},
        {"long lines carried whole", "10 cheap\n", "A: b\n\ncheap\n", longline + "\n",
         longline + "\nT cheap\n"},
        {"weight-0 rules only in debug mode", "0 cheap\n", "A: b\n\ncheap\n", "", ""},
    };
    // Each row gets a fresh tree, so rules and files do not carry over from one row to the next.
    for (const auto& c : cases) {
        scope tree(c.rules);
        writefile(statsfile, c.before);
        // from and to bracket the scan, so any time it writes falls inside them and withtimes
        // turns it into T.
        const time_t from = std::time(nullptr);
        const auto o = plugintree::scan(testutil::tempdir().file("m", c.message));
        const time_t to = std::time(nullptr);
        EXPECT_EQ(o.err, "") << c.name;
        const std::string now = readfile(statsfile);
        // Where nothing may change, the file is compared byte for byte without masking. withtimes
        // would add the missing final newline to "12345\n5 a" and so hide an unwanted rewrite.
        if (c.after == c.before) {
            EXPECT_EQ(now, c.before) << c.name;
        } else {
            EXPECT_EQ(withtimes(now, from, to), c.after) << c.name;
        }
        // After every row only STATS remains, with no temporary or pending file beside it.
        EXPECT_EQ(spoolnames(), std::set<std::string>{"STATS"}) << c.name;
    }
}

// Without a statistics file, recording is off: the scan still prints its score and creates nothing
// in the spool.
TEST(statsfile, nothingIsCreatedWithoutTheFile) {
    scope tree("10 cheap\n");
    testutil::tempdir dir;
    const auto o = plugintree::scan(dir.file("m", "A: b\n\ncheap\n"));
    EXPECT_EQ(o.out, "10\n");
    EXPECT_TRUE(spoolnames().empty());
}

TEST(statsfile, debugModeRecordsWeightZeroRules) {
    scope tree("0 cheap\n");
    // The debug marker alone makes weight-0 hits recorded; in the table, the same rule without it
    // leaves an empty file empty.
    writefile(plugintree::debugmarker, "");
    writefile(statsfile, "");
    testutil::tempdir dir;
    const time_t from = std::time(nullptr);
    plugintree::scan(dir.file("m", "A: b\n\ncheap\n"));
    EXPECT_EQ(withtimes(readfile(statsfile), from, std::time(nullptr)), "T cheap\n");
}

TEST(statsfile, modeAndOwnerAreKept) {
    scope tree("10 cheap\n");
    writefile(statsfile, "1 a\n");
    // The replacement must take over the old file's permission bits and, where chown is allowed,
    // its owner and group.
    ASSERT_EQ(::chmod(statsfile.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        // Giving the file to another user needs root, so the owner half of the check runs only as
        // root.
        ASSERT_EQ(::chown(statsfile.c_str(), 65534, 65534), 0);
    }
    testutil::tempdir dir;
    plugintree::scan(dir.file("m", "A: b\n\ncheap\n"));
    struct stat st {};
    ASSERT_EQ(::stat(statsfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_NE(readfile(statsfile).find(" cheap\n"), std::string::npos);
}

TEST(statsfile, plantedLinkAtTheTemporaryNameIsNotFollowed) {
    scope tree("10 cheap\n");
    writefile(statsfile, "1 a\n");
    testutil::tempdir dir;
    const std::string target = dir.file("precious", "precious content\n");
    const std::string message = dir.file("m", "A: b\n\ncheap\n");
    std::string tmpname;
    testutil::runoptions options;
    // The hook gets the child's pid, so the link sits at exactly the temporary name that child
    // will use. The scan must not write through the link, must remove it and must still record its
    // hit.
    options.beforeexec = [&](int pid) {
        tmpname = statsfile + ".new." + std::to_string(pid);
        ASSERT_EQ(::symlink(target.c_str(), tmpname.c_str()), 0);
    };
    const auto o =
        testutil::runprocess({plugintree::plugin, "-scan", "a", "b", "c", message}, options);
    EXPECT_EQ(o.out, "10\n");
    EXPECT_EQ(readfile(target), "precious content\n");
    EXPECT_FALSE(testutil::exists(tmpname));
    EXPECT_NE(readfile(statsfile).find(" cheap\n"), std::string::npos);
}

TEST(statsfile, staleTemporaryFileIsNotReused) {
    scope tree("10 cheap\n");
    writefile(statsfile, "1 a\n");
    testutil::tempdir dir;
    const std::string message = dir.file("m", "A: b\n\ncheap\n");
    testutil::runoptions options;
    // A leftover of 10,000 x bytes at the temporary name; if the scan reused it, its new content
    // would be mixed with these bytes.
    options.beforeexec = [&](int pid) {
        writefile(statsfile + ".new." + std::to_string(pid), std::string(10000, 'x'));
    };
    testutil::runprocess({plugintree::plugin, "-scan", "a", "b", "c", message}, options);
    const std::string now = readfile(statsfile);
    // The old line coming first and no x anywhere show that the new file was written from scratch.
    EXPECT_EQ(now.substr(0, 4), "1 a\n");
    EXPECT_EQ(now.find('x'), std::string::npos);
    EXPECT_EQ(spoolnames(), std::set<std::string>{"STATS"});
}

// A plugin killed before its rename leaves a full copy of the statistics;
// the next rewrite removes those of processes that no longer exist.
TEST(statsfile, temporariesOfDeadProcessesAreRemoved) {
    scope tree("10 cheap\n");
    writefile(statsfile, "1 a\n");
    testutil::tempdir dir;
    const std::string message = dir.file("m", "A: b\n\ncheap\n");
    // The pid of a process that has already exited and been reaped before the scan runs.
    const int dead = [] {
        const int pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }();
    const std::string stale = statsfile + ".new." + std::to_string(dead);
    // Named after this test's own live pid, so it belongs to a running process and must survive
    // the cleanup.
    const std::string living = statsfile + ".new." + std::to_string(::getpid());
    writefile(stale, "1 a\n");
    writefile(living, "1 a\n");
    EXPECT_EQ(plugintree::scan(message).out, "10\n");
    EXPECT_FALSE(testutil::exists(stale));
    EXPECT_TRUE(testutil::exists(living));  // its process may still rename it
    ::unlink(living.c_str());
    EXPECT_NE(readfile(statsfile).find(" cheap\n"), std::string::npos);
}

TEST(statsfile, statisticsPathThatIsADirectoryIsLeftAlone) {
    scope tree("10 cheap\n");
    // A directory at the statistics path is not recorded into: the scan scores normally, and once
    // the directory is removed the spool is empty.
    ASSERT_EQ(::mkdir(statsfile.c_str(), 0755), 0);
    testutil::tempdir dir;
    const auto o = plugintree::scan(dir.file("m", "A: b\n\ncheap\n"));
    ::rmdir(statsfile.c_str());
    EXPECT_EQ(o.out, "10\n");
    EXPECT_EQ(spoolnames(), std::set<std::string>{});
}

TEST(statsfile, concurrentPluginsLoseNoUpdateAndTheFileNeverVanishes) {
    constexpr int plugins = 40;
    std::string rules;
    for (int i = 0; i < plugins; ++i)
        rules.append("1 word").append(std::to_string(i)).append("x\n");
    scope tree(rules);
    writefile(statsfile, "");
    testutil::tempdir dir;
    std::vector<std::string> messages;
    for (int i = 0; i < plugins; ++i)
        messages.push_back(dir.file(
            std::string("m").append(std::to_string(i)),
            std::string("A: b\n\nsome text word").append(std::to_string(i)).append("x here\n")));

    std::atomic<bool> done{false};
    std::atomic<long> checks{0}, missing{0};
    // Stats the path without pause while the plugins run; one failed stat means a moment when the
    // file did not exist.
    std::thread watcher([&] {
        struct stat st {};
        while (!done) {
            if (::stat(statsfile.c_str(), &st) != 0) ++missing;
            ++checks;
        }
    });
    std::vector<testutil::child> children;
    for (const auto& m : messages)
        children.push_back(testutil::startprocess({plugintree::plugin, "-scan", "a", "b", "c", m}));
    // Each message hits only its own rule, so each scan prints 1.
    for (auto& c : children) EXPECT_EQ(testutil::waitprocess(c).out, "1\n");
    done = true;
    watcher.join();

    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    const std::string content = readfile(statsfile);
    for (int i = 0; i < plugins; ++i)
        EXPECT_NE(content.find(" word" + std::to_string(i) + "x\n"), std::string::npos) << i;
    // Forty lines for forty patterns means every update was kept and none was doubled.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), plugins);
    std::set<std::string> left = spoolnames();
    left.erase("STATS.pending");  // the mark that records may have been left pending
    EXPECT_EQ(left, std::set<std::string>{"STATS"});
}

// The pids holding a write lock, from /proc/locks.
std::set<int> lockholders() {
    std::set<int> pids;
    std::istringstream in(readfile("/proc/locks"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string n, kind, advisory, mode;
        int pid = 0;
        if (words >> n >> kind >> advisory >> mode >> pid && kind == "FLOCK" && mode == "WRITE")
            pids.insert(pid);
    }
    return pids;
}

// A burst as a mailing list to a thousand local recipients makes: every scan
// released at once, each hitting one rule that all share and two of its own,
// on a file of 3,000 rules. Scans and lock holders killed meanwhile lose at
// most their own records; every scan that ended well has all of its own in
// the file, or pending beside it, which blocklistctl shows as folded in.
TEST(statsfile, concurrentBurstLosesNoRecord) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int scans = 300;  // each of these plugins costs ten times as much
#else
    constexpr int scans = 1000;
#endif
    struct burstcase {
        const char* name;
        // How many random kills to attempt, and how many scans to kill while they hold the lock.
        int killrandom, killholders;
    };
    const burstcase cases[] = {
        {"all at once", 0, 0},
        {"random scans and lock holders killed", scans / 10, 10},
    };
    // One rule that every scan shares, two per scan, then fillers up to 3,000 rules. For 1,000
    // scans that is 2,001 rules, and fillers 2,001 to 2,999 add the last 999.
    std::string rules = "1 sharedhit\n";
    for (int i = 0; i < scans; ++i)
        rules.append("1 own")
            .append(std::to_string(i))
            .append("x\n1 two")
            .append(std::to_string(i))
            .append("x\n");
    for (int i = 2 * scans + 1; i < 3000; ++i)
        rules.append("1 filler").append(std::to_string(i)).append("z\n");
    testutil::tempdir dir;
    std::vector<std::string> messages;
    for (int i = 0; i < scans; ++i) {
        const std::string n = std::to_string(i);
        // Each message hits sharedhit and its scan's own and two rules, so a scan that runs intact
        // scores 3.
        messages.push_back(
            dir.file("m" + n, "A: b\n\nsharedhit own" + n + "x and two" + n + "x\n"));
    }
    const std::string gate = dir.path() + "/gate";
    for (const auto& c : cases) {
        scope tree(rules);
        writefile(statsfile, "");
        // Each scan waits for its line of the gate; held open here for
        // reading and writing, it never blocks an open.
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        const int gatefd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(gatefd, 0);
        std::vector<testutil::child> children;
        for (const auto& m : messages)
            children.push_back(testutil::startprocess(
                {"/bin/sh", "-c", "read x < \"$0\"; exec \"$1\" -scan a b c \"$2\"", gate,
                 plugintree::plugin, m}));
        // One newline per scan, written in a single call, releases every waiting shell at nearly
        // the same moment.
        const std::string go(messages.size(), '\n');
        ASSERT_EQ(::write(gatefd, go.data(), go.size()), static_cast<ssize_t>(go.size()));

        std::set<int> killed;
        int holderskilled = 0;
        // A fixed seed makes the choice of victims the same on every run.
        std::mt19937 random(7);
        std::set<int> ours;
        for (const auto& ch : children) ours.insert(ch.pid);
        for (int k = 0; k < c.killrandom; ++k) {
            // A victim may be picked twice or may already have exited; only a kill that succeeds
            // is recorded.
            const int victim = children[random() % children.size()].pid;
            if (::kill(victim, SIGKILL) == 0) killed.insert(victim);
            ::usleep(random() % 5000);
        }
        // Polls up to 20,000 times with 0.5 ms sleeps. It kills only this test's own children seen
        // holding a write lock, and stops once killholders of them are dead.
        for (int tries = 0; holderskilled < c.killholders && tries < 20000; ++tries) {
            for (const int pid : lockholders())
                if (holderskilled < c.killholders && ours.count(pid) && !killed.count(pid) &&
                    ::kill(pid, SIGKILL) == 0) {
                    killed.insert(pid);
                    ++holderskilled;
                }
            ::usleep(500);
        }
        // A holder that happens to be caught with the lock: at least one.
        EXPECT_GE(holderskilled, std::min(c.killholders, 1)) << c.name;

        std::vector<int> ended;  // the scans that exited 0
        for (size_t i = 0; i < children.size(); ++i) {
            const int pid = children[i].pid;
            const auto o = testutil::waitprocess(children[i]);
            // A scan is skipped only if it was signalled and really died of SIGKILL; one signalled
            // after it had already exited is judged like any other.
            if (killed.count(pid) && o.signal == SIGKILL) continue;
            EXPECT_EQ(o.result, 0) << c.name << " scan " << i;
            EXPECT_EQ(o.out, "3\n") << c.name << " scan " << i;
            EXPECT_EQ(o.err, "") << c.name << " scan " << i;
            if (o.result == 0) ended.push_back(static_cast<int>(i));
        }
        EXPECT_GT(ended.size(), static_cast<size_t>(scans / 2)) << c.name;
        ::close(gatefd);
        ::unlink(gate.c_str());

        // Every line well formed, each pattern once.
        const std::string content = readfile(statsfile);
        std::set<std::string> recorded;
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);) {
            const size_t space = line.find(' ');
            ASSERT_NE(space, std::string::npos) << c.name << ": " << line;
            EXPECT_EQ(line.find_first_not_of("0123456789"), space) << c.name << ": " << line;
            // A pattern seen twice would mean two records for one rule.
            EXPECT_TRUE(recorded.insert(line.substr(space + 1)).second) << c.name << ": " << line;
        }
        const auto shown = testutil::runprocess(
            {BLOCKLISTCTL, "stats", "--rules", plugintree::rulefile, "--stats", statsfile});
        ASSERT_EQ(shown.result, 0) << c.name << shown.err;
        std::set<std::string> never;
        std::istringstream report(shown.out);
        bool innever = false;
        // Unindented lines start a section; indented lines under "rules never recorded" each name
        // one pattern after two spaces.
        for (std::string line; std::getline(report, line);) {
            if (!line.starts_with("  "))
                innever = line.starts_with("rules never recorded");
            else if (innever)
                never.insert(line.substr(2));
        }
        size_t missing = 0, pendingonly = 0;
        // For each scan that ended well, neither of its own patterns may be reported as never
        // recorded. One that is not yet in the file itself counts as pending only.
        for (const int i : ended)
            for (const char* own : {"own", "two"}) {
                const std::string pattern = own + std::to_string(i) + "x";
                if (never.count(pattern))
                    ++missing;
                else if (!recorded.count(pattern))
                    ++pendingonly;
            }
        EXPECT_EQ(missing, 0u) << c.name;
        EXPECT_TRUE(recorded.count("sharedhit")) << c.name;
        // Only the killed leave anything but their records behind.
        for (const std::string& name : spoolnames()) {
            if (name == "STATS" || name.starts_with("STATS.pending")) continue;
            // The pid is whatever follows the last dot, as in STATS.new.1234. Any other leftover
            // must be the temporary of a scan this test killed.
            const int pid = std::atoi(name.c_str() + name.rfind('.') + 1);
            EXPECT_TRUE(name.starts_with("STATS.new.") && killed.count(pid)) << c.name << name;
        }
        std::printf("%s: %zu of %d scans ended, %d lock holders killed, %zu records only pending\n",
                    c.name, ended.size(), scans, holderskilled, pendingonly);
        // Empties the spool so that the next case starts with no files.
        for (const std::string& name : spoolnames())
            ::unlink((plugintree::spooldir + "/" + name).c_str());
    }
}

// Mounts a small tmpfs over the spool directory for one test.
struct smallspool {
    // False when the mount fails, which the test turns into a skip; the destructor detaches only a
    // mount made here.
    bool mounted = false;
    smallspool() {
        mounted = ::mount("tmpfs", plugintree::spooldir.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~smallspool() {
        if (mounted) ::umount2(plugintree::spooldir.c_str(), MNT_DETACH);
    }
};

TEST(statsfile, fullDiskLeavesTheFileUnchangedAndScores) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs over the spool";
    scope tree("10 cheap\n");
    smallspool spool;
    if (!spool.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (no mount permission)";
    std::string before;
    // 300 lines written before the disk fills; the file must still hold exactly this content
    // afterwards.
    for (int i = 0; i < 300; ++i)
        before += std::to_string(1000 + i) + " rule number " + std::to_string(i) + "\n";
    writefile(statsfile, before);
    {
        // Fill what is left of the file system.
        std::ofstream filler(plugintree::spooldir + "/filler", std::ios::binary);
        // Writes 4 KiB blocks, flushing each one, until a write fails; the stream's failure ends
        // the loop once the tmpfs is full.
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) filler.flush();
    }
    testutil::tempdir dir;
    const auto o = plugintree::scan(dir.file("m", "A: b\n\ncheap\n"));
    // A full disk costs only the record: the score and the empty diagnostic stream are kept, and
    // no temporary is left behind.
    EXPECT_EQ(o.out, "10\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(readfile(statsfile), before);
    EXPECT_EQ(spoolnames(), (std::set<std::string>{"STATS", "filler"}));
    ::unlink((plugintree::spooldir + "/filler").c_str());
    ::unlink(statsfile.c_str());
}

}  // namespace
