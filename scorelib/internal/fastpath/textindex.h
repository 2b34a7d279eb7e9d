// Facts about one text that let most rules skip their search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fastpath/literalscan.h"
#include "fastpath/shape.h"

namespace pst {

// Answers about one text, computed on demand and kept for the next rule.
class textindex {
   public:
    explicit textindex(std::string_view text) : text_(text) {}

    uint64_t size() const { return text_.size(); }
    // The longest run of consecutive bytes of the text that are all in set;
    // after endpasses, for a set not asked before, the text's length.
    uint64_t longestrun(const byteset& set);
    // Whether longestrun(set) <= most: asked first of a bound from one pass
    // over the text for every set (the longest stretch without one of the
    // bytes set lacks), so that most sets need no pass of their own.
    bool runatmost(const byteset& set, uint64_t most);
    // From now on no question costs a pass over the text: each that would
    // is answered by a bound never below the truth.
    void endpasses() { passes_ = false; }

    // Finds every given literal in one pass, for the questions below; without
    // memory for that, each question searches the text itself.
    void prime(const std::vector<std::string>& literals);

    // Whether literal occurs in the text; exact.
    bool contains(std::string_view literal);

    // Non-overlapping occurrences from left to right, as the library counts
    // a pattern without metacharacters.
    int countliteral(std::string_view literal);

    // The work of the answers so far, in bytes that a plain loop over the
    // text would read in the same time (about a nanosecond each): what a
    // compiled form's questions are charged by.
    uint64_t work() const { return work_; }

   private:
    // A bound never below longestrun(set); after endpasses, before the
    // pass it needs, the text's length.
    uint64_t runbound(const byteset& set);
    bool buildgrams();
    uint32_t tripleindex(const unsigned char* p) const;

    std::string_view text_;
    bool built_ = false;
    bool passes_ = true;
    uint32_t tablebits_ = 24;  // of the triples' table: hashed below 24
    byteset bytes_;
    std::vector<uint64_t> pairs_;    // 2^16 bits: every two-byte sequence
    std::vector<uint64_t> triples_;  // the three-byte sequences, hashed in a small text
    std::unordered_map<byteset, uint64_t> runs_;
    // For each byte, the longest stretch of the text without it; empty
    // until first asked.
    std::vector<uint64_t> gaps_;
    uint64_t work_ = 0;
    literalmap primed_;
    const literalfacts* primedfacts(std::string_view literal) const;
};

}  // namespace pst
