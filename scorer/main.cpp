// The resident scorer: the rule file and its compiled form read and
// prepared once, and every message a plugin passes on the socket scored as
// the plugin would score it alone. It runs in the foreground, answers
// --help and --version and refuses any other option, and stops on SIGTERM
// or SIGINT.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "holders.h"
#include "paths.h"
#include "residentscorer.h"
#include "sink.h"

namespace {

using pst::fdholder;
using pst::heldrules;

// How long a client may take to ask, and to take its answer.
constexpr int clientwait = 2000;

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

// A connection whose request was taken, waiting for a worker.
struct job {
    fdholder conn;
    pst::scorerrequest request;
};

// Workers about as many as the cores, and a bounded queue of connections:
// one that finds it full is closed at once, and its plugin scores alone.
class workers {
   public:
    workers(size_t count, size_t most, holder& rules) : most_(most), rules_(rules) {
        for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    }
    ~workers() { stop(); }
    workers(const workers&) = delete;
    workers& operator=(const workers&) = delete;

    void push(job j) {
        const std::lock_guard<std::mutex> hold(m_);
        if (queue_.size() >= most_) return;  // closed as it goes out of scope
        queue_.push_back(std::move(j));
        ready_.notify_one();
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

   private:
    void run() {
        for (;;) {
            job j;
            {
                std::unique_lock<std::mutex> hold(m_);
                ready_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                j = std::move(queue_.front());
                queue_.pop_front();
            }
            const std::shared_ptr<const heldrules> held = rules_.get();
            pst::answerrequest(j.conn.get(), j.request, held.get(), clientwait);
        }
    }

    size_t most_;
    holder& rules_;
    std::mutex m_;
    std::condition_variable ready_;
    std::deque<job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The rules at their paths, or none where they cannot be read.
std::shared_ptr<const heldrules> readrules(bool wholelanguage) try {
    return pst::holdrules(POSTSENTINEL_RULEFILE, POSTSENTINEL_COMPILEDFORM, wholelanguage);
} catch (const pst::memoryexhausted&) {
    return nullptr;
} catch (const std::bad_alloc&) {
    return nullptr;
}

// The rules with every pattern's whole language in a prefilter take seconds
// to make: they are made here, beside, while the rules without it serve.
class builder {
   public:
    builder() : thread_([this] { run(); }) {}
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
    // The latest made, once; null while none is new.
    std::shared_ptr<const heldrules> take() {
        const std::lock_guard<std::mutex> hold(m_);
        return std::move(made_);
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
            std::shared_ptr<const heldrules> made = readrules(true);
            hold.lock();
            building_ = false;
            done_ = now;
            if (made) made_ = std::move(made);
        }
    }

    std::mutex m_;
    std::condition_variable wake_;
    uint64_t wanted_ = 0, done_ = 0;
    bool stopping_ = false, building_ = false;
    std::shared_ptr<const heldrules> made_;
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
    using clock = std::chrono::steady_clock;
    static constexpr size_t most = 256;

    void acceptall(int sock) {
        for (;;) {
            fdholder conn(::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!conn) return;                    // none waiting, or a client gone before its turn
            if (conns_.size() >= most) continue;  // closed: the plugin scores alone
            // An outsider is refused before it holds a place.
            if (!pst::allowedpeer(conn.get())) continue;
            conns_.push_back(
                {std::move(conn), clock::now() + std::chrono::milliseconds(clientwait)});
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
                if (now < e.deadline) left.push_back(std::move(e));
                continue;
            }
            job j{std::move(e.conn), {}};
            // Taken first even from a peer refused: a request left unread
            // would make the refusal a reset.
            if (pst::takerequest(j.conn.get(), j.request) && pst::allowedpeer(j.conn.get()))
                pool.push(std::move(j));
            else
                pst::refuse(j.conn.get());
        }
        conns_ = std::move(left);
    }

   private:
    struct entry {
        fdholder conn;
        clock::time_point deadline;
    };
    std::vector<entry> conns_;
};

// Until a stop signal; the socket is gone first, so that plugins score
// alone at once rather than queue, and the requests taken are answered.
// A path that no longer names the socket (removed, or another's) ends it
// with status 1, within a second: the service manager starts it again.
int serve(const char* path, const socketname& own, int sock, int stop, holder& rules,
          builder& whole) {
    const size_t count = std::max(2u, std::thread::hardware_concurrency());
    workers pool(count, 4 * count, rules);
    waiting conns;
    auto checked = std::chrono::steady_clock::now();
    std::vector<pollfd> p;
    for (;;) {
        p.assign({{sock, POLLIN, 0}, {stop, POLLIN, 0}});
        conns.entries(p);
        const int ready = ::poll(p.data(), p.size(), 200);
        if ((ready < 0 && errno != EINTR) || (p[1].revents & POLLIN) != 0) {
            if (namesownsocket(path, own)) ::unlink(path);
            return ready < 0 ? 1 : 0;
        }
        try {
            conns.dispatch(p, 2, pool);
            if ((p[0].revents & POLLIN) != 0) conns.acceptall(sock);
        } catch (const std::bad_alloc&) {
            // Without memory the connections waiting are dropped, and their
            // plugins score alone.
            conns = waiting();
        }
        // A changed rule file or form is read again; until then the old set
        // serves the plugins that opened the old file, and others score alone.
        const auto now = std::chrono::steady_clock::now();
        if (now - checked >= std::chrono::seconds(1)) {
            checked = now;
            if (!namesownsocket(path, own)) {
                std::fprintf(stderr,
                             "postsentinel-scorer: %s no longer names this scorer's socket: "
                             "stopping\n",
                             path);
                return 1;
            }
            const std::shared_ptr<const heldrules> held = rules.get();
            if (!held || !pst::stillheld(*held, POSTSENTINEL_RULEFILE, POSTSENTINEL_COMPILEDFORM)) {
                rules.set(readrules(false));
                whole.request();
            }
        }
        // The same files with the whole languages take over from those
        // without; made from files since changed, they are dropped.
        if (std::shared_ptr<const heldrules> made = whole.take()) {
            const std::shared_ptr<const heldrules> held = rules.get();
            if (held && made->file == held->file && made->form == held->form)
                rules.set(std::move(made));
        }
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
    holder rules;
    rules.set(readrules(false));
    const char* path = POSTSENTINEL_SCORERSOCKET;
    socketname own;
    const fdholder sock = listenat(path, 64, own);
    if (!sock && errno == EADDRINUSE) {
        std::fprintf(stderr, "postsentinel-scorer: a scorer already listens on %s\n", path);
        return 1;
    }
    if (!sock) {
        std::fprintf(stderr, "postsentinel-scorer: cannot listen on %s: %s\n", path,
                     std::strerror(errno));
        return 1;
    }
    auto whole = std::make_unique<builder>();
    whole->request();
    const int status = serve(path, own, sock.get(), stop.get(), rules, *whole);
    // A prefilter being made cannot be stopped: the process ends without
    // waiting for it, its socket gone and every request taken answered.
    if (whole->busy()) std::_Exit(status);
    return status;
}
