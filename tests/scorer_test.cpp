// The resident scorer and the plugin that asks it: the plugin's output,
// exit status and statistics are those it gives alone, whatever the scorer
// does: answer, refuse, stall, die, or hold other rules.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "generator.h"
#include "holders.h"
#include "plugintree.h"
#include "scorer/answer.h"
#include "scorer/client.h"
#include "testutil.h"

namespace {

const std::string socketpath = TREE_RUNDIR "/scorer.sock";

bool waitfor(const std::function<bool()>& ready) {
    for (int i = 0; i < 500; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pst::fdholder connected() {
    pst::fdholder c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketpath.c_str());
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) c.reset();
    return c;
}

bool connectable() {
    return static_cast<bool>(connected());
}

// The tree's scorer, running for the scope.
class scorer {
   public:
    scorer() {
        child_ = testutil::startprocess({SCORER_EXE});
        ready_ = waitfor([] { return connectable(); });
    }
    ~scorer() { stop(); }
    scorer(const scorer&) = delete;
    scorer& operator=(const scorer&) = delete;
    bool ready() const { return ready_; }
    int pid() const { return child_.pid; }
    testutil::output stop(int sig = SIGTERM) {
        if (child_.pid < 0) return {};
        ::kill(child_.pid, sig);
        testutil::output out = testutil::waitprocess(child_);
        child_.pid = -1;
        return out;
    }

   private:
    testutil::child child_;
    bool ready_ = false;
};

// What the scorer answers for the tree's rule file and a message, asked as
// the plugin asks it; empty where it gave no answer.
std::string askedof(const std::string& message, int debug = 0) {
    const pst::fdholder m(::open(message.c_str(), O_RDONLY | O_CLOEXEC));
    const pst::fdholder r(::open(plugintree::rulefile.c_str(), O_RDONLY | O_CLOEXEC));
    std::string answer;
    const pst::fdholder sock = pst::connectscorer(socketpath.c_str());
    if (!sock || !pst::askscorer(sock.get(), m.get(), r.get(), debug, 2000, answer)) return "";
    return answer;
}

// The statistics file with its times left out: the plugin records the time
// it learns of a hit, which may be a second later through the scorer.
std::string statswithouttimes() {
    std::string out;
    bool atstart = true, intime = false;
    for (const char c : testutil::readfile(plugintree::statsfile)) {
        if (atstart) intime = true;
        atstart = c == '\n';
        if (intime && c == ' ') intime = false;
        if (!intime) out += c;
    }
    return out;
}

// The scorer's log lines, each read as a log watcher reads it against a
// shape: "EVENT key=value ...", where a value of # stands for digits, * for
// any value, and a|b for either; an error= field takes the rest of the line.
std::vector<std::string> loglines(const std::string& err) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(err.substr(at, end - at));
    return lines;
}

bool valuefits(const std::string& value, const std::string& shape) {
    if (shape == "*") return !value.empty();
    if (shape == "#")
        return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    for (size_t at = 0;;) {
        const size_t bar = shape.find('|', at);
        if (shape.substr(at, bar - at) == value) return true;
        if (bar == std::string::npos) return false;
        at = bar + 1;
    }
}

bool fits(const std::string& line, const std::string& shape) {
    const std::string prefix = "postsentinel-scorer: ";
    if (line.rfind(prefix, 0) != 0) return false;
    std::string_view rest = std::string_view(line).substr(prefix.size());
    std::string_view want = shape;
    for (;;) {
        const bool restofline = want.rfind("error=", 0) == 0;
        const size_t space = restofline ? std::string_view::npos : want.find(' ');
        const std::string token(want.substr(0, space));
        const size_t eq = token.find('=');
        const size_t end = restofline ? std::string_view::npos : rest.find(' ');
        const std::string got(rest.substr(0, end));
        if (eq == std::string::npos ? got != token
                                    : got.compare(0, eq + 1, token, 0, eq + 1) != 0 ||
                                          !valuefits(got.substr(eq + 1), token.substr(eq + 1)))
            return false;
        if (space == std::string_view::npos || end == std::string_view::npos)
            return space == std::string_view::npos && end == std::string_view::npos;
        want.remove_prefix(space + 1);
        rest.remove_prefix(end + 1);
    }
}

// The value of key on the last line of event, or -1.
long logvalue(const std::string& err, const std::string& event, const std::string& key) {
    long value = -1;
    for (const std::string& l : loglines(err)) {
        if (l.rfind("postsentinel-scorer: " + event + " ", 0) != 0) continue;
        const size_t at = l.find(" " + key + "=");
        if (at != std::string::npos) value = std::stol(l.substr(at + key.size() + 2));
    }
    return value;
}

struct scanned {
    testutil::output out;
    std::string stats;
};

scanned scanwithstats(const std::string& message, bool debug) {
    ::unlink(plugintree::debugmarker.c_str());
    if (debug) testutil::writefile(plugintree::debugmarker, "");
    testutil::writefile(plugintree::statsfile, "");
    scanned s{plugintree::scan(message), ""};
    s.stats = statswithouttimes();
    return s;
}

