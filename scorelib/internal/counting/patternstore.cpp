/*
 * Compiles, analyses and bounds each pattern at most once per slot, however many threads ask for
 * it. Every accessor uses the same order: an acquire load of the entry's flag as the lock-free
 * fast path, then, under filling_, a relaxed recheck, the fill, and a release store of the flag. A
 * thread that sees the flag set therefore sees the member it guards already filled.
 */
#include "counting/patternstore.h"

#include <algorithm>
#include <new>

#include "fastpath/prefilterpattern.h"
#include "system/outofmemory.h"

namespace pst {

// One compiled form per watch value, indexed by the enum's integer value (none, starts, items).
struct patternstore::entry {
    // Set, with release, once the member beside it holds its final value.
    std::atomic<bool> compiledready[3] = {false, false, false};
    regexholder code[3];
    std::atomic<bool> shaped{false};
    std::unique_ptr<patternshape> shape;
    std::atomic<bool> quietready{false};
    quietruns quiet;
};

patternstore::patternstore(size_t slots) : entries_(new entry[slots]) {}

patternstore::~patternstore() = default;

const regexcode* patternstore::compiled(size_t slot, const char* pattern, watch how) {
    entry& e = entries_[slot];
    const auto i = static_cast<size_t>(how);
    if (e.compiledready[i].load(std::memory_order_acquire)) return e.code[i].get();
    const std::lock_guard<std::mutex> hold(filling_);
    // Relaxed is enough here: the mutex orders this read after any earlier filler's store.
    if (!e.compiledready[i].load(std::memory_order_relaxed)) {
        try {
            e.code[i] = compileregex(pattern, how);
            // Made before any thread searches it: the compile changes the
            // code the other library keeps it in.
            if (e.code[i]) compilematcher(*e.code[i]);
        } catch (const std::bad_alloc&) {
            outofmemory(nomemoryforsearch);
        }
        // Set even when the pattern does not compile, so a null result is kept and not compiled
        // again.
        e.compiledready[i].store(true, std::memory_order_release);
    }
    return e.code[i].get();
}

const patternshape& patternstore::shapeof(size_t slot, std::string_view pattern) {
    entry& e = entries_[slot];
    if (e.shaped.load(std::memory_order_acquire)) return *e.shape;
    const std::lock_guard<std::mutex> hold(filling_);
    if (!e.shaped.load(std::memory_order_relaxed)) {
        // If analyse or the allocation throws, shaped stays false and a later call tries again.
        e.shape = std::make_unique<patternshape>(analyse(pattern));
        e.shaped.store(true, std::memory_order_release);
    }
    return *e.shape;
}

bool patternstore::quietin(size_t slot, std::string_view pattern, textindex& text) {
    entry& e = entries_[slot];
    if (!e.quietready.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> hold(filling_);
        if (!e.quietready.load(std::memory_order_relaxed)) {
            e.quiet = quietrunsof(pattern);
            e.quietready.store(true, std::memory_order_release);
        }
    }
    const quietruns& q = e.quiet;
    // A text no longer than the bound is quiet even when the runs are not known.
    if (text.size() <= q.upto) return true;
    if (!q.known) return false;
    return std::all_of(q.sets.begin(), q.sets.end(),
                       [&](const byteset& set) { return text.runatmost(set, q.upto); });
}

}  // namespace pst
