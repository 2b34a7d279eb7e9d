#include "scorer/answer.h"

#include <poll.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "stats/stats.h"

namespace pst {
namespace {

// One byte names a record; numbers are four bytes, little end first; a
// pattern is its length and its bytes.
enum kind : char {
    hitrecord = 'H',
    compilerecord = 'C',
    searchrecord = 'S',
    openrecord = 'O',
    readrecord = 'R',
    scorerecord = 'E',
    refusalrecord = 'F',
};

void putnumber(std::string& out, int64_t v) {
    const auto u = static_cast<uint32_t>(static_cast<int32_t>(v));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

void puttext(std::string& out, const char* text) {
    const size_t n = std::strlen(text);
    putnumber(out, static_cast<int64_t>(n));
    out.append(text, n);
}

// Reads records from an answer; any read past its end or of a length out of
// place makes it bad, and every later read gives nothing.
class reader {
   public:
    explicit reader(std::string_view in) : in_(in) {}
    bool bad() const { return bad_; }
    bool done() const { return at_ == in_.size(); }
    char kind() { return take(1) ? in_[at_ - 1] : '\0'; }
    int number() {
        if (!take(4)) return 0;
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i)
            u |= static_cast<uint32_t>(static_cast<unsigned char>(in_[at_ - 4 + i])) << (8 * i);
        return static_cast<int32_t>(u);
    }
    // A NUL-terminated copy, kept as long as the reader.
    const char* text() {
        const int n = number();
        if (n < 0) bad_ = true;
        if (n < 0 || !take(static_cast<size_t>(n))) return "";
        texts_.emplace_back(in_.substr(at_ - static_cast<size_t>(n), static_cast<size_t>(n)));
        if (texts_.back().find('\0') != std::string::npos) bad_ = true;
        return texts_.back().c_str();
    }

   private:
    bool take(size_t n) {
        if (bad_ || in_.size() - at_ < n) {
            bad_ = true;
            return false;
        }
        at_ += n;
        return true;
    }
    std::string_view in_;
    size_t at_ = 0;
    bool bad_ = false;
    std::deque<std::string> texts_;  // a deque: the copies never move
};

// The sink is told nothing until the whole answer has been read: a call
// kept for later.
struct call {
    char kind;
    rulehit hit{};
    const char* pattern = nullptr;
    int rc = 0, line = 0;
};

bool readcall(reader& in, char k, call& c) {
    c.kind = k;
    switch (k) {
        case hitrecord:
            c.hit.line = in.number();
            c.hit.weight = in.number();
            c.hit.exact = in.number() != 0;
            c.hit.found = in.number();
            c.hit.capitals = in.number();
            c.hit.before = in.number();
            c.hit.after = in.number();
            c.hit.pattern = in.text();
            return true;
        case compilerecord:
            c.line = in.number();
            c.pattern = in.text();
            return true;
        case searchrecord:
            c.rc = in.number();
            c.line = in.number();
            c.pattern = in.text();
            return true;
        case openrecord:
        case readrecord:
            c.rc = in.number();
            return c.rc == 0 || c.rc == 1;
        default:
            return false;
    }
}

evalsink::file fileof(int n) {
    return n == 0 ? evalsink::file::message : evalsink::file::rules;
}

void tell(const call& c, evalsink& sink, hitlog* hits, time_t when) {
    switch (c.kind) {
        case hitrecord:
            if (hits) hits->add(c.hit.pattern, when);
            sink.hit(c.hit);
            break;
        case compilerecord:
            sink.compilefailed(c.pattern, c.line);
            break;
        case searchrecord:
            sink.searchfailed(c.rc, c.pattern, c.line);
            break;
        case openrecord:
            sink.cannotopen(fileof(c.rc));
            break;
        default:
            sink.readfailed(fileof(c.rc));
            break;
    }
}

// Whether text is pattern upper-cased as the capitals pass has it: every
// byte but the one after a backslash.
bool iscapitals(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        if (c == '\\' && i + 1 < text.size()) {
            if (text[i] != pattern[i] || text[i + 1] != pattern[i + 1]) return false;
            ++i;
            continue;
        }
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        if (static_cast<unsigned char>(text[i]) != c) return false;
    }
    return true;
}

// What scoring these rules could have told: each pattern a rule's at its
// line (or, for a failed compile or search, its capitals), each hit with
// its rule's weight and case, hits in the order of the file, the running
// score from 0 with each hit's share, and the score their sum. The scorer
// is trusted no further than this: a forged or damaged answer scores alone.
bool consistent(const std::vector<call>& calls, int score, const rulefile& rules) {
    uint32_t running = 0;
    int lastline = 0;
    for (const call& c : calls) {
        if (c.kind == hitrecord) {
            const rulehit& h = c.hit;
            const std::optional<ruleline> r = ruleatline(rules, h.line);
            if (!r || h.line <= lastline || r->pattern != h.pattern || r->weight != h.weight ||
                r->exact != h.exact || h.found <= 0 || h.capitals < 0 || (h.exact && h.capitals))
                return false;
            lastline = h.line;
            // Signed 32-bit arithmetic that wraps, as the score's.
            const uint32_t share =
                static_cast<uint32_t>(h.weight) *
                (static_cast<uint32_t>(h.found) + 2 * static_cast<uint32_t>(h.capitals));
            if (static_cast<int32_t>(running) != h.before) return false;
            running += share;
            if (static_cast<int32_t>(running) != h.after) return false;
        } else if (c.kind == compilerecord || c.kind == searchrecord) {
            const std::optional<ruleline> r = ruleatline(rules, c.line);
            if (!r || (r->pattern != c.pattern && !iscapitals(c.pattern, r->pattern))) return false;
        }
    }
    return static_cast<int32_t>(running) == score;
}

}  // namespace