void expectsame(const scanned& a, const scanned& b, const std::string& what) {
    EXPECT_EQ(a.out.out, b.out.out) << what;
    EXPECT_EQ(a.out.err, b.out.err) << what;
    EXPECT_EQ(a.out.result, b.out.result) << what;
    EXPECT_EQ(a.stats, b.stats) << what;
}

// Generated rules and messages, each scanned with debug off and on: with
// the scorer exactly as alone, statistics included, and the scorer really
// answers.
TEST(scorer, thePluginGivesWhatItGivesAlone) {
    testgen::generator gen(20261213);
    std::string rules;
    for (int i = 0; i < 3; ++i) rules += gen.rules();
    plugintree::scope tree(rules);
    testutil::tempdir dir;
    std::vector<std::string> messages;
    for (int i = 0; i < 16; ++i)
        messages.push_back(dir.file(std::to_string(i) + ".eml", gen.message()));
    std::vector<scanned> alone;
    for (const std::string& m : messages)
        for (const bool debug : {false, true}) alone.push_back(scanwithstats(m, debug));
    scorer s;
    ASSERT_TRUE(s.ready());
    int answered = 0, hits = 0;
    size_t k = 0;
    for (const std::string& m : messages) {
        answered += askedof(m).size() > 1;
        for (const bool debug : {false, true}) {
            const scanned with = scanwithstats(m, debug);
            expectsame(with, alone[k], m + (debug ? " debug" : ""));
            hits += with.out.out.find("#Found") != std::string::npos;
            ++k;
        }
    }
    EXPECT_EQ(answered, static_cast<int>(messages.size()));
    EXPECT_GT(hits, 5);  // the rules must find something to count
    // It logs nothing but its events on a run without faults: not even its
    // loader says a word.
    const testutil::output stopped = s.stop();
    EXPECT_EQ(stopped.result, 0);
    for (const std::string& l : loglines(stopped.err))
        EXPECT_TRUE(fits(l, "start version=* socket=* passed=no workers=# pid=#") ||
                    fits(l, "rules-read count=# ms=# file=*") ||
                    fits(l, "prefilter-ready count=# ms=# cpu-ms=# cache=hit|miss") ||
                    fits(l, "stop signal=TERM answered=# dropped=0"))
            << l;
    EXPECT_FALSE(testutil::exists(socketpath));
}

