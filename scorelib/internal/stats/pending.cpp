/*
 * Handles the records a scan leaves beside a locked statistics file. pendingname names one,
 * listbeside and pendingfiles find them together with dead writers' temporaries, and readpending
 * parses one into hits within a byte budget. markpending and discardpending keep and clear the
 * STATS.pending mark. The mark has no dot after "pending", so it never passes as a pending file
 * here.
 */
#include "stats/pending.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "holders.h"
#include "stats/stats.h"
#include "system/pathname.h"
#include "system/sysio.h"

namespace pst {

std::string pendingname(std::string_view path) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds padded to ten digits and nanoseconds to nine make the names sort by time: tv_sec 5,
    // tv_nsec 42 and pid 300 give ".pending.0000000005000000042.300".
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, ".pending.%010lld%09ld.%ld",
                  static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_nsec),
                  static_cast<long>(::getpid()));
    return std::string(path).append(stamp);
}

besidestats listbeside(std::string_view path) {
    // One listing serves both. A directory flooded with such names is read
    // only this far.
    besidestats b;
    // Every listed name starts with path's base name, so cutting that many bytes off its base name
    // leaves what follows, such as ".new.123".
    const size_t at = basename(path).size();
    // At most 32 times the pending limit of matching regular files are listed, so a flooded
    // directory is read only that far.
    for (std::string& name : siblings(path, ".", 32 * pendingmostfiles)) {
        const std::string_view rest = basename(name).substr(at);
        if (rest.starts_with(".pending."))
            b.pending.push_back(std::move(name));
        else if (rest.starts_with(".new.") && writergone(name))
            b.stale.push_back(std::move(name));
    }
    // The zero-padded stamps sort lexically oldest first; past 4096 the newest are dropped and
    // wait for a later holder.
    std::sort(b.pending.begin(), b.pending.end());
    if (b.pending.size() > pendingmostfiles) b.pending.resize(pendingmostfiles);
    return b;
}

std::vector<std::string> pendingfiles(std::string_view path) {
    return listbeside(path).pending;
}

bool readpending(sysio& sys, const std::string& name, std::vector<recordedhit>& into,
                 size_t& budget) {
    const fdholder fd(sys.open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    // O_NOFOLLOW refuses a link and O_NONBLOCK keeps a FIFO from blocking the open; only a regular
    // file no larger than the remaining budget is read.
    if (!fd || sys.fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<size_t>(st.st_size) > budget)
        return false;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t have = 0;
    // The loop ends at end of file, so a file that shrank since fstat yields fewer bytes, and
    // bytes added after it are never read.
    while (have < text.size()) {
        const ssize_t got = sys.read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0) return false;
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    budget -= text.size();
    text.resize(have);
    auto record = [&](linecutter::piece p, std::string_view line) {
        // Only whole lines are parsed: the pieces of an overlong line carry no record. A time
        // recordtime cannot read comes back as the earliest time_t and is skipped.
        const auto r = p == linecutter::piece::whole ? parsestatsline(line) : std::nullopt;
        if (!r) return;
        const time_t when = recordtime(r->time);
        if (when != std::numeric_limits<time_t>::min())
            into.push_back(recordedhit{std::string(r->pattern), when});
    };
    linecutter cutter;
    cutter.feed(text, record);
    cutter.finish(record);
    return true;
}

void markpending(sysio& sys, std::string_view path) {
    const std::string marker = std::string(path).append(".pending");
    // The descriptor closes at once. O_CREAT without O_TRUNC makes an empty file or leaves an
    // existing one untouched, and O_NOFOLLOW refuses a link there.
    fdholder(
        sys.open(marker.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
}

void discardpending(sysio& sys, std::string_view path) {
    // Asked by every scan that records nothing, before the message is read,
    // where running out of memory must still end with the diagnostic:
    // nothing here allocates, and where no records were ever left it costs
    // one call.
    char marker[PATH_MAX], dir[PATH_MAX], name[PATH_MAX];
    // A path too long for the fixed buffers shows as truncation, and nothing is done.
    if (std::snprintf(marker, sizeof marker, "%.*s.pending", static_cast<int>(path.size()),
                      path.data()) >= static_cast<int>(sizeof marker))
        return;
    struct stat st {};
    if (sys.lstat(marker, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const size_t slash = path.rfind('/');
    const std::string_view where = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
    const std::string_view base = path.substr(where.size());
    // The directory is named by the prefix plus ".": "stats" gives "." and "a/stats" gives "a/.".
    // Removal names join that same prefix with the entry.
    if (std::snprintf(dir, sizeof dir, "%.*s.", static_cast<int>(where.size()), where.data()) >=
        static_cast<int>(sizeof dir))
        return;
    const fdholder fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    bool running = false;  // a scan that left records still runs: it removes its own
    alignas(dirent64) char buf[4096];
    for (;;) {
        const ssize_t got = ::getdents64(fd.get(), buf, sizeof buf);
        if (got < 0) return;
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            const std::string_view entry(e->d_name);
            if (!entry.starts_with(base) || !entry.substr(base.size()).starts_with(".pending."))
                continue;
            if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            // writergone reads the pid after the last dot. A file of this process or of a live one
            // keeps the mark in place.
            if (!writergone(entry)) {
                running = true;
            } else if (std::snprintf(name, sizeof name, "%.*s%s", static_cast<int>(where.size()),
                                     where.data(), e->d_name) < static_cast<int>(sizeof name)) {
                sys.unlink(name);
            }
        }
    }
    if (!running) sys.unlink(marker);
}

}  // namespace pst
