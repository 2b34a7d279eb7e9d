// Inside score(): what the library's own code, its tests and its benchmark
// add to scoreoptions (the system calls and the work budget), and one read
// message scored against a ruleset's rules.
#pragma once

#include <string_view>

#include "ruleset.h"

namespace pst {

class sysio;
class hitlog;
struct searchlimits;

// Null for the real system calls and the default budget.
struct scoreinternals {
    sysio* system = nullptr;
    const searchlimits* limits = nullptr;
};

int score(const ruleset& rules, int messagefd, const scoreoptions& how,
          const scoreinternals& inner);

// how with the debug level and the statistics file set, for a caller that
// scores with one set of options at several levels.
inline scoreoptions withdebug(scoreoptions how, int debug, const char* statspath) {
    how.debug = debug;
    how.statspath = statspath;
    return how;
}

// evalscore with options: the files opened by path, as the plugin opens
// them; a message that cannot be opened is told to the sink.
int scorepaths(const char* rulepath, const char* msgpath, const scoreoptions& how,
               const scoreinternals& inner = {});

// A message as the rules see it: the scan text, and the same folded to lower
// case, of the same length.
struct scanview {
    std::string_view text;
    std::string_view folded;
};

// Where the rules of a ruleset stand once it was asked to read them.
enum class rulesread { rules, unreadable, notregular };

// Reads the rules where they are not yet read, with sys.
rulesread readrules(const ruleset& rules, sysio& sys);

// The descriptor the rules are (or were) read from.
int rulesdescriptor(const ruleset& rules);

// The read message's score: each rule that hits told to the sink and noted
// in hits (when not null), the diagnostics too, and last a read error that
// ended the rule file. The rules must have been read. Exhausted memory is
// thrown as memoryexhausted.
int scorescan(const ruleset& rules, scanview message, evalsink& sink, const scoreoptions& how,
              const searchlimits* limits, hitlog* hits);

}  // namespace pst
