#include "stats/stats.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "holders.h"
#include "stats/pending.h"
#include "system/pathname.h"
#include "system/sysio.h"

#ifndef POSTSENTINEL_LOCK_WAIT_MS
#define POSTSENTINEL_LOCK_WAIT_MS 2000
#endif

namespace pst {
namespace {

bool samefile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A lock on the statistics file counts only while the path still names the
// locked file: a holder before may have renamed a new file over it.
struct statslock {
    enum state { locked, busy, gone, refused };
    state how = refused;
    fdholder fd;
    struct stat st {};
};

// Where flock is emulated with byte-range locks (NFS), an exclusive lock
// needs a descriptor open for writing: take one where that is permitted.
// Never through a link: a link planted at the path would have the rewrite
// copy the file it names into a file others can read.
int openforlock(sysio& sys, const char* path) {
    constexpr int flags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
    const int fd = sys.open(path, O_RDWR | flags);
    if (fd >= 0 || (errno != EACCES && errno != EROFS && errno != EISDIR)) return fd;
    return sys.open(path, O_RDONLY | flags);
}

// A file replaced between its open and its lock is opened again, this many
// times at most: a writer that replaces it faster than that keeps the record
// from being made, never the scan from ending.
constexpr int lockattempts = 1000;

// One try, without waiting: a holder that is stopped or stuck must not hold
// any scan.
statslock trylockstats(sysio& sys, const char* path) {
    statslock l;
    for (int attempt = 0; attempt < lockattempts; ++attempt) {
        const int fd = openforlock(sys, path);
        if (fd < 0) {
            l.how = errno == ENOENT ? statslock::gone : statslock::refused;
            return l;
        }
        l.fd = fdholder(fd);
        // Only a regular file is read: a device may never end.
        if (sys.fstat(l.fd.get(), &l.st) != 0 || !S_ISREG(l.st.st_mode)) break;
        if (sys.flock(l.fd.get(), LOCK_EX | LOCK_NB) != 0) {
            l.how = errno == EWOULDBLOCK ? statslock::busy : statslock::refused;
            return l;
        }
        struct stat now {};
        if (sys.lstat(path, &now) != 0) {
            l.how = errno == ENOENT ? statslock::gone : statslock::refused;
            return l;
        }
        if (samefile(l.st, now)) {
            l.how = statslock::locked;
            return l;
        }
    }
    l.fd.reset();
    l.how = statslock::refused;
    return l;
}

// The locked file (none: from is -1), rewritten with the hits, into out;
// false on a read or write error.
bool copyrewritten(sysio& sys, int from, int to, const std::vector<recordedhit>& hits) {
    constexpr size_t block = size_t{1} << 16;
    std::string buf(block, '\0');
    statsrewrite rewrite(hits);
    while (from >= 0) {
        const ssize_t got = sys.read(from, buf.data(), block);
        if (got < 0) return false;
        if (got == 0) break;
        rewrite.feed(std::string_view(buf.data(), static_cast<size_t>(got)));
        if (!writeall(sys, to, rewrite.out())) return false;
        rewrite.out().clear();
    }
    rewrite.finish();
    return writeall(sys, to, rewrite.out());
}

// Writes the rewritten file to a fresh file at tmpname with the statistics
// file's mode (and owners, as root), synced to disk. Never follows a link
// there, never reuses an old file's contents; on any failure the name is
// removed again.
bool writetemp(sysio& sys, const std::string& tmpname, const struct stat& st, int from,
               const std::vector<recordedhit>& hits) {
    sys.unlink(tmpname.c_str());
    fdholder tmp(
        sys.open(tmpname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!tmp) return false;
    bool ok = sys.fchmod(tmp.get(), st.st_mode & 07777) == 0;
    if (ok && ::geteuid() == 0) ok = sys.fchown(tmp.get(), st.st_uid, st.st_gid) == 0;
    ok = ok && copyrewritten(sys, from, tmp.get(), hits) && sys.fsync(tmp.get()) == 0;
    ok = sys.close(tmp.release()) == 0 && ok;
    if (!ok) sys.unlink(tmpname.c_str());
    return ok;
}

enum class folded { done, gone, replaced, failed };

// Under the lock: the statistics file rewritten with every pending file and
// the hits, the pending files removed once the new file is in place. The
// lock stays held until then: the next holder finds the path renamed and
// starts again on the new file, and a pending file it still finds there is
// folded in again to no effect.
// seen: every pending file listed, folded or not, in order.
folded foldunder(sysio& sys, const char* path, const statslock& l,
                 const std::vector<recordedhit>& hits, std::vector<std::string>& seen) {
    besidestats beside = listbeside(path);
    for (const std::string& name : beside.stale) sys.unlink(name.c_str());
    seen = std::move(beside.pending);
    std::vector<std::string> names = seen;
    std::vector<recordedhit> all;
    size_t budget = pendingmostbytes;
    std::erase_if(names,
                  [&](const std::string& name) { return !readpending(sys, name, all, budget); });
    if (names.empty() && hits.empty()) return folded::done;
    all.insert(all.end(), hits.begin(), hits.end());
    const std::string tmpname = temporaryname(path);
    if (!writetemp(sys, tmpname, l.st, l.fd.get(), all)) return folded::failed;
    // Deleted meanwhile (recording switched off) or replaced (rotated): the
    // rename would bring the old lines back. Gone, the records go with it;
    // replaced, it starts again on the new file.
    struct stat now {};
    const bool present = sys.lstat(path, &now) == 0;
    if (!present || !samefile(l.st, now)) {
        sys.unlink(tmpname.c_str());
        if (present) return folded::replaced;
        for (const std::string& name : names) sys.unlink(name.c_str());
        return folded::gone;
    }
    // One rename replaces the file: the path never stops naming a complete
    // statistics file.
    if (sys.rename(tmpname.c_str(), path) != 0) {
        sys.unlink(tmpname.c_str());
        return folded::failed;
    }
    syncdirectory(sys, path);
    for (const std::string& name : names) sys.unlink(name.c_str());
    return folded::done;
}

// The hits, written whole and synced, under the name the next holder of the
// lock looks for; the name, or nothing when they could not be left there.
std::string leavepending(sysio& sys, const char* path, const struct stat& st,
                         const std::vector<recordedhit>& hits) {
    size_t size = 0;
    for (const recordedhit& h : hits) size += h.pattern.size() + 22;
    if (size > pendingmostbytes) return {};
    markpending(sys, path);
    const std::string tmpname = temporaryname(path);
    if (!writetemp(sys, tmpname, st, -1, hits)) return {};
    std::string name = pendingname(path);
    if (sys.rename(tmpname.c_str(), name.c_str()) != 0) {
        sys.unlink(tmpname.c_str());
        return {};
    }
    syncdirectory(sys, path);
    return name;
}

// How many times a holder folds again what was left while it folded.
constexpr int foldrounds = 16;

bool stillthere(sysio& sys, const std::string& name) {
    struct stat st {};
    return sys.lstat(name.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::optional<statsrecord> parsestatsline(std::string_view line) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return statsrecord{line.substr(0, space), line.substr(space + 1)};
}

time_t recordtime(std::string_view field) {
    long long t = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), t);
    if (ec != std::errc() || end != field.data() + field.size())
        return std::numeric_limits<time_t>::min();
    return static_cast<time_t>(t);
}

statsrewrite::statsrewrite(const std::vector<recordedhit>& hits) : hits_(hits) {
    for (const recordedhit& h : hits) {
        auto [it, fresh] = bypattern_.try_emplace(h.pattern, latest{h.when, false});
        if (!fresh) it->second.when = std::max(it->second.when, h.when);
    }
}

void statsrewrite::putrecord(time_t when, std::string_view pattern) {
    out_ += std::to_string(static_cast<long long>(when));
    out_ += ' ';
    out_ += pattern;
    out_ += '\n';
}

void statsrewrite::line(std::string_view text) {
    const auto record = parsestatsline(text);
    if (!record) return;
    if (auto it = bypattern_.find(record->pattern); it != bypattern_.end()) {
        // A rewrite that waited may carry an older time than one written
        // meanwhile: the line keeps the later.
        putrecord(std::max(it->second.when, recordtime(record->time)), record->pattern);
        it->second.written = true;
    } else {
        out_ += text;
        out_ += '\n';
    }
}

void statsrewrite::feed(std::string_view chunk) {
    cutter_.feed(chunk, [this](linecutter::piece p, std::string_view bytes) {
        switch (p) {
            case linecutter::piece::whole:
                line(bytes);
                break;
            case linecutter::piece::head:
                // Too long to be compared: no pattern of a rule is that long.
                copylong_ = bytes.find(' ') != std::string_view::npos;
                if (copylong_) out_ += bytes;
                break;
            case linecutter::piece::rest:
                if (copylong_) out_ += bytes;
                break;
            case linecutter::piece::longend:
                if (copylong_) out_ += '\n';
                copylong_ = false;
                break;
        }
    });
}

void statsrewrite::finish() {
    cutter_.finish([this](linecutter::piece p, std::string_view bytes) {
        if (p == linecutter::piece::whole) line(bytes);
        if (p == linecutter::piece::longend && copylong_) out_ += '\n';
        copylong_ = false;
    });
    for (const recordedhit& h : hits_) {
        latest& l = bypattern_[h.pattern];
        if (l.written) continue;
        putrecord(l.when, h.pattern);
        l.written = true;
    }
}

std::string rewritestats(std::string_view old, const std::vector<recordedhit>& hits) {
    statsrewrite rewrite(hits);
    rewrite.feed(old);
    rewrite.finish();
    return std::move(rewrite.out());
}

bool statsenabled(sysio& sys, const char* path) {
    const fdholder fd(sys.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd && errno == ENOENT) discardpending(sys, path);
    struct stat st {};
    return fd && sys.fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

void hitlog::add(std::string_view pattern, time_t when) try {
    // A rule's pattern never holds a newline or a NUL, which would write a
    // line of the file's that no rule's hit writes.
    if (pattern.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return;
    hits_.push_back(recordedhit{std::string(pattern), when});
} catch (const std::bad_alloc&) {
    // Without memory the message's hits are not recorded at all, rather than
    // some of them.
    failed_ = true;
}

bool hitlog::apply(sysio& sys, const char* path) const try {
    // A scan that finds the file locked leaves its hits beside it for the
    // holder to fold in, then keeps trying the lock until they are folded or
    // the wait is over: left there, they are folded in by the next holder.
    if (failed_) return false;
    const auto wait = std::chrono::milliseconds(POSTSENTINEL_LOCK_WAIT_MS);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    std::string mine;
    bool left = false, foldedmine = false;
    int replaced = 0, rounds = 0;
    // Whether the hits are in the file or pending beside it.
    auto kept = [&] { return !mine.empty() || foldedmine; };
    for (;;) {
        const statslock l = trylockstats(sys, path);
        if (l.how == statslock::gone) {
            if (!mine.empty()) sys.unlink(mine.c_str());
            return foldedmine;
        }
        if (l.how == statslock::refused) return kept();
        if (l.how == statslock::locked) {
            std::vector<std::string> seen;
            switch (
                foldunder(sys, path, l, foldedmine ? std::vector<recordedhit>() : hits_, seen)) {
                case folded::replaced:
                    if (++replaced < 10) continue;
                    return kept();
                case folded::gone:
                    return false;
                case folded::failed:
                    return kept();
                case folded::done:
                    foldedmine = true;
                    mine.clear();
                    break;
            }
            // Left while this one folded, by scans that may have stopped
            // waiting meanwhile, they would wait for the next scan that hits:
            // fold them too, for a few rounds and a second wait at most, so
            // that a steady stream of scans cannot keep this one folding.
            const std::vector<std::string> now = pendingfiles(path);
            const bool fresh = std::any_of(now.begin(), now.end(), [&](const std::string& n) {
                return !std::binary_search(seen.begin(), seen.end(), n);
            });
            if (!fresh || ++rounds >= foldrounds ||
                std::chrono::steady_clock::now() >= deadline + wait)
                return true;
            continue;
        }
        // Busy: another scan holds the lock.
        if (foldedmine) return true;
        if (!left) {
            left = true;
            mine = leavepending(sys, path, l.st, hits_);
        } else if (!mine.empty() && !stillthere(sys, mine)) {
            return true;
        }
        if (std::chrono::steady_clock::now() + pause > deadline) return !mine.empty();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
} catch (const std::bad_alloc&) {
    // Statistics are best effort: without memory the record is skipped.
    return false;
}

}  // namespace pst