void answersink::hit(const rulehit& h) {
    out_.push_back(hitrecord);
    for (const int v : {h.line, h.weight, h.exact ? 1 : 0, h.found, h.capitals, h.before, h.after})
        putnumber(out_, v);
    puttext(out_, h.pattern);
}

void answersink::compilefailed(const char* pattern, int line) {
    out_.push_back(compilerecord);
    putnumber(out_, line);
    puttext(out_, pattern);
}

void answersink::searchfailed(int rc, const char* pattern, int line) {
    out_.push_back(searchrecord);
    putnumber(out_, rc);
    putnumber(out_, line);
    puttext(out_, pattern);
}

void answersink::cannotopen(file which) {
    out_.push_back(openrecord);
    putnumber(out_, which == file::message ? 0 : 1);
}

void answersink::readfailed(file which) {
    out_.push_back(readrecord);
    putnumber(out_, which == file::message ? 0 : 1);
}

void answersink::exhausted(const char*) {
    exhausted_ = true;
}

void answersink::watch(int conn, std::chrono::steady_clock::time_point deadline) {
    client_ = conn;
    deadline_ = deadline;
}

bool answersink::abandoned() {
    if (client_ < 0 || gone_) return gone_;
    const auto now = std::chrono::steady_clock::now();
    // The connection is looked at every few milliseconds: a poll per rule
    // would cost a small message more than its searches.
    if (now < deadline_ && now - looked_ < std::chrono::milliseconds(5)) return false;
    looked_ = now;
    pollfd p{client_, POLLRDHUP, 0};
    gone_ = now >= deadline_ ||
            (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
    return gone_;
}

std::string answersink::finish(int score) {
    if (exhausted_ || out_.size() > largestanswer - 8) return refusal();
    out_.push_back(scorerecord);
    putnumber(out_, score);
    return std::move(out_);
}

std::string answersink::refusal() {
    return std::string(1, refusalrecord);
}

bool replayanswer(std::string_view answer, const rulefile& rules, evalsink& sink, hitlog* hits,
                  time_t when, int& score) {
    reader in(answer);
    std::vector<call> calls;
    for (;;) {
        const char k = in.kind();
        if (in.bad()) return false;
        if (k == scorerecord) {
            score = in.number();
            if (in.bad() || !in.done()) return false;
            break;
        }
        call c{};
        if (!readcall(in, k, c) || in.bad()) return false;
        calls.push_back(c);
    }
    if (!consistent(calls, score, rules)) return false;
    for (const call& c : calls) tell(c, sink, hits, when);
    return true;
}

}  // namespace pst
