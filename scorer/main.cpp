// The resident scorer: the rule file and its compiled form read and
// prepared once, and every message a plugin passes on the socket scored as
// the plugin would score it alone. It runs in the foreground, answers
// --help and --version and refuses any other option, and stops on SIGTERM
// or SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "holders.h"
#include "paths.h"
#include "residentscorer.h"
#include "sink.h"

namespace {

using clock = std::chrono::steady_clock;
using pst::fdholder;
using pst::heldrules;

// How long a client may take to ask, and to take its answer.
constexpr int clientwait = 2000;
// Messages above this size are big: they may take every worker but one,
// and no more of them at once than bigbytes together (one always may run).
constexpr uint64_t bigmessage = uint64_t{1} << 20;
constexpr uint64_t bigbytes = uint64_t{128} << 20;

long long millisecondsince(clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began).count();
}

long long threadcpums() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One line an event, on standard error (the journal under systemd), each
// "postsentinel-scorer: EVENT key=value ...", the free text of an error
// last, so that a log watcher can match them.
class eventlog {
   public:
    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[1024];
        int n = std::snprintf(text, sizeof text, "postsentinel-scorer: ");
        va_list args;
        va_start(args, format);
        const int more =
            std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n) - 1, format, args);
        va_end(args);
        if (more < 0) return;
        n = std::min(n + more, static_cast<int>(sizeof text) - 2);
        text[n++] = '\n';
        // One write a line: the workers' and the builder's lines never mix.
        const ssize_t written = ::write(STDERR_FILENO, text, static_cast<size_t>(n));
        (void)written;
    }
    // A client refused for who it is: at most one line every ten seconds,
    // which counts those refused since the last without a line.
    void refused(int conn) {
        ++untold_;
        const clock::time_point now = clock::now();
        if (told_ && now - lasttold_ < std::chrono::seconds(10)) return;
        ucred cred{};
        socklen_t length = sizeof cred;
        ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &length);
        line("refused uid=%u pid=%d since-last=%llu", cred.uid, cred.pid, untold_ - 1);
        told_ = true;
        lasttold_ = now;
        untold_ = 0;
    }

   private:
    bool told_ = false;
    clock::time_point lasttold_{};
    unsigned long long untold_ = 0;
};

// The rules now held, swapped whole when the files change: a request in
// progress keeps the set it began with.
class holder {
   public:
    std::shared_ptr<const heldrules> get() {
        const std::lock_guard<std::mutex> hold(m_);
        return held_;
    }
    void set(std::shared_ptr<const heldrules> h) {
        const std::lock_guard<std::mutex> hold(m_);
        held_ = std::move(h);
    }

   private:
    std::mutex m_;
    std::shared_ptr<const heldrules> held_;
};

// A connection whose request was taken, waiting for a worker: its message's
// size when taken, and when its plugin stops waiting and scores alone.
struct job {
    fdholder conn;
    pst::scorerrequest request;
    uint64_t size = 0;
    clock::time_point deadline{};
};

