// A pattern read once, left to right, as the library reads it: a tree of
// byte sets, assertions, lookarounds, sequences and alternations, each with
// its repeat. Every analysis of a pattern is derived from this one reading:
// the literals every match holds and the work at one start position
// (shape.h), the prefilter's strings and quiet bound (prefilterpattern.h)
// and check's findings on a pattern's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fastpath/patternsyntax.h"

namespace pst {

struct patternnode {
    // reference: a back-reference or a call of a group, whose bytes are
    // another part's; an analysis that meets one knows nothing.
    enum class kind { bytes, assertion, look, seq, alt, reference };
    kind k = kind::seq;
    // bytes: exactly the bytes it matches, as the library's tables (those
    // of the C locale) have them, under the options in force where it
    // stands.
    byteset set;
    // seq: its parts in order; alt: its alternatives, each a seq; look: the
    // alternation it looks for.
    std::vector<patternnode> kids;
    uint64_t min = 1, max = 1;
    // The repeat never gives back a length ("a*+", "(?:ab)++").
    bool possessive = false;
    // assertion: '^', '$', or the escape's letter ('b', 'B', 'A', 'z', 'Z',
    // 'G', 'K').
    unsigned char assertion = 0;
    // alt: a group "(...)", "(?:...)" or "(?<name>...)", or the pattern's
    // top; false for an atomic group or one that sets options.
    bool plain = true;
    // Filled in by the analysis that needs it (prefilterpattern.cpp): the
    // most ways one iteration can end at one start position, 0 where that
    // is not known.
    uint64_t atonce = 0;
    // bytes: where the item starts in the pattern; nowhere for a byte
    // quoted between "\\Q" and "\\E", before which nothing can be put.
    size_t at = nowhere;
    static constexpr size_t nowhere = SIZE_MAX;
};

struct patterntree {
    // False where the pattern holds what is not read here (verbs,
    // conditionals, extended mode, properties, ...): nothing else is set,
    // and each analysis gives its answer for "anything".
    bool read = false;
    // An option makes part of it caseless (each byte set says which).
    bool caseless = false;
    bool options = false;     // it sets an option somewhere
    bool multiline = false;   // among them "m"
    bool references = false;  // it holds a back-reference or a call of a group
    bool resets = false;      // it holds "\K"
    patternnode root;         // an alt
};

patterntree readpattern(std::string_view pattern);

}  // namespace pst
