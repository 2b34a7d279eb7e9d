// Where a search is watched inside its start positions: before each repeat
// of one item that the library runs over the text without calling its
// matcher (a byte or a class repeated; "." the library jumps over), so that
// the search sees each such scan as it begins and no other item costs a
// callout. The library's match limit bounds the rest: its calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fastpath/patternsyntax.h"

namespace pst {

// One repeat that scans: the bytes it runs over and the most it takes.
struct scanrepeat {
    byteset set;
    uint64_t max = 0;
};

// The pattern with the callout numbered k + 1 before its k-th scanning
// repeat, left to right. False where the pattern's tree does not read it, a
// repeat stands where nothing can be put before it, or there are more
// repeats than callout numbers: such a pattern gets the library's callout
// before every item instead.
struct scanwatched {
    std::string pattern;
    std::vector<scanrepeat> repeats;
};
bool scanwatchedpattern(std::string_view pattern, scanwatched& out);

// The callout numbers left for the repeats, below the start callout's.
constexpr size_t mostscanrepeats = 253;

}  // namespace pst
