// A rule's pattern as the multi-pattern prefilter sees it: a few strings of
// which every match of the pattern holds one, read from the pattern as the
// library reads it (its assertions, lookarounds and options only make that
// a larger set of texts), and written as plain bytes, so that no difference
// of flags, assertions or character tables between two regular-expression
// engines can make the prefilter miss a match. And how long a text may be
// for the library's search of the pattern to stay far within its limits at
// every start position: where none of the strings occurs in such a text,
// the search would count 0 and report nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fastpath/patternsyntax.h"

namespace pst {

struct prefilterpattern {
    // False where the pattern holds something not read here (back-
    // references, recursion, verbs, "\K", extended mode, ...), where no few
    // strings of three bytes or more are in every match (the prefilter would
    // flag it in most texts), or where no text is short enough for its
    // search to be certainly quiet. Such a pattern is always searched.
    bool usable = false;
    std::vector<std::string> strings;
    // The longest text in which a search of the pattern that finds no match
    // certainly ends without reaching a limit of the library.
    uint64_t quietupto = 0;
};

prefilterpattern prefilterfor(std::string_view pattern);

// Within a text of n bytes, no start position costs the library's matcher
// more calls than this (its match limit counts them): the quiet bound's
// model, never below the library's own count. UINT64_MAX where the pattern
// holds what the model does not read, or the count is too large to say.
uint64_t matchercallsupto(std::string_view pattern, uint64_t n);

// Whether no search of the pattern in a text of n bytes can end with an
// error of the library: at no start position does it cost the matcher more
// calls than quietcalls allows, nor nest them deeper than its memory holds.
bool quietwithin(std::string_view pattern, uint64_t n);
// The longest text for which that holds (UINT64_MAX: any; 0 also where
// the pattern holds what the model does not read).
uint64_t quietupto(std::string_view pattern);

// The sets of the pattern's repeats that the model, for n bytes after a
// start position, lets run fewer iterations than they may take. Each spans
// only bytes of its set, so that in a text of any length whose runs of
// bytes from each set are no longer than n, no start position costs more
// than matchercallsupto(pattern, n). False where one of them may take any
// byte, or the pattern holds what the model does not read.
bool runsetsupto(std::string_view pattern, uint64_t n, std::vector<byteset>& sets);

// A text longer than quietupto(pattern) is as quiet where none of its runs
// of bytes from one of these sets is longer than upto: each repeat that a
// longer text could run further than the bound allows spans only bytes of
// its set. known is false where that says nothing (a repeat of any byte,
// or the pattern holds what the model does not read).
struct quietruns {
    uint64_t upto = 0;
    bool known = false;
    std::vector<byteset> sets;
};
quietruns quietrunsof(std::string_view pattern);

// The pattern's whole language made larger, in a syntax that no two
// engines read differently: explicit byte classes, groups, alternatives and
// counted repeats, with every assertion and lookaround left out (they only
// restrict) and no option. Every match of the pattern, as the library reads
// it, is a match of this. Empty where the pattern holds what is not read
// here, or a class of no byte.
std::string wholelanguageof(std::string_view pattern);

// The most strings a pattern may have.
constexpr uint32_t prefilterstrings = 256;

// The most calls of the library's matcher at one start position that the
// quiet bound allows: half of its default match limit, and never more than
// half of the limit the installed library was built with. The count it is
// held to already takes every alternative, group and length given back as
// a call, and twice that.
constexpr uint64_t quietcalls = 5'000'000;

}  // namespace pst
