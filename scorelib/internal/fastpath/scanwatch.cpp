/*
 * Reads the pattern's tree and collects each repeat of a byte class that may take more than one
 * byte and not every byte. It sorts them by position and copies the pattern with a numbered
 * callout inserted before each one. The k-th repeat's set and maximum go to repeats[k-1], matching
 * callout k.
 */
#include "fastpath/scanwatch.h"

#include <algorithm>

#include "fastpath/patterntree.h"

namespace pst {

namespace {

struct placed {
    size_t at;
    scanrepeat repeat;
};

// False at a scanning repeat before which nothing can be put.
bool collect(const patternnode& n, std::vector<placed>& out) {
    if (n.k == patternnode::kind::bytes) {
        // Repeats of at most one byte, or of every byte, are left unwatched.
        if (n.max <= 1 || n.set.all()) return true;
        if (n.at == patternnode::nowhere) return false;
        out.push_back({n.at, {n.set, n.max}});
        return true;
    }
    for (const patternnode& k : n.kids)
        if (!collect(k, out)) return false;
    return true;
}

}  // namespace

bool scanwatchedpattern(std::string_view pattern, scanwatched& out) {
    const patterntree tree = readpattern(pattern);
    if (!tree.read) return false;
    std::vector<placed> repeats;
    // Sorting puts callouts left to right, so their numbers follow text order.
    if (!collect(tree.root, repeats) || repeats.size() > mostscanrepeats) return false;
    std::sort(repeats.begin(), repeats.end(),
              [](const placed& a, const placed& b) { return a.at < b.at; });
    out.pattern.clear();
    out.repeats.clear();
    size_t from = 0;
    for (placed& r : repeats) {
        out.pattern.append(pattern.substr(from, r.at - from));
        out.pattern.append("(?C").append(std::to_string(out.repeats.size() + 1)).append(")");
        out.repeats.push_back(r.repeat);
        // The repeat itself starts the next copied slice, after its callout.
        from = r.at;
    }
    out.pattern.append(pattern.substr(from));
    return true;
}

}  // namespace pst