// A rule whose class the prefilters once read too small (a caseless class
// negating a negated POSIX class): through the scorer, before and after its
// whole-language prefilter is made, with the form and without, the output
// is the plugin's alone, debug lines, compile errors and statistics included.
TEST(scorer, aCaselessNegatedClassIsScoredAsAlone) {
    plugintree::scope tree("1 (?i)[^[:^upper:]]\n2 (?i)[^[:^upper:]B-Z]bcd\n3 cheap\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "From: a@b\nSubject: cheap abcd\n\nabcd cheap\n");
    const scanned alone = scanwithstats(m, true);
    EXPECT_TRUE(alone.out.out.ends_with("\n77\n")) << alone.out.out;
    for (const bool form : {false, true}) {
        if (form) {
            const testutil::output made =
                testutil::runprocess({BLOCKLISTCTL, "compile", "--rules", plugintree::rulefile});
            ASSERT_TRUE(testutil::exists(plugintree::rulefile + ".compiled")) << made.err;
        }
        scorer s;
        ASSERT_TRUE(s.ready());
        int answered = 0;
        // The prefilter of three rules is made within a second of the start.
        for (int i = 0; i < 15; ++i) {
            answered += askedof(m, 2).size() > 1;
            expectsame(scanwithstats(m, true), alone, form ? "with the form" : "without");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_GT(answered, 10);
    }
}

// Rules changed under a running scorer are scored alone at once, and held
// again once the scorer has read them; a form replaced is read again.
TEST(scorer, changedRulesAreScoredAloneUntilHeld) {
    plugintree::scope tree("1 cheap\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: cheap deal\n\ncheap cheap deal\n");
    scorer s;
    ASSERT_TRUE(s.ready());
    ASSERT_GT(askedof(m).size(), 1u);
    for (const bool rename : {false, true}) {
        const std::string next = rename ? "3 deal\n" : "2 deal\n";
        if (rename) {
            const std::string temp = plugintree::rulefile + ".new";
            testutil::writefile(temp, next);
            ASSERT_EQ(::rename(temp.c_str(), plugintree::rulefile.c_str()), 0);
        } else {
            testutil::writefile(plugintree::rulefile, next);
        }
        const testutil::output with = plugintree::scan(m);
        // The Subject line counts three times, the body once.
        EXPECT_EQ(with.out, rename ? "12\n" : "8\n");
        EXPECT_TRUE(waitfor([&] { return askedof(m).size() > 1; })) << next;
        EXPECT_EQ(plugintree::scan(m).out, with.out);
    }
    // A compiled form made or replaced beside the rules: read again, and the
    // same answers.
    for (int i = 0; i < 2; ++i) {
        const testutil::output made =
            testutil::runprocess({BLOCKLISTCTL, "compile", "--rules", plugintree::rulefile});
        ASSERT_EQ(made.result, 0) << made.err;
        EXPECT_EQ(plugintree::scan(m).out, "12\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_GT(askedof(m).size(), 1u);
        EXPECT_EQ(plugintree::scan(m).out, "12\n");
    }
    // A same-size edit with its time of modification put back.
    struct stat before {};
    ASSERT_EQ(::stat(plugintree::rulefile.c_str(), &before), 0);
    testutil::writefile(plugintree::rulefile, "3 dead\n");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, plugintree::rulefile.c_str(), times, 0), 0);
    EXPECT_EQ(plugintree::scan(m).out, "0\n");
    EXPECT_TRUE(waitfor([&] { return askedof(m).size() > 1; }));
}

// A scorer that cannot answer leaves the plugin to score alone: killed, or
// gone with its socket.
TEST(scorer, aKilledScorerIsScoredWithout) {
    plugintree::scope tree("1 cheap\n=2 deal\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: Cheap deal\n\ncheap Cheap deal\n");
    const std::string alone = plugintree::scan(m).out;
    scorer s;
    ASSERT_TRUE(s.ready());
    s.stop(SIGKILL);
    ASSERT_TRUE(testutil::exists(socketpath));  // left behind, nobody listening
    EXPECT_EQ(plugintree::scan(m).out, alone);
    scorer again;  // replaces the socket left behind
    ASSERT_TRUE(again.ready());
    EXPECT_GT(askedof(m).size(), 1u);
    EXPECT_EQ(plugintree::scan(m).out, alone);
}

// The plugin's own calls failing (strace -e inject): the connection, the
// request, the answer. And a plugin that may not connect, as the mail user
// where the socket is root's. Each scores alone.
TEST(scorer, thePluginsOwnFailuresAreScoredAlone) {
    plugintree::scope tree("1 cheap\n=2 deal\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: Cheap deal\n\ncheap Cheap deal\n");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(m.c_str(), 0644);
    const testutil::output alone = plugintree::scan(m);
    testutil::runoptions nobody;
    nobody.asnobody = true;
    const testutil::output nobodyalone = plugintree::scan(m, nobody);
    scorer s;
    ASSERT_TRUE(s.ready());
    ASSERT_GT(askedof(m).size(), 1u);
    const testutil::output asnobody = plugintree::scan(m, nobody);
    EXPECT_EQ(asnobody.out, nobodyalone.out);
    EXPECT_EQ(asnobody.result, nobodyalone.result);
    const char* const strace = "/usr/bin/strace";
    if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    for (const char* inject : {"connect:error=ECONNREFUSED", "sendmsg:error=EPIPE",
                               "recvfrom:error=EIO", "poll:error=ENOMEM"}) {
        const testutil::output o = testutil::runprocess(
            {strace, "-qq", "-o", "/dev/null", "-e", std::string("inject=") + inject,
             plugintree::plugin, "-scan", "a", "b", "c", m},
            {.asnobody = false,
             .env = {"LSAN_OPTIONS=detect_leaks=0"},
             .stdinfile = "/dev/null",
             .beforeexec = {}});
        EXPECT_EQ(o.out, alone.out) << inject;
        EXPECT_EQ(o.err, alone.err) << inject;
        EXPECT_EQ(o.result, alone.result) << inject;
    }
}

// What does, run as the user nobody (65534) in a process of its own: its
// status, or -1.
int asoutsider(const std::function<int()>& does) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setgroups(0, nullptr) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        ::_exit(does());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The socket and its directory opened to everyone by hand.
void openwider() {
    ASSERT_EQ(::chmod(TREE_RUNDIR, 0755), 0);
    ASSERT_EQ(::chmod(socketpath.c_str(), 0666), 0);
}

// A socket opened wider by hand still serves only root, the scorer's user
// and its group: another user is refused, and its plugin scores alone.
TEST(scorer, aSocketOpenedWiderServesNoOneElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "asks as another user, which needs root";
    plugintree::scope tree("1 cheap\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: x\n\ncheap\n");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(m.c_str(), 0644);
    scorer s;
    ASSERT_TRUE(s.ready());
    ASSERT_EQ(::chmod(TREE_RUNDIR, 0755), 0);
    ASSERT_EQ(::chmod(socketpath.c_str(), 0666), 0);
    // The answer a process of the user asks for: 0 a refusal, 1 none, 2 a score.
    auto askedas = [&](uid_t user) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (user != 0 &&
                (::setgid(user) != 0 || ::setgroups(0, nullptr) != 0 || ::setuid(user) != 0))
                ::_exit(3);
            const std::string answer = askedof(m);
            ::_exit(answer.empty() ? 1 : answer == "F" ? 0 : 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(askedas(0), 2);
    // An outsider is closed on as it is accepted, before it holds a place.
    EXPECT_EQ(askedas(65534), 1);
    testutil::runoptions nobody;
    nobody.asnobody = true;
    EXPECT_EQ(plugintree::scan(m, nobody).out, "1\n");
}

// A listener at the scorer's socket that does what it is told with each
// connection, for the scope.
class fakescorer {
   public:
    explicit fakescorer(std::function<void(int conn)> each) : each_(std::move(each)) {
        ::unlink(socketpath.c_str());
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socketpath.c_str());
        sock_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(sock_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(sock_.get(), 8) == 0)
            thread_ = std::thread([this] { run(); });
    }
    ~fakescorer() {
        ::shutdown(sock_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::unlink(socketpath.c_str());
    }
    fakescorer(const fakescorer&) = delete;
    fakescorer& operator=(const fakescorer&) = delete;

   private:
    void run() {
        for (;;) {
            const pst::fdholder conn(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) return;
            each_(conn.get());
        }
    }
    std::function<void(int)> each_;
    pst::fdholder sock_;
    std::thread thread_;
};

// The request as the plugin sends it: the protocol, the debug level and
// the two descriptors, which are the files it opened.
struct request {
    std::string bytes;
    std::vector<pst::fdholder> fds;
};

request readrequest(int conn) {
    request r;
    char bytes[64];
    iovec iov{bytes, sizeof bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) return r;
    r.bytes.assign(bytes, static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            r.fds.emplace_back(fd);
        }
    return r;
}

ino_t inodeof(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inodeof(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An answer, made as the scorer makes one.
std::string answerof(const std::function<void(pst::answersink&)>& calls, int score) {
    pst::answersink sink;
    calls(sink);
    return sink.finish(score);
}

// The plugin passes the files it opened and takes the scorer's answer as
// its output: the lines, the score and the statistics.
TEST(scorer, theAnswerIsTheOutput) {
    plugintree::scope tree("1 cheap\n1 (x\n5 held\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: x\n\nnothing here\n");
    testutil::writefile(plugintree::debugmarker, "");
    testutil::writefile(plugintree::statsfile, "");
    request got;
    const std::string answer = answerof(
        [](pst::answersink& s) {
            s.compilefailed("(x", 2);
            s.hit({3, "held", 5, false, 2, 1, 0, 20});
        },
        20);
    fakescorer fake([&](int conn) {
        got = readrequest(conn);
        ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    const testutil::output out = plugintree::scan(m);
    EXPECT_EQ(out.out,
              "#Error: Regexp compile error on (x\n"
              "#Found 2 ocurrence(s) of held, score=20\n"
              "20\n");
    EXPECT_EQ(out.result, 0);
    ASSERT_EQ(got.fds.size(), 2u);
    EXPECT_EQ(got.bytes, std::string("PSS1\2\0\0\0", 8));
    EXPECT_EQ(inodeof(got.fds[0].get()), inodeof(m));
    EXPECT_EQ(inodeof(got.fds[1].get()), inodeof(plugintree::rulefile));
    EXPECT_NE(testutil::readfile(plugintree::statsfile).find(" held\n"), std::string::npos);
}

// Whatever else is at the socket, the plugin scores alone: the same
// output, exit status and statistics.
TEST(scorer, anythingButAWholeAnswerIsScoredAlone) {
    plugintree::scope tree("1 cheap\n=1 deal\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: Cheap deal\n\ncheap Cheap deal\n");
    const std::string whole = answerof([](pst::answersink&) {}, 99);
    // Answers well formed but not what scoring these rules could give.
    auto answering = [](std::string answer) {
        return [answer](int conn) {
            readrequest(conn);
            ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        };
    };
    auto hit = [](pst::rulehit h, int score) {
        return answerof([&](pst::answersink& s) { s.hit(h); }, score);
    };
    // A hit of "cheap" whose pattern's length reads as -1.
    std::string negative = hit({1, "", 1, false, 1, 0, 0, 1}, 1);
    negative.replace(1 + 7 * 4, 4, "\xff\xff\xff\xff");
    const struct {
        const char* what;
        std::function<void(int)> each;
    } rows[] = {
        {"a newline in a pattern",
         answering(hit({1, "cheap\n1 injected-stats-line", 1, false, 1, 0, 0, 1}, 1))},
        {"a negative length", answering(negative)},
        {"a pattern of no rule", answering(hit({1, "pills", 1, false, 1, 0, 0, 1}, 1))},
        {"a rule at another line", answering(hit({2, "cheap", 1, false, 1, 0, 0, 1}, 1))},
        {"a weight not the rule's", answering(hit({1, "cheap", 7, false, 1, 0, 0, 7}, 7))},
        {"capitals of an exact rule", answering(hit({2, "deal", 1, true, 1, 1, 0, 3}, 3))},
        {"a share that does not add up", answering(hit({1, "cheap", 1, false, 2, 0, 0, 5}, 5))},
        {"a score that disagrees with the counts",
         answering(hit({1, "cheap", 1, false, 3, 0, 0, 3}, -99999))},
        {"a compile error of no rule",
         answering(answerof([](pst::answersink& s) { s.compilefailed("(y", 1); }, 0))},
        {"a refusal", [](int conn) { ::send(conn, "F", 1, MSG_NOSIGNAL); }},
        {"closed at once", [](int) {}},
        {"closed after the request", [](int conn) { readrequest(conn); }},
        {"garbage", [](int conn) { ::send(conn, "Hxyzzy\n", 7, MSG_NOSIGNAL); }},
        {"cut short",
         [&](int conn) { ::send(conn, whole.data(), whole.size() - 1, MSG_NOSIGNAL); }},
        {"more after the score",
         [&](int conn) {
             const std::string more = whole + "E";
             ::send(conn, more.data(), more.size(), MSG_NOSIGNAL);
         }},
        {"a stall past the wait",
         [&](int conn) {
             readrequest(conn);
             std::this_thread::sleep_for(std::chrono::milliseconds(2500));
             ::send(conn, whole.data(), whole.size(), MSG_NOSIGNAL);
         }},
    };
    for (const bool debug : {false, true}) {
        const scanned alone = scanwithstats(m, debug);
        ASSERT_EQ(alone.out.out.substr(alone.out.out.size() - 2), "9\n");
        for (const auto& row : rows) {
            fakescorer fake(row.each);
            expectsame(scanwithstats(m, debug), alone, row.what);
        }
        // A socket nobody listens at.
        {
            fakescorer gone([](int) {});
        }
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socketpath.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
        expectsame(scanwithstats(m, debug), alone, "nobody listening");
        ::unlink(socketpath.c_str());
    }
}

// A listener of another user planted at the socket's path, where the
// directory lets it in: the plugin sends it nothing, not even the
// descriptors, and scores alone. Needs root, to be that other user.
TEST(scorer, aListenerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a socket as another user";
    plugintree::scope tree("1 cheap\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: cheap\n\ncheap\n");
    ::chmod(m.c_str(), 0600);
    const std::string rundir = TREE_RUNDIR;
    struct stat before {};
    ASSERT_EQ(::stat(rundir.c_str(), &before), 0);
    const uid_t nobody = 65534;
    for (const mode_t mode : {mode_t{01777}, mode_t{0770}}) {
        const scanned alone = scanwithstats(m, true);
        ASSERT_EQ(::chown(rundir.c_str(), 0, nobody), 0);
        ASSERT_EQ(::chmod(rundir.c_str(), mode), 0);
        ::unlink(socketpath.c_str());
        int ready[2], told[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(told), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // The other user's listener: answers a forged score, and says
            // how many descriptors it was sent.
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
            const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, socketpath.c_str());
            if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(sock, 8) != 0)
                ::_exit(3);
            if (::write(ready[1], "r", 1) != 1) ::_exit(4);
            const std::string forged = answerof([](pst::answersink&) {}, -99999);
            for (;;) {
                const int conn = ::accept(sock, nullptr, nullptr);
                if (conn < 0) ::_exit(0);
                const request r = readrequest(conn);
                const char n = static_cast<char>('0' + r.fds.size());
                if (::write(told[1], &n, 1) != 1) ::_exit(5);
                ::send(conn, forged.data(), forged.size(), MSG_NOSIGNAL);
                ::close(conn);
            }
        }
        ::close(ready[1]);
        ::close(told[1]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the listener did not start";
        const scanned planted = scanwithstats(m, true);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        std::string sent;
        while (::read(told[0], &c, 1) == 1) sent += c;
        ::close(ready[0]);
        ::close(told[0]);
        ::unlink(socketpath.c_str());
        const std::string what = mode == 01777 ? "in a sticky directory" : "in a group's directory";
        expectsame(planted, alone, what);
        EXPECT_EQ(sent.find_first_not_of('0'), std::string::npos) << what << ": sent " << sent;
    }
    ASSERT_EQ(::chown(rundir.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(::chmod(rundir.c_str(), before.st_mode & 07777), 0);
}

// One scorer a socket: a second finds the first listening and refuses to
// start without touching its socket; a scorer whose path is taken from it
// says so and stops; options other than --help and --version are refused.
TEST(scorer, oneScorerASocket) {
    plugintree::scope tree("1 cheap\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: x\n\ncheap\n");
    {
        scorer first;
        ASSERT_TRUE(first.ready());
        const ino_t socket = inodeof(socketpath);
        const testutil::output second = testutil::runprocess({SCORER_EXE});
        EXPECT_EQ(second.result, 1);
        EXPECT_NE(second.err.find("a scorer already listens on"), std::string::npos) << second.err;
        EXPECT_EQ(inodeof(socketpath), socket);
        EXPECT_GT(askedof(m).size(), 1u);
        // Removed under it: noticed within a second or two, and it stops.
        ASSERT_EQ(::unlink(socketpath.c_str()), 0);
        const testutil::output stopped = first.stop(0);
        EXPECT_EQ(stopped.result, 1);
        EXPECT_NE(stopped.err.find("socket-lost socket=" + socketpath + " action=stop"),
                  std::string::npos)
            << stopped.err;
    }
    for (const char* option : {"--help", "--version"}) {
        const testutil::output o = testutil::runprocess({SCORER_EXE, option});
        EXPECT_EQ(o.result, 0) << option;
        EXPECT_NE(o.out.find("postsentinel-scorer"), std::string::npos) << option;
        EXPECT_FALSE(testutil::exists(socketpath)) << option;
    }
    const testutil::output bad = testutil::runprocess({SCORER_EXE, "--frobnicate"});
    EXPECT_EQ(bad.result, 2);
    EXPECT_EQ(bad.err, "postsentinel-scorer: unknown option --frobnicate (see --help)\n");
}

// The prefilter is kept between starts: a start with the same rules takes
// it from the cache at once and answers as alone; a damaged entry is made
// again, never used.
TEST(scorer, itsPrefilterIsKeptBetweenStarts) {
    testgen::generator gen(20261215);
    plugintree::scope tree(gen.rules() + "1 cheap\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: cheap\n\ncheap deal\n");
    const std::string alone = plugintree::scan(m).out;
    const std::string entry = TREE_CACHEDIR "/prefilter";
    ::unlink(entry.c_str());
    const struct {
        const char* what;
        bool damage;
        const char* cache;
    } starts[] = {
        {"first", false, "cache=miss"},
        {"again", false, "cache=hit"},
        {"damaged", true, "cache=miss"},
        {"made again", false, "cache=hit"},
    };
    for (const auto& start : starts) {
        std::string before = testutil::exists(entry) ? testutil::readfile(entry) : "";
        if (start.damage) {
            before[before.size() / 2] = static_cast<char>(before[before.size() / 2] ^ 1);
            testutil::writefile(entry, before);
        }
        scorer s;
        ASSERT_TRUE(s.ready()) << start.what;
        // The entry made on a miss is what the prefilter is ready with.
        EXPECT_TRUE(waitfor([&] {
            return testutil::exists(entry) &&
                   (std::string(start.cache) == "cache=hit" || testutil::readfile(entry) != before);
        })) << start.what;
        EXPECT_TRUE(waitfor([&] { return askedof(m).size() > 1; })) << start.what;
        EXPECT_EQ(plugintree::scan(m).out, alone) << start.what;
        const testutil::output log = s.stop();
        const std::vector<std::string> lines = loglines(log.err);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) {
                                    return fits(l, std::string("prefilter-ready count=# ms=# "
                                                               "cpu-ms=# ") +
                                                       start.cache);
                                }),
                  1)
            << start.what << "\n"
            << log.err;
    }
}

// An outsider holding a thousand connections open holds nothing: each is
// closed as it is accepted, and plugins are served beside it.
TEST(scorer, anOutsidersStalledConnectionsHoldNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "connects as another user, which needs root";
    plugintree::scope tree("1 cheap\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: x\n\ncheap\n");
    scorer s;
    ASSERT_TRUE(s.ready());
    openwider();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const rlimit files{2048, 2048};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setgid(65534) != 0 ||
            ::setgroups(0, nullptr) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        std::vector<pst::fdholder> held;
        for (int i = 0; i < 1000; ++i) {
            pst::fdholder c = connected();
            if (c) held.push_back(std::move(c));
        }
        const char n = held.size() == 1000 ? 'y' : 'n';
        if (::write(ready[1], &n, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char connectedall = 0;
    ASSERT_EQ(::read(ready[0], &connectedall, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(connectedall, 'y');
    for (int i = 0; i < 20; ++i) EXPECT_GT(askedof(m).size(), 1u) << i;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

// Big messages never take the last worker, and a job whose plugin has gone
// is dropped: between rules where it runs, before it starts where it waits.
TEST(scorer, bigMessagesLeaveRoomAndGoneClientsAreDropped) {
    // Rules that each take some 25 ms on a big message, even with every
    // shortcut: their strings are everywhere, their search fails at every
    // word, and they match at its end.
    std::string rules;
    for (int i = 0; i < 120; ++i) rules += "1 \\w{1," + std::to_string(20 + i) + "}zq\\d+yy\\b\n";
    plugintree::scope tree(rules);
    testutil::tempdir dir;
    std::string words;
    for (int i = 0; words.size() < (size_t{3} << 19); ++i) {
        words += "wo" + std::to_string(i % 977) + "zq" + std::to_string(i % 89);
        words += i % 13 == 0 ? "\n" : " ";
    }
    const std::string big = dir.file("big", "Subject: big\n\n" + words + " endzq1yy\n");
    const std::string small = dir.file("small", "Subject: x\n\nazq1 bzq2\n");
    scorer s;
    ASSERT_TRUE(s.ready());
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    const pst::fdholder r(::open(plugintree::rulefile.c_str(), O_RDONLY | O_CLOEXEC));
    const pst::fdholder b(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
    // Twice as many big requests as workers, their answers never read.
    std::vector<pst::fdholder> asking;
    for (unsigned i = 0; i < 2 * workers; ++i) {
        pst::fdholder c = pst::connectscorer(socketpath.c_str());
        ASSERT_TRUE(c);
        std::string none;
        pst::askscorer(c.get(), b.get(), r.get(), 0, 1, none);
        asking.push_back(std::move(c));
    }
    // Small ones are answered beside them.
    for (int i = 0; i < 5; ++i) EXPECT_GT(askedof(small).size(), 1u) << i;
    asking.clear();
    const testutil::output out = s.stop();
    // Gone before any big one could finish: each dropped.
    EXPECT_EQ(logvalue(out.err, "stop", "dropped"), static_cast<long>(2 * workers)) << out.err;
    EXPECT_EQ(logvalue(out.err, "stop", "answered"), 5) << out.err;
}

// The scorer's log: one line an event, each of a form a log watcher can
// match, the refused ones at most one every ten seconds.
TEST(scorer, itsLogLinesCanBeMatched) {
    plugintree::scope tree("1 cheap\n=2 deal\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: x\n\ncheap\n");
    scorer s;
    ASSERT_TRUE(s.ready());
    const bool root = ::geteuid() == 0;
    if (root) {
        openwider();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(asoutsider([] { return askedof("/dev/null").empty() ? 0 : 1; }), 0);
    }
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
    settle();
    // Replaced whole, so that no half-written file is read.
    testutil::writefile(plugintree::rulefile + ".new", "1 cheaper\n");
    ASSERT_EQ(::rename((plugintree::rulefile + ".new").c_str(), plugintree::rulefile.c_str()), 0);
    settle();
    ASSERT_EQ(::unlink(plugintree::rulefile.c_str()), 0);
    settle();
    ASSERT_EQ(::mkdir(plugintree::rulefile.c_str(), 0755), 0);
    settle();
    const testutil::output out = s.stop();
    ::rmdir(plugintree::rulefile.c_str());
    EXPECT_EQ(out.result, 0);
    const std::string file = "file=" + plugintree::rulefile;
    const struct {
        std::string line;
        int count;
    } expected[] = {
        {"start version=* socket=" + socketpath + " passed=no workers=# pid=#", 1},
        {"rules-read count=2 ms=# " + file, 1},
        {"rules-read count=1 ms=# " + file, 1},
        {"prefilter-ready count=1|2 ms=# cpu-ms=# cache=hit|miss", 2},
        {"reload " + file, 3},
        {"rules-missing " + file, 1},
        {"rules-unreadable " + file + " error=not a regular file", 1},
        {"refused uid=65534 pid=# since-last=0", root ? 1 : 0},
        {"stop signal=TERM answered=# dropped=0", 1},
    };
    const std::vector<std::string> lines = loglines(out.err);
    int matched = 0;
    for (const auto& e : expected) {
        const auto n = std::count_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return fits(l, e.line); });
        EXPECT_EQ(n, e.count) << e.line << "\n" << out.err;
        matched += static_cast<int>(n);
    }
    EXPECT_EQ(matched, static_cast<int>(lines.size())) << out.err;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("postsentinel-scorer: start ", 0), 0u);
    EXPECT_EQ(lines.back().rfind("postsentinel-scorer: stop ", 0), 0u);
}

// Started by the service manager on the first connection, with the socket
// it made and holds: that socket serves, and is left to the manager. A
// descriptor passed that is no listening socket is refused.
TEST(scorer, aSocketPassedByTheServiceManagerServes) {
    const char* const activate = "/usr/bin/systemd-socket-activate";
    if (::access(activate, X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate is not installed";
    plugintree::scope tree("1 cheap\n=2 deal\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: Cheap deal\n\ncheap Cheap deal\n");
    const testutil::output alone = plugintree::scan(m);
    testutil::child manager = testutil::startprocess({activate, "-l", socketpath, SCORER_EXE});
    ASSERT_TRUE(waitfor([] { return testutil::exists(socketpath); }));
    // The first plugin starts it, and scores alone or is answered.
    EXPECT_EQ(plugintree::scan(m).out, alone.out);
    EXPECT_TRUE(waitfor([&] { return askedof(m).size() > 1; }));
    EXPECT_EQ(plugintree::scan(m).out, alone.out);
    ::kill(manager.pid, SIGTERM);
    const testutil::output out = testutil::waitprocess(manager);
    EXPECT_EQ(out.result, 0) << out.err;
    EXPECT_NE(out.err.find("postsentinel-scorer: start version="), std::string::npos);
    EXPECT_NE(out.err.find(" passed=yes "), std::string::npos) << out.err;
    EXPECT_TRUE(testutil::exists(socketpath));
    ::unlink(socketpath.c_str());
    for (const char* passed : {"LISTEN_FDS=1 exec %s 3</dev/null", "LISTEN_FDS=2 exec %s"}) {
        char command[4096];
        std::snprintf(command, sizeof command, passed, SCORER_EXE);
        const testutil::output refused =
            testutil::runprocess({"/bin/sh", "-c", std::string("LISTEN_PID=$$ ") + command});
        EXPECT_EQ(refused.result, 1) << passed;
        EXPECT_EQ(refused.err,
                  "postsentinel-scorer: the socket passed is not one listening Unix stream "
                  "socket\n")
            << passed;
    }
}

// Clients that stall, send garbage or pass what is not a regular file get
// nothing from the scorer, which goes on answering the others.
TEST(scorer, hostileClientsCannotStopIt) {
    plugintree::scope tree("1 cheap\n");
    testutil::tempdir dir;
    const std::string m = dir.file("m", "Subject: x\n\ncheap\n");
    scorer s;
    ASSERT_TRUE(s.ready());
    std::vector<pst::fdholder> stalled;
    for (int i = 0; i < 8; ++i) stalled.push_back(connected());  // never ask
    {
        const pst::fdholder c = connected();
        ::send(c.get(), "garbage and more garbage", 24, MSG_NOSIGNAL);
    }
    // A FIFO passed as the message: the scorer must not wait on it.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pst::fdholder f(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    const pst::fdholder r(::open(plugintree::rulefile.c_str(), O_RDONLY | O_CLOEXEC));
    std::string answer;
    ASSERT_TRUE(pst::askscorer(connected().get(), f.get(), r.get(), 0, 5000, answer));
    EXPECT_EQ(answer, "F");
    // A message larger than the scorer takes: left to the plugin at once.
    const std::string huge = dir.path() + "/huge";
    testutil::writefile(huge, "Subject: x\n\ncheap\n");
    ASSERT_EQ(::truncate(huge.c_str(), (off_t{64} << 20) + 1), 0);
    const pst::fdholder h(::open(huge.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(pst::askscorer(connected().get(), h.get(), r.get(), 0, 5000, answer));
    EXPECT_EQ(answer, "F");
    // A request longer than the plugin's is read whole and refused: the
    // refusal comes, not a reset.
    {
        const pst::fdholder c = connected();
        char bytes[pst::scorerrequestsize + 5] = {};
        std::memcpy(bytes, pst::scorerprotocol, sizeof pst::scorerprotocol);
        std::memcpy(bytes + pst::scorerrequestsize, "extra", 5);
        iovec iov{bytes, sizeof bytes};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr msg = pst::socketmessage(iov, control, sizeof control);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(2 * sizeof(int));
        const int fds[2] = {f.get(), r.get()};
        std::memcpy(CMSG_DATA(cm), fds, sizeof fds);
        ASSERT_EQ(::sendmsg(c.get(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bytes));
        char got[8] = {};
        EXPECT_EQ(::recv(c.get(), got, sizeof got, 0), 1);
        EXPECT_EQ(got[0], 'F');
    }
    // Debug levels the plugin never sends are refused too.
    const pst::fdholder mf(::open(m.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(pst::askscorer(connected().get(), mf.get(), r.get(), 7, 5000, answer));
    EXPECT_EQ(answer, "F");
    EXPECT_EQ(plugintree::scan(m).out, "1\n");
    EXPECT_GT(askedof(m).size(), 1u);
    stalled.clear();
    EXPECT_EQ(s.stop().result, 0);
}

// A burst of a thousand plugins at once: every output is the one its
// message gives alone, and the scorer, whose queue is bounded by the wait it
// implies, answers nearly all of them.
TEST(scorer, aBurstIsAbsorbed) {
    testgen::generator gen(20261214);
    // Rules of the kind people write, each message costing a millisecond or
    // two, weights 0 included.
    plugintree::scope tree(
        "10 cheap\n=5 pills\n8 \\bfree\\s+money\\b\n6 viagra|v1agra\n4 [0-9]+% off\n"
        "0 click here\n-5 \\bunsubscribe\\b\n2 (?i)\\b\\w+ment\\b\n");
    testutil::tempdir dir;
    // Two pipes a plugin.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    const int plugins = static_cast<int>(std::min<rlim_t>(1000, (files.rlim_cur - 64) / 2));
    constexpr int distinct = 20;
    std::vector<std::string> messages, alone;
    for (int i = 0; i < distinct; ++i) {
        messages.push_back(dir.file(std::to_string(i), gen.message()));
        alone.push_back(plugintree::scan(messages.back()).out);
    }
    scorer s;
    ASSERT_TRUE(s.ready());
    std::vector<testutil::child> children;
    for (int i = 0; i < plugins; ++i)
        children.push_back(testutil::startprocess(
            plugintree::command({"-scan", "a", "b", "c", messages[i % distinct]})));
    for (int i = 0; i < plugins; ++i) {
        const testutil::output out = testutil::waitprocess(children[i]);
        EXPECT_EQ(out.out, alone[i % distinct]) << i;
        EXPECT_EQ(out.result, 0) << i;
    }
    const testutil::output log = s.stop();
    const long answered = logvalue(log.err, "stop", "answered");
#if defined(__SANITIZE_ADDRESS__)
    const int least = plugins / 2;  // each plugin many times dearer
#else
    const int least = plugins * 9 / 10;
#endif
    EXPECT_GE(answered, least) << log.err;
}

}  // namespace
