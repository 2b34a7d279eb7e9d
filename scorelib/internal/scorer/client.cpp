#include "scorer/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "holders.h"
#include "scorer/answer.h"

namespace pst {
namespace {

using clock = std::chrono::steady_clock;

// Waits for events on fd until the deadline; false when it passed first.
bool waitfor(int fd, short events, clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool sendrequest(int sock, int messagefd, int rulefd, int debug, clock::time_point deadline) {
    char bytes[scorerrequestsize];
    std::memcpy(bytes, scorerprotocol, sizeof scorerprotocol);
    const auto d = static_cast<uint32_t>(debug);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((d >> (8 * i)) & 0xff);
    iovec iov{bytes, sizeof bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg = socketmessage(iov, control, sizeof control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int fds[2] = {messagefd, rulefd};
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    for (;;) {
        const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        // The request goes whole or not at all: it is far below the buffer.
        if (n == static_cast<ssize_t>(sizeof bytes)) return true;
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return false;
        if (errno == EAGAIN && !waitfor(sock, POLLOUT, deadline)) return false;
    }
}

bool readanswer(int sock, clock::time_point deadline, std::string& answer) {
    char block[1 << 16];
    for (;;) {
        const ssize_t n = ::recv(sock, block, sizeof block, 0);
        if (n == 0) return true;
        if (n > 0) {
            if (answer.size() + static_cast<size_t>(n) > largestanswer) return false;
            answer.append(block, static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN || !waitfor(sock, POLLIN, deadline)) return false;
    }
}

// Whether the process listening at sock, connected through socketpath,
// may be trusted with the message and the rules, and its answer. Only its
// directory's owner or root can have put a socket in a directory that
// neither group nor others may write; in a sticky one, others can put
// sockets of their own but replace none of another's. So: the directory is
// writable by no one but its owner unless sticky; the listener is root or
// the directory's owner; in a sticky directory the socket at the path is
// the listener's own.
bool trustedscorer(int sock, const char* socketpath) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    const char* slash = std::strrchr(socketpath, '/');
    const std::string dir = !slash                ? "."
                            : slash == socketpath ? "/"
                                                  : std::string(socketpath, slash);
    struct stat d {
    }, s{};
    if (::lstat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || ::lstat(socketpath, &s) != 0 ||
        !S_ISSOCK(s.st_mode))
        return false;
    if (cred.uid != 0 && cred.uid != d.st_uid) return false;
    const bool sticky = (d.st_mode & S_ISVTX) != 0;
    if ((d.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) return false;
    return !sticky || s.st_uid == cred.uid;
}

}  // namespace

msghdr socketmessage(iovec& iov, void* control, size_t length) {
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = length;
    return msg;
}

fdholder connectscorer(const char* socketpath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(socketpath) >= sizeof addr.sun_path) return fdholder();
    std::strcpy(addr.sun_path, socketpath);
    fdholder sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A scorer whose queue is full refuses at once (EAGAIN): the plugin
    // scores alone rather than wait.
    if (sock && ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        sock.reset();
    // Nothing is sent to a listener that is not trusted: not even the
    // descriptors.
    if (sock && !trustedscorer(sock.get(), socketpath)) sock.reset();
    return sock;
}

bool askscorer(int sock, int messagefd, int rulefd, int debug, int waitms,
               std::string& answer) try {
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(waitms);
    answer.clear();
    return sendrequest(sock, messagefd, rulefd, debug, deadline) &&
           readanswer(sock, deadline, answer);
} catch (const std::bad_alloc&) {
    return false;
}

}  // namespace pst