// Whether the job's plugin is gone, or has stopped waiting.
bool abandoned(const job& j) {
    if (clock::now() >= j.deadline) return true;
    pollfd p{j.conn.get(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Workers about as many as the cores, and a bounded queue of connections
// each for small and big messages: one that finds its queue full, or the
// wait it implies too long, is closed at once, and its plugin scores alone.
// A request that finds no small one waiting is always queued. Small messages go
// first, and big ones never take the last worker, so that a few giant messages cannot hold
// everyone's mail; jobs whose plugins have gone are dropped, unanswered.
class workers {
   public:
    workers(size_t count, size_t most, holder& rules) : count_(count), most_(most), rules_(rules) {
        for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    }
    ~workers() { stop(); }
    workers(const workers&) = delete;
    workers& operator=(const workers&) = delete;

    // A job is closed unqueued (its plugin scores alone at once) where its
    // queue is full, or, for a small one, where the wait the queue implies
    // is not well inside its plugin's.
    void push(job j) {
        const std::lock_guard<std::mutex> hold(m_);
        const bool big = j.size > bigmessage;
        std::deque<job>& queue = big ? big_ : small_;
        if (queue.size() >= most_) return;  // closed as it goes out of scope
        if (!big && !small_.empty() && clock::now() + 2 * apart_ * (small_.size() + 1) > j.deadline)
            return;
        queue.push_back(std::move(j));
        ready_.notify_all();
    }
    // The queued connections are still answered.
    void stop() {
        {
            const std::lock_guard<std::mutex> hold(m_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    size_t count() const { return count_; }
    unsigned long long answered() const { return answered_; }
    unsigned long long dropped() const { return dropped_; }

   private:
    bool bigmaystart() const {
        return !big_.empty() && bigrunning_ + 1 < count_ &&
               (bigrunning_ == 0 || bigbytesrunning_ + big_.front().size <= bigbytes);
    }

    void run() {
        for (;;) {
            job j;
            bool big = false;
            {
                std::unique_lock<std::mutex> hold(m_);
                ready_.wait(hold, [this] {
                    return !small_.empty() || bigmaystart() ||
                           (stopping_ && big_.empty() && bigrunning_ == 0);
                });
                std::deque<job>& queue = !small_.empty() ? small_ : big_;
                if (queue.empty()) return;
                big = &queue == &big_;
                j = std::move(queue.front());
                queue.pop_front();
                if (big) {
                    ++bigrunning_;
                    bigbytesrunning_ += j.size;
                }
            }
            const clock::time_point began = clock::now();
            if (abandoned(j)) {
                ++dropped_;
            } else {
                const std::shared_ptr<const heldrules> held = rules_.get();
                if (pst::answerrequest(j.conn.get(), j.request, held.get(), clientwait, j.deadline))
                    ++answered_;
                else
                    ++dropped_;
            }
            const std::lock_guard<std::mutex> hold(m_);
            if (big) {
                --bigrunning_;
                bigbytesrunning_ -= j.size;
                ready_.notify_all();
            } else {
                // While others wait, the time between answers says how fast
                // the queue goes, whatever else runs on the machine; when
                // none did, a job's own time shared among the workers.
                const clock::time_point now = clock::now();
                const clock::duration gap =
                    backlog_ ? now - lastdone_ : (now - began) / static_cast<long>(count_);
                apart_ = (7 * apart_ + gap) / 8;
                lastdone_ = now;
                backlog_ = !small_.empty();
            }
        }
    }

    size_t count_, most_;
    holder& rules_;
    std::mutex m_;
    std::condition_variable ready_;
    std::deque<job> small_, big_;
    size_t bigrunning_ = 0;
    // The time between two small jobs' ends while others wait, smoothed
    // over the last few.
    clock::duration apart_ = std::chrono::milliseconds(2);
    clock::time_point lastdone_{};
    bool backlog_ = false;  // others waited when the last small job ended
    uint64_t bigbytesrunning_ = 0;
    bool stopping_ = false;
    std::atomic<unsigned long long> answered_{0}, dropped_{0};
    std::vector<std::thread> threads_;
};

// The rules at their paths, or none where they cannot be read.
std::shared_ptr<const heldrules> readrules(bool wholelanguage,
                                           const pst::prefiltercache& cache) try {
    return pst::holdrules(POSTSENTINEL_RULEFILE, POSTSENTINEL_COMPILEDFORM, wholelanguage, cache);
} catch (const pst::memoryexhausted&) {
    return nullptr;
} catch (const std::bad_alloc&) {
    return nullptr;
}

// What the log says of the cache once the prefilter is ready.
const char* cacheword(const heldrules& held, const pst::prefiltercache& cache) {
    return held.cached ? "hit" : cache.dir ? "miss" : "off";
}

// The rules read for the files as they are now, and the news in the log:
// with their prefilter where the cache holds it.
std::shared_ptr<const heldrules> readrules(eventlog& log, const pst::prefiltercache& cache) {
    const clock::time_point began = clock::now();
    const long long cpu = threadcpums();
    std::shared_ptr<const heldrules> held = readrules(false, cache);
    if (held) {
        log.line("rules-read count=%zu ms=%lld file=%s", held->rules->rules().size(),
                 millisecondsince(began), POSTSENTINEL_RULEFILE);
        if (held->whole)
            log.line("prefilter-ready count=%zu ms=%lld cpu-ms=%lld cache=%s",
                     held->rules->rules().size(), millisecondsince(began), threadcpums() - cpu,
                     cacheword(*held, cache));
        return held;
    }
    struct stat st {};
    if (::stat(POSTSENTINEL_RULEFILE, &st) != 0) {
        if (errno == ENOENT)
            log.line("rules-missing file=%s", POSTSENTINEL_RULEFILE);
        else
            log.line("rules-unreadable file=%s error=%s", POSTSENTINEL_RULEFILE,
                     std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        log.line("rules-unreadable file=%s error=not a regular file", POSTSENTINEL_RULEFILE);
    } else {
        const fdholder fd(pst::openforreading(POSTSENTINEL_RULEFILE));
        log.line("rules-unreadable file=%s error=%s", POSTSENTINEL_RULEFILE,
                 fd ? "read failed or memory ran out" : std::strerror(errno));
    }
    return nullptr;
}

// The files the held rules were read from, or would have been: they are
// read again when either changes.
struct seenfiles {
    pst::fileidentity file, form;
    bool operator==(const seenfiles& o) const { return file == o.file && form == o.form; }
};

seenfiles filesnow() {
    return {pst::identityof(POSTSENTINEL_RULEFILE), pst::identityof(POSTSENTINEL_COMPILEDFORM)};
}

// The rules with every pattern's whole language in a prefilter take seconds
// to make: they are made here, beside, while the rules without it serve.
class builder {
   public:
    struct made {
        std::shared_ptr<const heldrules> held;
        long long ms = 0, cpums = 0;
    };

    explicit builder(const pst::prefiltercache& cache)
        : cache_(cache), thread_([this] { run(); }) {}
    ~builder() {
        {
            const std::lock_guard<std::mutex> hold(m_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    builder(const builder&) = delete;
    builder& operator=(const builder&) = delete;

    // Makes them again for the files as they are now.
    void request() {
        const std::lock_guard<std::mutex> hold(m_);
        ++wanted_;
        wake_.notify_all();
    }
    // The latest made, once; its held null while none is new.
    made take() {
        const std::lock_guard<std::mutex> hold(m_);
        return std::exchange(made_, made{});
    }
    bool busy() {
        const std::lock_guard<std::mutex> hold(m_);
        return building_;
    }

   private:
    void run() {
        std::unique_lock<std::mutex> hold(m_);
        for (;;) {
            wake_.wait(hold, [this] { return stopping_ || wanted_ != done_; });
            if (stopping_) return;
            const uint64_t now = wanted_;
            building_ = true;
            hold.unlock();
            const clock::time_point began = clock::now();
            const long long cpu = threadcpums();
            made m{readrules(true, cache_), 0, 0};
            m.ms = millisecondsince(began);
            m.cpums = threadcpums() - cpu;
            hold.lock();
            building_ = false;
            done_ = now;
            if (m.held) made_ = std::move(m);
        }
    }

    const pst::prefiltercache& cache_;
    std::mutex m_;
    std::condition_variable wake_;
    uint64_t wanted_ = 0, done_ = 0;
    bool stopping_ = false, building_ = false;
    made made_;
    std::thread thread_;
};

// What the socket's path names: a scorer removes the path only while it
// names its own socket, and stops when it no longer does.
struct socketname {
    dev_t dev = 0;
    ino_t ino = 0;
};

bool namesownsocket(const char* path, const socketname& own) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == own.dev &&
           st.st_ino == own.ino;
}

// Whether a process listens at the socket at path: it accepts, or its
// queue is full.
bool listening(const sockaddr_un& addr) {
    const fdholder probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
           errno == EAGAIN;
}

// The socket at path, open to its owner and group (0660), and what names
// it. A socket left by a scorer that was killed is replaced; one where a
// scorer listens is not (EADDRINUSE), nor anything else at the path.
fdholder listenat(const char* path, int backlog, socketname& own) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    struct stat st {};
    if (std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return fdholder();
    }
    std::strcpy(addr.sun_path, path);
    if (::lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return fdholder();
        }
        if (listening(addr)) {
            errno = EADDRINUSE;
            return fdholder();
        }
        ::unlink(path);
    }
    fdholder sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return sock;
    // Never open to others, not even between bind and chmod.
    const mode_t old = ::umask(0117);
    const int bound = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::lstat(path, &st) != 0 || ::chmod(path, 0660) != 0 ||
        ::listen(sock.get(), backlog) != 0)
        return fdholder();
    own = {st.st_dev, st.st_ino};
    return sock;
}

// The listening socket the service manager passed (socket activation: the
// manager listens, and starts the scorer on the first connection), with
// what names it; an empty holder where none was passed. The variables are
// cleared, so that nothing started later takes them for its own.
fdholder passedsocket(socketname& own, std::string& path) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    const bool ours = pid && count && std::strtol(pid, nullptr, 10) == ::getpid();
    const bool one = ours && std::strcmp(count, "1") == 0;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Passed more than one, or none: refused, as one that is not a socket.
    errno = ours ? EINVAL : 0;
    if (!one) return fdholder();
    fdholder sock(3);  // the first descriptor the protocol passes
    errno = EINVAL;
    int listening = 0, type = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
        return fdholder();
    length = sizeof type;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return fdholder();
    sockaddr_un addr{};
    length = sizeof addr;
    struct stat st {};
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        addr.sun_family != AF_UNIX || addr.sun_path[0] == '\0' || ::lstat(addr.sun_path, &st) != 0)
        return fdholder();
    const int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(sock.get(), F_SETFD, FD_CLOEXEC) != 0)
        return fdholder();
    path.assign(addr.sun_path, ::strnlen(addr.sun_path, sizeof addr.sun_path));
    own = {st.st_dev, st.st_ino};
    return sock;
}

fdholder signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before any thread starts, so that every thread has them blocked.
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return fdholder();
    return fdholder(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

// Connections accepted whose requests have not come yet, each until its
// deadline: read here, without a worker, so that clients that connect and
// stall hold no worker.
class waiting {
   public:
    waiting(eventlog& log, size_t most) : most_(most), log_(log) {}

    // False when the descriptors ran out: the connections left in the
    // listening queue wait until some are closed.
    bool acceptall(int sock) {
        for (;;) {
            fdholder conn(::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            // None waiting, or a client gone before its turn.
            if (!conn) return errno != EMFILE && errno != ENFILE;
            if (conns_.size() >= most_) continue;  // closed: the plugin scores alone
            // An outsider is refused before it holds a place.
            if (!pst::allowedpeer(conn.get())) {
                log_.refused(conn.get());
                continue;
            }
            const clock::time_point now = clock::now();
            conns_.push_back({std::move(conn), now + std::chrono::milliseconds(clientwait),
                              now + std::chrono::milliseconds(POSTSENTINEL_SCORER_WAIT_MS)});
        }
    }
    // Each connection's poll entry, after the two of the loop.
    void entries(std::vector<pollfd>& p) const {
        for (const entry& e : conns_) p.push_back({e.conn.get(), POLLIN, 0});
    }
    // The requests that came to workers; those past their deadline closed.
    void dispatch(const std::vector<pollfd>& p, size_t first, workers& pool) {
        const clock::time_point now = clock::now();
        std::vector<entry> left;
        for (size_t i = 0; i < conns_.size(); ++i) {
            entry& e = conns_[i];
            const short got = first + i < p.size() ? p[first + i].revents : 0;
            if (got == 0) {
                if (now < e.asked) left.push_back(std::move(e));
                continue;
            }
            job j{std::move(e.conn), {}, 0, e.answered};
            struct stat st {};
            // Taken first even from a peer refused: a request left unread
            // would make the refusal a reset. A message too big for the
            // scorer is refused at once: its plugin scores it alone now.
            if (pst::takerequest(j.conn.get(), j.request) && pst::allowedpeer(j.conn.get()) &&
                ::fstat(j.request.message.get(), &st) == 0 &&
                static_cast<uint64_t>(st.st_size) <= pst::largestmessage) {
                j.size = static_cast<uint64_t>(st.st_size);
                pool.push(std::move(j));
            } else {
                pst::refuse(j.conn.get());
            }
        }
        conns_ = std::move(left);
    }
    void clear() { conns_.clear(); }

   private:
    // asked: by when the request must come; answered: when the plugin
    // stops waiting for its answer.
    struct entry {
        fdholder conn;
        clock::time_point asked, answered;
    };
    std::vector<entry> conns_;
    size_t most_;
    eventlog& log_;
};

// How many descriptors the process may hold: raised to the hard limit,
// which the service manager sets far above the soft one.
size_t descriptorlimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 16);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? size_t{1} << 16 : static_cast<size_t>(limit.rlim_cur);
}

// Where the scorer listens: its own socket, or one the service manager
// made and passed, which stays the manager's.
struct listener {
    const char* path;
    socketname own;
    bool passed;
};

// The rules held, read again when their files change, with the prefilter
// of their whole languages taken from the cache or made beside.
class rulekeeper {
   public:
    rulekeeper(holder& rules, builder& whole, const pst::prefiltercache& cache, eventlog& log)
        : rules_(rules), whole_(whole), cache_(cache), log_(log) {
        reread();
    }

    // A changed rule file or form is read again; until then the old set
    // serves the plugins that opened the old file, and others score alone.
    void check() {
        if (filesnow() == seen_) return;
        log_.line("reload file=%s", POSTSENTINEL_RULEFILE);
        reread();
    }

    // The same files with the whole languages take over from those
    // without; made from files since changed, they are dropped.
    void takemade() {
        builder::made made = whole_.take();
        if (!made.held) return;
        const std::shared_ptr<const heldrules> held = rules_.get();
        if (!held || held->whole || !(made.held->file == held->file) ||
            !(made.held->form == held->form))
            return;
        log_.line("prefilter-ready count=%zu ms=%lld cpu-ms=%lld cache=%s",
                  made.held->rules->rules().size(), made.ms, made.cpums,
                  cacheword(*made.held, cache_));
        rules_.set(std::move(made.held));
    }

   private:
    void reread() {
        seen_ = filesnow();
        const std::shared_ptr<const heldrules> held = readrules(log_, cache_);
        rules_.set(held);
        if (!held) return;
        seen_ = {held->file, held->form};
        if (!held->whole) whole_.request();
    }

    holder& rules_;
    builder& whole_;
    const pst::prefiltercache& cache_;
    eventlog& log_;
    seenfiles seen_;
};

// Until a stop signal; its own socket is gone first, so that plugins score
// alone at once rather than queue, and the requests taken are answered.
// A path that no longer names its own socket (removed, or another's) ends
// it with status 1, within a second: the service manager starts it again.
// A passed socket is the manager's to make again: that is only said.
int serve(const listener& at, int sock, int stop, holder& rules, builder& whole,
          const pst::prefiltercache& cache, eventlog& log) {
    const char* path = at.path;
    const size_t count = std::max(2u, std::thread::hardware_concurrency());
    // A queued request holds three descriptors, and is dropped unanswered
    // once its plugin stops waiting: so the queues are bounded by the wait
    // they imply, and by the descriptors, beside the connections waiting.
    const size_t limit = descriptorlimit();
    const size_t room = std::max<size_t>((limit - std::min<size_t>(limit, 64)) / 8, 8);
    workers pool(count, room, rules);
    waiting conns(log, std::max<size_t>(room, 256));
    log.line("start version=%s socket=%s passed=%s workers=%zu pid=%d", POSTSENTINEL_VERSION, path,
             at.passed ? "yes" : "no", count, static_cast<int>(::getpid()));
    rulekeeper keeper(rules, whole, cache, log);
    bool lost = false;
    auto checked = clock::now();
    clock::time_point resting{};  // not accepting until then: no descriptors left
    std::vector<pollfd> p;
    for (;;) {
        p.assign({{sock, clock::now() < resting ? short{0} : short{POLLIN}, 0}, {stop, POLLIN, 0}});
        conns.entries(p);
        const int ready = ::poll(p.data(), p.size(), 200);
        if ((ready < 0 && errno != EINTR) || (p[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            const ssize_t n = ::read(stop, &info, sizeof info);
            if (!at.passed && namesownsocket(path, at.own)) ::unlink(path);
            pool.stop();
            log.line("stop signal=%s answered=%llu dropped=%llu",
                     n == sizeof info ? sigabbrev_np(static_cast<int>(info.ssi_signo)) : "none",
                     pool.answered(), pool.dropped());
            return ready < 0 ? 1 : 0;
        }
        try {
            conns.dispatch(p, 2, pool);
            if ((p[0].revents & POLLIN) != 0 && !conns.acceptall(sock))
                resting = clock::now() + std::chrono::milliseconds(100);
        } catch (const std::bad_alloc&) {
            // Without memory the connections waiting are dropped, and their
            // plugins score alone.
            conns.clear();
        }
        if (clock::now() - checked >= std::chrono::seconds(1)) {
            checked = clock::now();
            if (!lost && !namesownsocket(path, at.own)) {
                log.line("socket-lost socket=%s action=%s", path, at.passed ? "none" : "stop");
                if (!at.passed) return 1;
                lost = true;
            }
            keeper.check();
        }
        keeper.takemade();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (std::strcmp(argv[1], "--help") == 0) {
            std::printf(
                "usage: postsentinel-scorer [--help | --version]\n"
                "Holds the rules of %s prepared and scores the messages the plugin\n"
                "passes on %s, until SIGTERM or SIGINT.\n",
                POSTSENTINEL_RULEFILE, POSTSENTINEL_SCORERSOCKET);
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("postsentinel-scorer %s\n", POSTSENTINEL_VERSION);
            return 0;
        }
        std::fprintf(stderr, "postsentinel-scorer: unknown option %s (see --help)\n", argv[1]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const fdholder stop = signals();
    if (!stop) {
        std::perror("postsentinel-scorer: signals");
        return 1;
    }
    eventlog log;
    holder rules;
    socketname own;
    std::string passedpath;
    errno = 0;
    fdholder sock = passedsocket(own, passedpath);
    if (!sock && errno != 0) {
        std::fprintf(stderr,
                     "postsentinel-scorer: the socket passed is not one listening Unix stream "
                     "socket\n");
        return 1;
    }
    const bool passed = static_cast<bool>(sock);
    const char* path = passed ? passedpath.c_str() : POSTSENTINEL_SCORERSOCKET;
    if (!passed) sock = listenat(path, SOMAXCONN, own);
    if (!sock && errno == EADDRINUSE) {
        std::fprintf(stderr, "postsentinel-scorer: a scorer already listens on %s\n", path);
        return 1;
    }
    if (!sock) {
        std::fprintf(stderr, "postsentinel-scorer: cannot listen on %s: %s\n", path,
                     std::strerror(errno));
        return 1;
    }
    // Under systemd, the unit's CacheDirectory= (the first where it names
    // several); run alone, the build's.
    const char* cachedirs = std::getenv("CACHE_DIRECTORY");
    const std::string cachedir = cachedirs && *cachedirs
                                     ? std::string(cachedirs, std::strcspn(cachedirs, ":"))
                                     : POSTSENTINEL_CACHEDIR;
    const pst::prefiltercache cache{cachedir.c_str(), pst::prefiltercachekey(POSTSENTINEL_VERSION)};
    auto whole = std::make_unique<builder>(cache);
    const int status =
        serve({path, own, passed}, sock.get(), stop.get(), rules, *whole, cache, log);
    // A prefilter being made cannot be stopped: the process ends without
    // waiting for it, its socket gone and every request taken answered.
    if (whole->busy()) std::_Exit(status);
    return status;
}
