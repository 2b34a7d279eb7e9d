// Scoring messages against the rules of one rule file: the one way in.
//
// A ruleset is made on an open rule file and reads it when first asked
// about it or when a message is first scored against it; after that it
// never changes, and any number of threads may score messages against it
// at once. score() gives exactly the output of the straightforward
// evaluation (one library search over the whole text for every rule) on
// every path, wherever no search is cut by the work budget. The lines it
// has go to the caller's sink, or to the plugin's streams. evalscore and
// countmatches (scorelib.h) are thin wrappers over this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sink.h"

namespace pst {

// Where an evaluation spends its time, in seconds.
struct evalprofile {
    double read = 0;     // reading the message and building the scan text
    double fold = 0;     // the folded text
    double compile = 0;  // compiling patterns
    double search = 0;   // counting
    double stats = 0;    // the statistics rewrite
    int budgetcuts = 0;  // searches ended by the work budget
    int unsearched = 0;  // rules left out: a prefilter or the form's literals
    // Searches that ran the library's compiled matcher, and those of them
    // that an error of its own made again interpreted.
    int compiled = 0;
    int recompiled = 0;
};

// What one rule's searches in one message took, both passes and its
// compilation included: the time on the evaluating thread, whether the
// work budget ended one of them, and whether one ran compiled.
struct rulework {
    int line;
    uint64_t nanoseconds;
    bool cut;
    bool compiled;  // a search of it ran the library's compiled matcher
};

// One rule as the plugin reads it.
struct ruleline {
    int line;  // from 1
    bool exact;
    int weight;
    std::string_view pattern;  // followed by a NUL
};

// Every rule's whole language in one prefilter (made by
// makewholelanguages, in seconds, for rules kept for a long time): rule i
// goes unsearched in a message where in[i] and the prefilter does not flag
// it there, and its search would end quietly.
struct wholelanguages {
    std::string filter;  // serialized
    std::vector<bool> in;
};

// How the rules are read and a message scored. The plugin sets debug,
// formpath, statspath and the scorer; everything else is for the
// companion, the tests and the benchmark.
struct scoreoptions {
    // 0, or 2 for the debug marker's mode: weight-0 rules are counted too,
    // and the plugin's streams put every line on standard output.
    int debug = 0;
    // One library search over the whole text for every rule, with none of
    // the shortcuts that leave the output unchanged (no form either).
    bool straightforward = false;
    // The compiled form of the rule file (made by blocklistctl compile),
    // used where it was made from exactly these rules; null for none.
    const char* formpath = nullptr;
    // Each pattern compiled and analysed once, for every message after the
    // first: for scoring many messages. The plugin scores one, and frees
    // each pattern after its search.
    bool keepcompiled = false;
    // Where the time of each rule's latest hit is recorded, when that file
    // exists; null never to record.
    const char* statspath = nullptr;
    // Where the lines go; null for the plugin's streams.
    evalsink* sink = nullptr;
    evalprofile* profile = nullptr;
    // Each rule's work appended in the order of the rule file; null not to
    // time the rules, as the plugin does.
    std::vector<rulework>* work = nullptr;
    // The socket of a resident scorer: where it holds these rules and
    // answers within scorerwait milliseconds, its answer is the output, as
    // the evaluation here would give it, and the rules are never read
    // here. Only with the plugin's own streams.
    const char* scorer = nullptr;
    int scorerwait = 0;
    // The message is read at offsets of its own, leaving its descriptor's
    // (which the process that passed it shares) as it is.
    bool positioned = false;
};

class ruleset {
   public:
    // The rule file open at fd, read when first needed: fd must stay open
    // until then, and is never taken over. Only a regular file holds
    // rules; anything else scores 0. A read error ends the rules at what
    // was read, and readfailed() says so. Exhausted memory while reading is
    // thrown as memoryexhausted (where score() reads, it is told to the
    // sink).
    ruleset(int fd, const scoreoptions& how);
    ~ruleset();
    ruleset(const ruleset&) = delete;
    ruleset& operator=(const ruleset&) = delete;

    // Before the set is shared: its rules' whole languages, for a set that
    // keeps its patterns compiled. False, with nothing changed, where the
    // prefilter cannot be loaded or is another set's.
    bool usewholelanguages(const wholelanguages& whole);

    // Every rule, weight 0 included, in the order of the file.
    const std::vector<ruleline>& rules() const;
    // The file's bytes as read.
    std::string_view text() const;
    bool readfailed() const;
    int readerror() const;  // the errno of the failed read

    // For the library itself: what it holds once read (opaque outside it),
    // where it was read from, and the one reading, by whoever asks first.
    struct impl;
    struct source {
        int fd;
        const char* formpath;
        bool keepcompiled;
    };
    // Not std::call_once: memory gone while reading is thrown, and an
    // exception does not unwind through pthread_once in a plugin that
    // links its own libgcc.
    template <typename reader>
    impl& internals(reader&& read) const {
        if (!isread_.load(std::memory_order_acquire)) {
            const std::lock_guard<std::mutex> lock(reading_);
            if (!impl_) {
                impl_ = read(source_);
                isread_.store(true, std::memory_order_release);
            }
        }
        return *impl_;
    }
    int descriptor() const { return source_.fd; }

   private:
    // Nothing is allocated until the rules are read, so that memory gone
    // from the start is met where the message is read first.
    source source_;
    mutable std::mutex reading_;
    mutable std::atomic<bool> isread_{false};
    mutable std::unique_ptr<impl> impl_;
};

// The message open at messagefd (readable; never taken over) scored against
// the rules: each rule that hits told to the sink, the diagnostics too, and
// the hits recorded at how.statspath. Exhausted memory is told to the sink
// and scores 0 (the plugin's streams end the process with status 1).
int score(const ruleset& rules, int messagefd, const scoreoptions& how);

// Opens a file for reading without waiting for a writer (a FIFO would make
// an ordinary open wait forever); -1 on failure.
int openforreading(const char* path);

}  // namespace pst
