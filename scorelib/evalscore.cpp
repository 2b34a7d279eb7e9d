#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "counting/counter.h"
#include "holders.h"
#include "message/casefold.h"
#include "message/message.h"
#include "message/reader.h"
#include "rules/rulefile.h"
#include "scorelib.h"
#include "scorer/answer.h"
#include "scorer/client.h"
#include "scoring/scoring.h"
#include "stats/stats.h"
#include "system/outofmemory.h"
#include "system/sysio.h"

namespace pst {
namespace {

// The message read from fd, and the same folded, as the rules see them.
struct foldedscan {
    scantext scan;
    cbuf folded;
    scanview text() const {
        return {std::string_view(scan.text.get(), scan.len),
                std::string_view(folded.get(), scan.len)};
    }
};

// Reads the message and tells the sink what was read; false where there is
// nothing to score.
bool readscan(evalsink& sink, sysio& sys, int messagefd, const scoreoptions& how, foldedscan& out) {
    evalprofile* profile = how.profile;
    struct stat st {};
    // A file whose size cannot be had cannot be read within it.
    if (sys.fstat(messagefd, &st) != 0) {
        sink.readfailed(evalsink::file::message);
        return false;
    }
    // Reads are bounded to size - 1 bytes: a file of fewer than two bytes has
    // nothing to give, and reading it that way would never reach its end.
    if (st.st_size < 2) return false;
    {
        stopwatch w(profile ? &profile->read : nullptr);
        out.scan = readmessage(sys, messagefd, static_cast<uint64_t>(st.st_size), how.positioned);
    }
    const scantext& scan = out.scan;
    // A read error ends the message read so far like the end of the file.
    if (scan.readfailed) sink.readfailed(evalsink::file::message);
    sink.message({std::string_view(scan.text.get() + scan.len - scan.subjectlen, scan.subjectlen),
                  std::string_view(scan.text.get(), scan.bodylen), scan.len, scan.headerended,
                  scan.encoded});
    stopwatch w(profile ? &profile->fold : nullptr);
    out.folded.reset(lcstrndup(scan.text.get(), scan.len));
    return true;
}

// Whether the rules that hit are to be recorded: asked before the message is
// read.
bool recordingto(sysio& sys, const char* statspath) {
    return statspath && statsenabled(sys, statspath);
}

bool regularfile(sysio& sys, int fd) {
    struct stat st {};
    return fd >= 0 && sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the resident scorer scored the message: its answer told to the
// sink and its hits recorded, as the evaluation here would. Both files must
// be regular: anything else takes the evaluation's own way.
bool scoredbyscorer(evalsink& sink, sysio& sys, int messagefd, int rulefd, const scoreoptions& how,
                    const char* statspath, int& score) {
    if (!how.scorer || how.sink) return false;
    const fdholder sock = connectscorer(how.scorer);
    if (!sock || !regularfile(sys, messagefd) || !regularfile(sys, rulefd)) return false;
    std::string answer;
    if (!askscorer(sock.get(), messagefd, rulefd, how.debug, how.scorerwait, answer)) return false;
    // The answer is held to the rules of the file this process opened, read
    // at offsets of their own: the evaluation here reads them again if the
    // answer does not fit them.
    rulefile rules;
    {
        boundedreader in(sys, rulefd, std::numeric_limits<uint64_t>::max(), true);
        readrulelines(in, rules);
        if (in.failed()) return false;
    }
    hitlog hits;
    if (!replayanswer(answer, rules, sink, statspath ? &hits : nullptr, std::time(nullptr), score))
        return false;
    if (statspath && !hits.empty()) {
        stopwatch w(how.profile ? &how.profile->stats : nullptr);
        hits.apply(sys, statspath);
    }
    return true;
}

// The evaluation proper; memory running out anywhere in it unwinds to
// score(). The rules are read only once the scorer did not answer and the
// message was read: a message with nothing to score never reads them.
int evaluatewith(evalsink& sink, sysio& sys, const ruleset& rules, int messagefd,
                 const scoreoptions& how, const scoreinternals& inner) {
    const char* statspath = recordingto(sys, how.statspath) ? how.statspath : nullptr;
    int scored = 0;
    try {
        if (scoredbyscorer(sink, sys, messagefd, rulesdescriptor(rules), how, statspath, scored))
            return scored;
    } catch (const std::bad_alloc&) {
        // Without memory for the answer, the evaluation here decides.
    }
    foldedscan scan;
    if (!readscan(sink, sys, messagefd, how, scan)) return 0;
    switch (readrules(rules, sys)) {
        case rulesread::unreadable:
            sink.readfailed(evalsink::file::rules);
            return 0;
        case rulesread::notregular:
            return 0;
        case rulesread::rules:
            break;
    }
    hitlog hits;
    const int total =
        scorescan(rules, scan.text(), sink, how, inner.limits, statspath ? &hits : nullptr);
    if (statspath && !hits.empty()) {
        stopwatch w(how.profile ? &how.profile->stats : nullptr);
        hits.apply(sys, statspath);
    }
    return total;
}

}  // namespace

int openforreading(const char* path) {
    sysio sys;
    return openforreading(sys, path);
}

int score(const ruleset& rules, int messagefd, const scoreoptions& how,
          const scoreinternals& inner) {
    streamsink streams(how.debug);
    evalsink& sink = how.sink ? *how.sink : streams;
    sysio realsystem;
    sysio& sys = inner.system ? *inner.system : realsystem;
    // Memory running out anywhere in the evaluation unwinds to here.
    try {
        return evaluatewith(sink, sys, rules, messagefd, how, inner);
    } catch (const memoryexhausted& x) {
        sink.exhausted(x.text);
        return 0;
    }
}

int score(const ruleset& rules, int messagefd, const scoreoptions& how) {
    return score(rules, messagefd, how, {});
}

int scorepaths(const char* rulepath, const char* msgpath, const scoreoptions& how,
               const scoreinternals& inner) {
    sysio realsystem;
    sysio& sys = inner.system ? *inner.system : realsystem;
    const fdholder message(openforreading(sys, msgpath));
    if (!message) {
        streamsink streams(how.debug);
        (how.sink ? *how.sink : streams).cannotopen(evalsink::file::message);
        return 0;
    }
    const fdholder rulefd(openforreading(sys, rulepath));
    return score(ruleset(rulefd.get(), how), message.get(), how, inner);
}

}  // namespace pst

int evalscore(const char* rulepath, const char* msgpath, int debug, const char* statspath) {
    pst::scoreoptions how;
    how.debug = debug;
    how.statspath = statspath;
    const int score = pst::scorepaths(rulepath, msgpath, how);
    std::fflush(stdout);  // the comment lines before whatever the caller writes next
    return score;
}
