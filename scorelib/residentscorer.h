// The resident scorer's side, for its process: the rule set it holds, read
// once and kept for every message, each client checked and its request
// taken without a worker, and answered with the output the plugin would
// give alone, or refused, upon which the plugin scores alone. The protocol
// itself stays inside the library, shared with the plugin's side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "holders.h"
#include "ruleset.h"

namespace pst {

// The rule file as the scorer read it: its identity and bytes, which every
// client's rule file must have, and the rule set made from them.
struct fileidentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    // A same-size edit with its time of modification put back still
    // changes the time of change.
    struct timespec modified {};
    struct timespec changed {};
    bool operator==(const fileidentity& o) const;
};
fileidentity identityof(const char* path);

struct heldrules {
    fileidentity file, form;
    std::unique_ptr<ruleset> rules;
    // The whole-language prefilter is attached: made, or taken from the
    // cache.
    bool whole = false, cached = false;
};

// Where the whole-language prefilter is kept between starts (null: not
// kept), and what its entry must have been made by (prefiltercachekey).
struct prefiltercache {
    const char* dir = nullptr;
    std::string key;
};
// The key of entries made by the program at version on its libraries.
std::string prefiltercachekey(std::string_view version);

// The rule file at rulepath with its compiled form at formpath (null for
// none), with every pattern's whole language in a prefilter taken from the
// cache where it holds one for these bytes, or else made where
// wholelanguage is true (seconds), and then kept in the cache; null where
// the file cannot be opened or read whole, or is not a regular file.
// Exhausted memory is thrown as memoryexhausted.
std::shared_ptr<const heldrules> holdrules(const char* rulepath, const char* formpath,
                                           bool wholelanguage, const prefiltercache& cache = {});

// Whether the files at rulepath and formpath are still those held (by their
// identity, size and times of modification and change): false once one was replaced or
// written.
bool stillheld(const heldrules& held, const char* rulepath, const char* formpath);

// A client's request: the debug level and the descriptors it passed.
struct scorerrequest {
    int debug = 0;
    fdholder message, rules;
};

// Whether the peer at conn is root, the scorer's user or in its group: the
// socket's mode lets no one else connect, and a socket opened wider by hand
// still serves no one else.
bool allowedpeer(int conn);

// Takes the request waiting at conn, without waiting for one; false for
// anything but one whole and well formed, every descriptor that came with
// it closed.
bool takerequest(int conn, scorerrequest& request);

// The largest message the scorer reads: its memory stays bounded, and the
// plugin scores a larger one alone.
constexpr uint64_t largestmessage = uint64_t{64} << 20;

// Answers the request at conn: the message scored against held (null: none
// held) where the rule file it passed is the one held and the message is
// no larger than largestmessage, otherwise a refusal, upon which the client
// scores alone. An answer the client does not take within waitms is
// abandoned. The evaluation stops between rules once the client has hung
// up or deadline has passed, and then nothing is sent: false.
bool answerrequest(int conn, const scorerrequest& request, const heldrules* held, int waitms,
                   std::chrono::steady_clock::time_point deadline);

// The refusal, for a request that could not be taken.
void refuse(int conn);

}  // namespace pst
