/*
 * Serves the resident scorer's side of each request and holds the rules it scores with.
 * allowedpeer decides who may connect, takerequest reads one fixed-size request carrying exactly
 * two descriptors, and answerrequest checks the rule descriptor against the held rules byte for
 * byte, scores the message into an answersink and writes the answer back, or a refusal. holdrules
 * reads the rule file once, with its whole-language prefilter loaded from or stored to the cache,
 * and records the identities of the rule file and the compiled form that stillheld later compares
 * by path to tell whether they changed.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "fastpath/wholelanguage.h"
#include "holders.h"
#include "residentscorer.h"
#include "scorer/answer.h"
#include "scorer/client.h"
#include "scorer/prefiltercache.h"
#include "scoring/scoring.h"
#include "system/outofmemory.h"
#include "system/sysio.h"

namespace pst {
namespace {

// Writes block, each for at most waitms.
void setwait(int conn, int waitms) {
    // Sends block, each bounded by SO_SNDTIMEO; for example waitms 2500 gives 2 seconds and 500000
    // microseconds.
    const int flags = ::fcntl(conn, F_GETFL);
    if (flags >= 0) ::fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);
    const timeval tv{waitms / 1000, static_cast<suseconds_t>(waitms % 1000) * 1000};
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Allowed: root, the scorer's own effective user, or a peer whose primary or supplementary groups
// include the scorer's effective group.
bool allowedpeer(int conn) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    const gid_t group = ::getegid();
    if (cred.uid == 0 || cred.uid == ::geteuid() || cred.gid == group) return true;
    std::vector<gid_t> groups(64);
    // On ERANGE the kernel reports the length it needs; the vector grows to that and retries,
    // giving up when the reported length is no larger.
    for (;;) {
        length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) break;
        if (errno != ERANGE || length <= groups.size() * sizeof(gid_t)) return false;
        groups.resize(length / sizeof(gid_t));
    }
    // Shrinks to the groups actually returned.
    groups.resize(length / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

bool takerequest(int conn, scorerrequest& request) try {
    // Room for more than a request, so that a longer one is read whole and
    // refused, rather than left unread to turn the refusal into a reset.
    char bytes[4 * scorerrequestsize];
    iovec iov{bytes, sizeof bytes};
    // Room for more descriptors than are due, so that a client sending more
    // has them all closed rather than left in the scorer.
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))] = {};
    msghdr msg = socketmessage(iov, control, sizeof control);
    ssize_t n = 0;
    do {
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec; MSG_DONTWAIT returns at once
        // when nothing is queued.
        n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Room first, so that no descriptor that came is left unheld.
    std::vector<fdholder> fds;
    fds.reserve(16);
    if (n > 0)
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // Descriptors in this header, from its length; a truncated header is caught by
            // MSG_CTRUNC below.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // Each descriptor is held at once, so any not moved into request is closed when
                // fds goes out of scope.
                fds.emplace_back(fd);
            }
        }
    // Refused: a request of any other length, lost descriptors, anything but exactly two, or
    // another protocol.
    if (n != static_cast<ssize_t>(scorerrequestsize) || (msg.msg_flags & MSG_CTRUNC) != 0 ||
        fds.size() != 2 || std::memcmp(bytes, scorerprotocol, sizeof scorerprotocol) != 0)
        return false;
    uint32_t d = 0;
    // Little-endian, as sendrequest writes it.
    for (int i = 0; i < 4; ++i)
        d |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 + i])) << (8 * i);
    request.debug = static_cast<int>(d);
    request.message = std::move(fds[0]);
    request.rules = std::move(fds[1]);
    // The descriptors are moved into request even here; only debug levels 0 and 2 are accepted.
    return request.debug == 0 || request.debug == 2;
} catch (const std::bad_alloc&) {
    return false;
}

namespace {

bool isregular(int fd, struct stat& st) {
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the rule file open at fd is the one held: the same file, and the
// same bytes now, read at offsets of their own.
bool sameasheld(int fd, const heldrules& held) {
    struct stat st {};
    const std::string_view text = held.rules->text();
    if (!isregular(fd, st) || st.st_dev != held.file.device || st.st_ino != held.file.inode ||
        static_cast<uint64_t>(st.st_size) != text.size())
        return false;
    std::vector<char> block(size_t{1} << 16);
    size_t at = 0;
    for (;;) {
        // pread leaves the client's file offset untouched.
        const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return at == text.size();
        const auto got = static_cast<size_t>(n);
        // A file that grew past the held size fails here; one that shrank ends with a zero read
        // short of the size.
        if (at + got > text.size() || text.compare(at, got, block.data(), got) != 0) return false;
        at += got;
    }
}

// The answer for one request: the evaluation as the plugin's would run it,
// or a refusal; nothing once the client at conn is gone or stopped waiting.
std::optional<std::string> answerfor(int conn, const scorerrequest& request, const heldrules* held,
                                     std::chrono::steady_clock::time_point deadline) {
    struct stat st {};
    // Refused when no rules are held, the message is not a regular file or exceeds largestmessage,
    // or the rule file is not the held one.
    if (!held || !isregular(request.message.get(), st) ||
        static_cast<uint64_t>(st.st_size) > largestmessage ||
        !sameasheld(request.rules.get(), *held))
        return answersink::refusal();
    answersink sink;
    sink.watch(conn, deadline);
    scoreoptions how;
    how.debug = request.debug;
    how.sink = &sink;
    how.positioned = true;
    const int total = score(*held->rules, request.message.get(), how);
    // A client that hung up or passed its deadline gets nothing written.
    if (sink.abandoned()) return std::nullopt;
    return sink.finish(total);
}

void writeall(int conn, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client went away or stalled past the wait
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

bool fileidentity::operator==(const fileidentity& o) const {
    // Modification and change times compared to the nanosecond, so a rewrite keeping the inode and
    // size still differs.
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

fileidentity identityof(const char* path) {
    fileidentity id;
    struct stat st {};
    // A path that cannot be stat'ed gives an identity with exists false, which compares equal to
    // another missing one.
    if (!path || ::stat(path, &st) != 0) return id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

std::string prefiltercachekey(std::string_view version) {
    return cachekey(version);
}

std::shared_ptr<const heldrules> holdrules(const char* rulepath, const char* formpath,
                                           bool wholelanguage, const prefiltercache& cache) {
    sysio sys;
    const fdholder fd(openforreading(rulepath));
    struct stat st {};
    if (!fd || !isregular(fd.get(), st)) return nullptr;
    auto held = std::make_shared<heldrules>();
    // The identity comes from fstat on the descriptor read, the file actually held.
    held->file = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    held->form = identityof(formpath);
    held->rules = std::make_unique<ruleset>(
        fd.get(), scoreoptions{.formpath = formpath, .keepcompiled = true});
    // Read here, while the descriptor is open.
    if (readrules(*held->rules, sys) != rulesread::rules || held->rules->readfailed())
        return nullptr;
    const std::string_view text = held->rules->text();
    if (cache.dir) {
        const std::optional<wholelanguages> kept = loadcached(cache.dir, text, cache.key);
        // True only when an entry was loaded and the ruleset accepted it.
        held->whole = held->cached = kept && held->rules->usewholelanguages(*kept);
        if (held->whole) return held;
    }
    // Without a cache hit and without wholelanguage the rules are held with no prefilter.
    if (!wholelanguage) return held;
    const wholelanguages made = makewholelanguages(held->rules->rules());
    held->whole = held->rules->usewholelanguages(made);
    // Stored only when the ruleset accepted the made prefilter; a failed store leaves the rules
    // held all the same.
    if (held->whole && cache.dir) storecached(cache.dir, text, cache.key, made);
    return held;
}

bool stillheld(const heldrules& held, const char* rulepath, const char* formpath) {
    // Both are compared by path now, so a rule file or compiled form replaced, touched or removed
    // makes this false.
    return identityof(rulepath) == held.file && identityof(formpath) == held.form;
}

bool answerrequest(int conn, const scorerrequest& request, const heldrules* held, int waitms,
                   std::chrono::steady_clock::time_point deadline) try {
    setwait(conn, waitms);
    const std::optional<std::string> answer = answerfor(conn, request, held, deadline);
    if (answer) writeall(conn, *answer);
    // False only when the client was gone or stopped waiting; a refusal counts as answered.
    return answer.has_value();
} catch (const std::bad_alloc&) {
    // Without memory the scorer answers nothing: the client scores alone.
    return true;
} catch (const memoryexhausted&) {
    // Same as bad_alloc: nothing is written, and the connection closes without an answer.
    return true;
}

void refuse(int conn) {
    writeall(conn, answersink::refusal());
}

}  // namespace pst
