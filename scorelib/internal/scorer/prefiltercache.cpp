/*
 * Keeps the resident scorer's whole-language prefilter in one sealed file named "prefilter" inside
 * a cache directory. storecached serializes it with entryof (magic, a length-prefixed key, the
 * rule file's size and formhash, one byte per rule flag, the length-prefixed filter, then a
 * formhash of everything before it), writes that to a temporary file, fsyncs it and renames it
 * over the entry. loadcached reads the whole file, checks the trailing seal against the rest, then
 * walks the fields in the same order with reader, giving no entry on any mismatch. Both refuse a
 * directory that is not root's or the effective user's, or that group or others may write.
 */
#include "scorer/prefiltercache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "counting/regexbackend.h"
#include "fastpath/prefilter.h"
#include "holders.h"
#include "rules/compiledform.h"
#include "system/sysio.h"

namespace pst {
namespace {

constexpr char magic[8] = {'P', 'S', 'T', 'W', 'L', 'C', '0', '1'};
// The 825 rules of a large rule set make 8.4 MB: a larger file than this is
// no entry, nor read, and well inside the scorer's memory bound.
constexpr uint64_t largestentry = uint64_t{256} << 20;

// Each directory holds a single entry, so storing for new rules replaces the old rules' entry.
std::string entrypath(const char* dir) {
    return std::string(dir) + "/prefilter";
}

// Root's or this user's, and writable by no one else.
bool trusted(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Host byte order, eight bytes; number() reads it back the same way, so an entry, seal included,
// matches only on a machine of the same byte order.
void putnumber(std::string& out, uint64_t v) {
    char bytes[8];
    std::memcpy(bytes, &v, sizeof bytes);
    out.append(bytes, sizeof bytes);
}

// Reads the entry's fields in order; every read fails once one has.
class reader {
   public:
    explicit reader(std::string_view bytes) : left_(bytes) {}
    // A take past the end marks the reader failed and returns an empty view; every later take and
    // number() then fails too.
    std::string_view take(uint64_t n) {
        if (!ok_ || n > left_.size()) {
            ok_ = false;
            return {};
        }
        const std::string_view out = left_.substr(0, n);
        left_.remove_prefix(n);
        return out;
    }
    // Zero once the reader has failed, so a later length taken from it takes nothing.
    uint64_t number() {
        const std::string_view b = take(8);
        uint64_t v = 0;
        if (ok_) std::memcpy(&v, b.data(), 8);
        return v;
    }
    // Every byte must be consumed: trailing bytes after the filter make the file no entry.
    bool done() const { return ok_ && left_.empty(); }
    bool ok() const { return ok_; }

   private:
    std::string_view left_;
    bool ok_ = true;
};

// The entry's bytes, sealed: magic, key, the rule file's size and hash,
// which rules are in the prefilter, the prefilter, and the seal.
std::string entryof(std::string_view rules, std::string_view key, const wholelanguages& whole) {
    std::string out(magic, sizeof magic);
    // The key carries its length, so a key that is a prefix of another cannot match it.
    putnumber(out, key.size());
    out.append(key);
    putnumber(out, rules.size());
    putnumber(out, formhash(rules));
    putnumber(out, whole.in.size());
    for (const bool in : whole.in) out.push_back(in ? '\1' : '\0');
    putnumber(out, whole.filter.size());
    out.append(whole.filter);
    // The seal covers every byte before it, magic included, so any changed byte fails the check in
    // loadcached.
    putnumber(out, formhash(out));
    return out;
}

}  // namespace

// For example "X; <regex version>; <prefilter version>": a change in any of the three makes old
// entries mismatch.
std::string cachekey(std::string_view version) {
    std::string key(version);
    key += "; ";
    key += regexversion();
    key += "; ";
    key += prefilterversion();
    return key;
}

std::optional<wholelanguages> loadcached(const char* dir, std::string_view rules,
                                         std::string_view key) try {
    struct stat st {};
    if (!dir || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || !trusted(st)) return std::nullopt;
    const std::string path = entrypath(dir);
    // O_NOFOLLOW makes a symlink at the entry's name fail to open; O_NONBLOCK keeps the open from
    // waiting on a FIFO, which the S_ISREG check then turns away.
    const fdholder fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // At least 16 bytes (magic plus seal), so the size minus 8 used below cannot wrap.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st) ||
        static_cast<uint64_t>(st.st_size) > largestentry || st.st_size < 16)
        return std::nullopt;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t at = 0;
    // pread until the buffer is full; a zero return means the file shrank after fstat, and the
    // entry is dropped.
    while (at < bytes.size()) {
        const ssize_t n =
            ::pread(fd.get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        at += static_cast<size_t>(n);
    }
    const std::string_view all(bytes);
    reader in(all.substr(0, all.size() - 8));
    reader seal(all.substr(all.size() - 8));
    // The seal is checked first, over the raw bytes, before any length read from the file is
    // trusted.
    if (seal.number() != formhash(all.substr(0, all.size() - 8)) ||
        in.take(sizeof magic) != std::string_view(magic, sizeof magic) ||
        in.take(in.number()) != key || in.number() != rules.size() ||
        in.number() != formhash(rules))
        return std::nullopt;
    wholelanguages whole;
    const uint64_t count = in.number();
    // A count larger than what remains makes the take fail, caught by ok() on the next line.
    const std::string_view flags = in.take(count);
    if (!in.ok()) return std::nullopt;
    whole.in.reserve(flags.size());
    for (const char f : flags) {
        // Only bytes 0 and 1 are flags; any other value means the entry is not one entryof wrote.
        if (f != '\0' && f != '\1') return std::nullopt;
        whole.in.push_back(f == '\1');
    }
    whole.filter = std::string(in.take(in.number()));
    if (!in.done()) return std::nullopt;
    return whole;
} catch (const std::bad_alloc&) {
    return std::nullopt;
}

bool storecached(const char* dir, std::string_view rules, std::string_view key,
                 const wholelanguages& whole) try {
    struct stat st {};
    if (!dir || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || !trusted(st)) return false;
    const std::string path = entrypath(dir);
    const std::string temp = temporaryname(path);
    sysio sys;
    // What a scorer killed while it stored left behind.
    removeleftovers(sys, path);
    const std::string entry = entryof(rules, key, whole);
    // An entry larger than loadcached would read is not written.
    if (entry.size() > largestentry) return false;
    const fdholder fd(
        sys.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    // fsync before rename, so the name points at either the old entry or a new one whole on disk;
    // on any failure the temporary file is removed and the old entry stays.
    if (!writeall(sys, fd.get(), entry) || sys.fsync(fd.get()) != 0 ||
        sys.rename(temp.c_str(), path.c_str()) != 0) {
        sys.unlink(temp.c_str());
        return false;
    }
    return true;
} catch (const std::bad_alloc&) {
    return false;
}

}  // namespace pst
