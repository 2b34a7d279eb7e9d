// Records waiting to be folded into the statistics file. A scan that finds
// the file locked leaves its records beside it, in a file of the same format
// named STATS.pending.TIME.PID (TIME in nanoseconds, so that the names sort
// in the order they were left), written whole and synced before it is given
// that name: the next holder of the lock folds every such file in with its
// own records and removes it. Folding is idempotent (a line keeps the later
// time), so a holder killed between its rename and the removal costs nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stats/statslines.h"

namespace pst {

class sysio;

// A holder folds at most this many files and bytes of them at once; the
// rest wait for the next. A scan whose records would not fit in one file of
// that size never leaves them.
constexpr size_t pendingmostfiles = 4096;
constexpr size_t pendingmostbytes = size_t{4} << 20;

// The name this process leaves its records under, now.
std::string pendingname(std::string_view path);

// The pending files beside path, oldest first: regular files only.
std::vector<std::string> pendingfiles(std::string_view path);

// What a holder of the lock looks for beside path, in one listing: the
// pending files as above, and the temporary files of scans that no longer
// run (each was killed before its rename).
struct besidestats {
    std::vector<std::string> pending, stale;
};
besidestats listbeside(std::string_view path);

// The records of one pending file, appended to into. False when it is no
// regular file, cannot be read, or is larger than budget; budget shrinks by
// its size. A line whose time is no number is no record.
bool readpending(sysio& sys, const std::string& name, std::vector<recordedhit>& into,
                 size_t& budget);

// An empty STATS.pending beside the file says that records may have been
// left pending: made before any is left, removed only once none is left.
void markpending(sysio& sys, std::string_view path);

// Deleting the statistics file switches recording off and takes what was
// pending with it: the files of scans that no longer run are removed (a
// running scan removes its own when it finds the file gone). Without the
// mark, nothing is looked for.
void discardpending(sysio& sys, std::string_view path);

}  // namespace pst
