// What the resident scorer answers for one message: the evaluation's lines
// as the sink was told them, and the score, in a few bytes a record. The
// plugin tells its own sink the same, in the same order, and records the
// rules that hit itself, so that its output is what it gives alone.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "rules/rulefile.h"
#include "sink.h"

namespace pst {

class hitlog;

// Every call kept as a record; the message read is not: the plugin's sink
// makes nothing of it.
class answersink final : public evalsink {
   public:
    void message(const read&) override {}
    void hit(const rulehit& h) override;
    void compilefailed(const char* pattern, int line) override;
    void searchfailed(int rc, const char* pattern, int line) override;
    void cannotopen(file which) override;
    void readfailed(file which) override;
    void exhausted(const char* text) override;
    // Once the client at conn has hung up, or deadline has passed, when it
    // was told to watch one; true from then on.
    bool abandoned() override;

    // Watches the client at conn, whose plugin waits until deadline.
    void watch(int conn, std::chrono::steady_clock::time_point deadline);

    // The records, then the score. An evaluation that ran out of memory
    // answers that the plugin scores alone: it may have the memory.
    std::string finish(int score);
    // The answer that sends the plugin back to its own evaluation.
    static std::string refusal();

   private:
    std::string out_;
    bool exhausted_ = false;
    int client_ = -1;
    bool gone_ = false;  // once gone, for good
    std::chrono::steady_clock::time_point deadline_{}, looked_{};
};

// Tells sink each record of a whole answer, notes each hit in hits (when
// not null) at the time when, and gives the score. False, with nothing told,
// where the answer is a refusal, is not whole and well formed, or is not
// what scoring the rules of the file the plugin opened (its lines as read)
// could give: a pattern that is no rule's, a weight or a running score
// that does not add up.
bool replayanswer(std::string_view answer, const rulefile& rules, evalsink& sink, hitlog* hits,
                  time_t when, int& score);

// The largest answer a plugin takes: a hit per rule of a rule file of many
// megabytes.
constexpr size_t largestanswer = size_t{64} << 20;

}  // namespace pst
