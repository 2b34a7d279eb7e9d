/*
 * Wraps the system calls used on the statistics file so that each can report failure through fails
 * before reaching the system, retrying the interruptible ones on EINTR. It adds helpers built on
 * them: writing a buffer whole, syncing a parent directory, naming a process's temporary file,
 * listing the regular files beside a path, and telling from a name's trailing pid whether its
 * writer has ended.
 */
#include "system/sysio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "holders.h"
#include "system/pathname.h"

namespace pst {

namespace {

// Makes call again while a signal interrupts it.
template <class F>
auto retried(F call) {
    // The result type is that of call, so one loop serves both int and ssize_t calls. A -1 with
    // errno EINTR repeats the whole call, the fails check included.
    decltype(call()) r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

int sysio::open(const char* path, int flags, mode_t mode) {
    return retried([&] { return fails(sysop::open) ? -1 : ::open(path, flags, mode); });
}

ssize_t sysio::read(int fd, void* buf, size_t n) {
    return retried([&] { return fails(sysop::read) ? -1 : ::read(fd, buf, n); });
}

ssize_t sysio::pread(int fd, void* buf, size_t n, off_t at) {
    return retried([&] { return fails(sysop::pread) ? -1 : ::pread(fd, buf, n, at); });
}

ssize_t sysio::write(int fd, const void* buf, size_t n) {
    return retried([&]() -> ssize_t {
        if (fails(sysop::write)) return -1;
        // When stalls reports true, nothing is written and 0 comes back; writeall turns that into
        // a failure rather than looping.
        return stalls() ? 0 : ::write(fd, buf, n);
    });
}

int sysio::fsync(int fd) {
    return retried([&] { return fails(sysop::fsync) ? -1 : ::fsync(fd); });
}

int sysio::close(int fd) {
    // Not retried: after EINTR the descriptor may already be released. On a reported failure the
    // descriptor is still closed, with errno saved and restored around the real close.
    if (!fails(sysop::close)) return ::close(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

int sysio::rename(const char* from, const char* to) {
    return fails(sysop::rename) ? -1 : std::rename(from, to);
}

int sysio::flock(int fd, int operation) {
    return retried([&] { return fails(sysop::flock) ? -1 : ::flock(fd, operation); });
}

int sysio::fchown(int fd, uid_t owner, gid_t group) {
    return fails(sysop::fchown) ? -1 : ::fchown(fd, owner, group);
}

int sysio::unlink(const char* path) {
    return fails(sysop::unlink) ? -1 : ::unlink(path);
}

int sysio::fstat(int fd, struct stat* st) {
    return fails(sysop::fstat) ? -1 : ::fstat(fd, st);
}

int sysio::lstat(const char* path, struct stat* st) {
    return fails(sysop::lstat) ? -1 : ::lstat(path, st);
}

int sysio::fchmod(int fd, mode_t mode) {
    return fails(sysop::fchmod) ? -1 : ::fchmod(fd, mode);
}

bool writeall(sysio& sys, int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = sys.write(fd, data.data(), data.size());
        if (put <= 0) {
            // A write that makes no progress would loop forever, so it ends the loop as EIO.
            if (put == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

bool syncdirectory(sysio& sys, std::string_view path) {
    // Syncing the parent directory makes a rename done in it persist.
    const fdholder fd(sys.open(parentdirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && sys.fsync(fd.get()) == 0;
}

std::string temporaryname(std::string_view path) {
    // One name per process: writetemp unlinks it before creating it with O_EXCL.
    return std::string(path) + ".new." + std::to_string(::getpid());
}

std::vector<std::string> siblings(std::string_view path, std::string_view infix, size_t most) {
    const std::string dir = parentdirectory(path);
    const std::string prefix = std::string(basename(path)).append(infix);
    // Named as path is: relative to the same directory.
    const size_t slash = path.rfind('/');
    // Kept from path, so "a/stats" yields "a/stats.new.7" and a bare "stats" yields "stats.new.7".
    const std::string_view where =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    std::vector<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return found;
    const std::unique_ptr<DIR, int (*)(DIR*)> holder(d, ::closedir);
    while (const dirent* e = ::readdir(d)) {
        // most counts matches kept, not entries read, so a directory full of unrelated names is
        // still read whole.
        if (found.size() >= most) break;
        const std::string_view name(e->d_name);
        if (!name.starts_with(prefix)) continue;
        // Only a regular file is what a writer leaves: anything else of the
        // name is not ours to read or remove.
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        found.push_back(std::string(where).append(name));
    }
    return found;
}

bool writergone(std::string_view name) {
    // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole name is parsed;
    // "stats.new.123" yields 123.
    const std::string_view digits = name.substr(name.rfind('.') + 1);
    long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
    // Only ESRCH proves the process is gone: EPERM means it exists under another user, and this
    // process's own pid never counts as gone.
    return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::vector<std::string> staletemporaries(std::string_view path) {
    std::vector<std::string> stale = siblings(path, ".new.", size_t{1} << 16);
    std::erase_if(stale, [](const std::string& name) { return !writergone(name); });
    return stale;
}

void removeleftovers(sysio& sys, std::string_view path) {
    for (const std::string& name : staletemporaries(path)) sys.unlink(name.c_str());
}

}  // namespace pst
