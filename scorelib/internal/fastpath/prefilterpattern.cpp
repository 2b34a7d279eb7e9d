#include "fastpath/prefilterpattern.h"

#include <algorithm>
#include <vector>

#include "fastpath/patterntree.h"
#include "fastpath/saturating.h"

#ifndef POSTSENTINEL_MATCHER_MEMORY_MIB
#define POSTSENTINEL_MATCHER_MEMORY_MIB 192
#endif

namespace pst {
namespace {

using node = patternnode;

constexpr uint64_t saturated = UINT64_MAX;

// Sets of strings, of which every match of a part of a pattern holds one
// (or, exactly, is one): what FilteredRE2 calls atoms. Sets are kept small,
// and a set whose shortest string is short says little of a text.
constexpr size_t moststrings = 32;                     // of a product
constexpr size_t mostalternatives = prefilterstrings;  // of a union
constexpr size_t shortestuseful = 3;

struct strings {
    bool known = false;
    std::vector<std::string> s;
};

size_t shortestof(const strings& x) {
    if (!x.known || x.s.empty()) return 0;
    size_t least = SIZE_MAX;
    for (const std::string& t : x.s) least = std::min(least, t.size());
    return least;
}

// The more telling of two: longer shortest strings, then fewer strings.
const strings& better(const strings& a, const strings& b) {
    const size_t la = shortestof(a), lb = shortestof(b);
    if (la != lb) return la > lb ? a : b;
    return a.s.size() <= b.s.size() ? a : b;
}

strings product(const strings& a, const strings& b) {
    strings out;
    if (!a.known || !b.known || a.s.size() * b.s.size() > moststrings) return out;
    out.known = true;
    for (const std::string& x : a.s)
        for (const std::string& y : b.s) out.s.push_back(x + y);
    std::sort(out.s.begin(), out.s.end());
    out.s.erase(std::unique(out.s.begin(), out.s.end()), out.s.end());
    return out;
}

strings unionof(const strings& a, const strings& b) {
    strings out;
    if (!a.known || !b.known || a.s.size() + b.s.size() > mostalternatives) return out;
    out.known = true;
    out.s = a.s;
    out.s.insert(out.s.end(), b.s.begin(), b.s.end());
    std::sort(out.s.begin(), out.s.end());
    out.s.erase(std::unique(out.s.begin(), out.s.end()), out.s.end());
    return out;
}

// exact: every match of the node is one of these; within: every match holds
// one of these; edge: every match starts with one of these and ends with
// one of these (a repeat's first and last iterations).
struct facts {
    strings exact, within, edge;
};

facts factsof(const node& x);

facts once(const node& x) {
    facts f;
    switch (x.k) {
        case node::kind::bytes:
            if (x.set.count() <= moststrings / 8) {
                f.exact.known = true;
                for (unsigned b = 0; b < 256; ++b)
                    if (x.set.test(b)) f.exact.s.emplace_back(1, static_cast<char>(b));
            }
            break;
        case node::kind::assertion:
        case node::kind::look:
            f.exact.known = true;
            f.exact.s.emplace_back();
            break;
        case node::kind::seq: {
            f.exact.known = true;
            f.exact.s.emplace_back();
            strings run = f.exact;  // the parts just before, back to the last unknown one
            for (const node& k : x.kids) {
                const facts kf = factsof(k);
                f.exact = product(f.exact, kf.exact);
                f.within = better(f.within, better(kf.within, kf.exact));
                // The run goes on into the part's start, and on from its end
                // only where it is all of the part.
                strings longer = product(run, kf.exact.known ? kf.exact : kf.edge);
                f.within = better(f.within, longer);
                if (!kf.exact.known)
                    run = kf.edge;
                else if (longer.known)
                    run = std::move(longer);
                else
                    run = kf.exact;
            }
            break;
        }
        case node::kind::reference:  // never read into a tree here
            break;
        case node::kind::alt: {
            bool first = true;
            for (const node& k : x.kids) {
                const facts kf = factsof(k);
                const strings& holds = better(kf.within, kf.exact);
                f.exact = first ? kf.exact : unionof(f.exact, kf.exact);
                f.within = first ? holds : unionof(f.within, holds);
                first = false;
            }
            break;
        }
    }
    return f;
}

facts factsof(const node& x) {
    facts one = once(x);
    if (x.min == 1 && x.max == 1) return one;
    facts f;
    if (x.min == 0) {
        // Perhaps absent: exact only as "x?".
        if (x.max == 1) {
            strings none;
            none.known = true;
            none.s.emplace_back();
            f.exact = unionof(one.exact, none);
        }
        return f;
    }
    // The first min iterations follow each other in every match.
    strings first = one.exact;
    for (uint64_t i = 1; i < x.min && first.known; ++i) first = product(first, one.exact);
    if (x.min == x.max) f.exact = first;
    f.edge = first;
    f.within = better(better(one.within, one.exact), first);
    return f;
}

// An upper bound on the matcher's calls at one start position with n bytes
// of text after it, the ways the node can end there, and the nesting of
// calls.
struct cost {
    uint64_t calls = 0, paths = 0, depth = 0;
};

bool firstof(const node& k, byteset& first);

// The bytes that what comes at kids[from...] starts with (a superset), and
// then follow (null where that is not known): false where that is not
// known, as when all of the kids may be absent and follow is null.
bool startswith(const std::vector<node>& kids, size_t from, const byteset* follow, byteset& out) {
    byteset all;
    for (size_t i = from; i < kids.size(); ++i) {
        const node& k = kids[i];
        if (k.k == node::kind::assertion || k.k == node::kind::look) continue;  // only restrict
        byteset first;
        if (!firstof(k, first)) return false;
        all |= first;
        // What may be absent lets the next part start the match.
        if (k.min > 0) {
            out = all;
            return true;
        }
    }
    if (!follow) return false;
    out = all | *follow;
    return true;
}

// The bytes a match of one iteration of k starts with.
bool firstof(const node& k, byteset& first) {
    switch (k.k) {
        case node::kind::bytes:
            first = k.set;
            return true;
        case node::kind::seq:
            return startswith(k.kids, 0, nullptr, first);
        case node::kind::alt:
            for (const node& branch : k.kids) {
                byteset b;
                if (!firstof(branch, b)) return false;
                first |= b;
            }
            return true;
        default:
            return false;
    }
}

// Every way the node can match, where there are few and each is a fixed
// string: a string once for each way, so that two ways to the same string
// count twice, as the matcher tries both.
bool ways(const node& x, std::vector<std::string>& out) {
    constexpr size_t most = 64;
    std::vector<std::string> once;
    switch (x.k) {
        case node::kind::bytes:
            if (x.set.count() > most) return false;
            for (unsigned b = 0; b < 256; ++b)
                if (x.set.test(b)) once.emplace_back(1, static_cast<char>(b));
            break;
        case node::kind::assertion:
        case node::kind::look:
        case node::kind::reference:
            return false;  // a way may fail on what lies around it, not on its bytes
        case node::kind::seq:
            once.emplace_back();
            for (const node& k : x.kids) {
                std::vector<std::string> part, longer;
                if (!ways(k, part) || once.size() * part.size() > most) return false;
                for (const std::string& a : once)
                    for (const std::string& b : part) longer.push_back(a + b);
                once = std::move(longer);
            }
            break;
        case node::kind::alt:
            for (const node& k : x.kids) {
                std::vector<std::string> part;
                if (!ways(k, part) || once.size() + part.size() > most) return false;
                once.insert(once.end(), part.begin(), part.end());
            }
            break;
    }
    if (x.min != 1 || x.max != 1) {
        if (x.min != 0 || x.max != 1) return false;
        once.emplace_back();  // "x?"
    }
    out = std::move(once);
    return true;
}

// The ways of a node of fixed strings that can end at one start position:
// only those whose strings are prefixes of one text, so at most the longest
// chain of strings each a prefix of the next.
uint64_t waysatonce(const std::vector<std::string>& strings) {
    uint64_t most = 0;
    for (const std::string& s : strings) {
        uint64_t chain = 0;
        for (const std::string& t : strings) chain += s.compare(0, t.size(), t) == 0;
        most = std::max(most, chain);
    }
    return most;
}

// The fewest bytes one iteration of x matches.
uint64_t leastbytes(const node& x) {
    uint64_t least = 0;
    switch (x.k) {
        case node::kind::bytes:
            return 1;
        case node::kind::assertion:
        case node::kind::look:
        case node::kind::reference:
            return 0;
        case node::kind::seq:
            for (const node& k : x.kids)
                least = saturatingadd(least, k.min == 0 ? 0 : saturatingmul(k.min, leastbytes(k)));
            return least;
        case node::kind::alt:
            least = saturated;
            for (const node& k : x.kids)
                least = std::min(least, k.min == 0 ? 0 : saturatingmul(k.min, leastbytes(k)));
            return least;
    }
    return 0;
}

cost costof(const node& x, uint64_t n, const byteset* follow);

bool failsatonce(const std::vector<node>& kids, size_t from, uint64_t n, uint64_t& calls);

// The calls a group makes before each of its alternatives fails on its
// first byte: one to enter it, one for each alternative and what that
// alternative runs before it reads.
bool groupfailsatonce(const node& g, uint64_t n, uint64_t& calls) {
    calls = saturatingadd(calls, 1);
    if (g.k == node::kind::seq) return failsatonce(g.kids, 0, n, calls);
    for (const node& branch : g.kids) {
        calls = saturatingadd(calls, 1);
        if (branch.k != node::kind::seq || !failsatonce(branch.kids, 0, n, calls)) return false;
    }
    return true;
}

// What the parts from kids[from] on run, where they cannot start with the
// byte at hand, before the first of them that must match fails on it: a
// lookaround runs whole, a part that may be absent is tried and then passed
// over, and a group tries each of its alternatives. False where every part
// may be absent, so that what fails is outside them.
bool failsatonce(const std::vector<node>& kids, size_t from, uint64_t n, uint64_t& calls) {
    for (size_t i = from; i < kids.size(); ++i) {
        const node& k = kids[i];
        switch (k.k) {
            case node::kind::assertion:
                break;
            case node::kind::look:
                calls = saturatingadd(calls, costof(k, n, nullptr).calls);
                break;
            case node::kind::bytes:
                if (k.min > 0) return true;
                calls = saturatingadd(calls, 1);
                break;
            default: {
                uint64_t inside = 0;
                if (!groupfailsatonce(k, n, inside)) return false;
                calls = saturatingadd(calls, saturatingadd(inside, 1));
                if (k.min > 0) return true;
            }
        }
    }
    return false;
}

// follow: the bytes that whatever comes after x starts with, where known.
cost costof(const node& x, uint64_t n, const byteset* follow) {
    // After an iteration of a repeat comes another, or what follows it.
    byteset again;
    const byteset* after = follow;
    if (x.min != 1 || x.max != 1) {
        after = nullptr;
        if (follow && x.k != node::kind::bytes && firstof(x, again)) {
            again |= *follow;
            after = &again;
        }
    }
    cost once;
    switch (x.k) {
        case node::kind::bytes:
        case node::kind::assertion:
            // Matched inside the matcher's loop, without a call of its own.
            once = {0, 1, 0};
            break;
        case node::kind::reference:  // never read into a tree here
            return {saturated, saturated, saturated};
        case node::kind::look: {
            const cost in = costof(x.kids.front(), n, nullptr);
            once = {saturatingadd(in.calls, 1), 1, saturatingadd(in.depth, 1)};
            break;
        }
        case node::kind::seq: {
            // Each way a part can end starts the rest anew; but a repeat of
            // bytes that the next part cannot start with can only go on
            // from where its run ends: every shorter length fails at once.
            cost rest{0, 1, 0};
            for (size_t i = x.kids.size(); i-- > 0;) {
                byteset next;
                const bool known = startswith(x.kids, i + 1, after, next);
                cost c = costof(x.kids[i], n, known ? &next : nullptr);
                // Each length given back is one call, and what the rest
                // runs before it fails at once.
                uint64_t each = 1;
                if (x.kids[i].k == node::kind::bytes && c.paths > 1 && known &&
                    (next & x.kids[i].set).none() && failsatonce(x.kids, i + 1, n, each)) {
                    c.calls = saturatingadd(c.calls, saturatingmul(c.paths, each));
                    c.paths = 1;
                }
                rest = {saturatingadd(c.calls, saturatingmul(c.paths, rest.calls)),
                        saturatingmul(c.paths, rest.paths), saturatingadd(c.depth, rest.depth)};
            }
            once = {saturatingadd(rest.calls, 1), std::max<uint64_t>(rest.paths, 1),
                    saturatingadd(rest.depth, 1)};
            break;
        }
        case node::kind::alt: {
            once = {1, 0, 0};
            for (const node& k : x.kids) {
                const cost c = costof(k, n, after);
                once.calls = saturatingadd(once.calls, saturatingadd(c.calls, 1));
                once.paths = saturatingadd(once.paths, c.paths);
                once.depth = std::max(once.depth, c.depth);
            }
            once.depth = saturatingadd(once.depth, 1);
            break;
        }
    }
    if (x.atonce != 0) once.paths = std::min(once.paths, x.atonce);
    if (x.min == 1 && x.max == 1) return once;
    // No repeat runs more often than its iterations fit in the bytes left,
    // and once more. One whose iterations may match empty runs out to its
    // full count, empty iterations included; unbounded, it stops at the
    // first empty one after those it must make.
    const uint64_t least = leastbytes(x);
    uint64_t most = std::min(x.max, saturatingadd(n / std::max<uint64_t>(least, 1), 1));
    if (least == 0)
        most = x.max == unboundedrepeat ? saturatingadd(x.min, saturatingadd(n, 1)) : x.max;
    const uint64_t ends = most >= x.min ? most - x.min + 1 : 1;
    if (x.k == node::kind::bytes) {
        // Scanned inline; each length given back is one call.
        return {saturatingadd(most, 2), ends, 2};
    }
    cost r;
    r.depth = saturatingadd(saturatingmul(most, saturatingadd(once.depth, 1)), 1);
    if (once.paths <= 1) {
        r.calls = saturatingadd(saturatingmul(most, saturatingadd(once.calls, 1)), 1);
        r.paths = ends;
        return r;
    }
    // Every way the iterations so far can end starts the next.
    uint64_t ways = 1;
    r.calls = 1;
    r.paths = x.min == 0 ? 1 : 0;
    for (uint64_t k = 1; k <= most && r.calls < saturated; ++k) {
        r.calls = saturatingadd(r.calls, saturatingmul(ways, saturatingadd(once.calls, 1)));
        ways = saturatingmul(ways, once.paths);
        if (k >= x.min) r.paths = saturatingadd(r.paths, ways);
    }
    if (r.calls >= saturated) r.paths = saturated;
    return r;
}

// The deepest nesting of the matcher's calls the quiet bound allows: frames
// of a kilobyte (the classic library's is smaller, PCRE2's far smaller) in
// an eighth of the memory a deep search may take.
constexpr uint64_t quietdepth = (uint64_t{POSTSENTINEL_MATCHER_MEMORY_MIB} << 20) / 8 / 1024;

// Notes in every node the ways one iteration of it can end at once.
void noteways(node& x) {
    for (node& k : x.kids) noteways(k);
    if (x.k == node::kind::bytes) return;
    const uint64_t min = x.min, max = x.max;
    x.min = x.max = 1;
    std::vector<std::string> each;
    if (ways(x, each)) x.atonce = waysatonce(each);
    x.min = min;
    x.max = max;
}

// Twice the calls, and the first: a group's end or a retry may add one.
uint64_t boundedcalls(const cost& c) {
    return saturatingadd(saturatingmul(c.calls, 2), 2);
}

bool quiet(const node& root, uint64_t n) {
    const cost c = costof(root, n, nullptr);
    return boundedcalls(c) <= quietcalls && c.depth <= quietdepth;
}

// The pattern's tree with each node's ways noted; false where it holds
// what the analyses here do not read (references, "\K").
bool readtree(std::string_view pattern, node& root) {
    patterntree tree = readpattern(pattern);
    if (!tree.read || tree.references || tree.resets) return false;
    root = std::move(tree.root);
    noteways(root);
    return true;
}

}  // namespace

uint64_t matchercallsupto(std::string_view pattern, uint64_t n) {
    node root;
    if (!readtree(pattern, root)) return UINT64_MAX;
    return boundedcalls(costof(root, n, nullptr));
}

namespace {

uint64_t quietupto(const node& root) {
    constexpr uint64_t anylength = uint64_t{1} << 40;
    if (quiet(root, anylength)) return UINT64_MAX;
    uint64_t lo = 0, hi = anylength;  // quiet(lo), !quiet(hi)
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (quiet(root, mid) ? lo : hi) = mid;
    }
    return lo;
}

}  // namespace

bool quietwithin(std::string_view pattern, uint64_t n) {
    node root;
    return readtree(pattern, root) && quiet(root, n);
}

uint64_t quietupto(std::string_view pattern) {
    node root;
    if (!readtree(pattern, root) || !quiet(root, 0)) return 0;
    return quietupto(root);
}

prefilterpattern prefilterfor(std::string_view pattern) {
    prefilterpattern out;
    node root;
    if (!readtree(pattern, root)) return out;
    if (!quiet(root, 0)) return out;
    const facts f = factsof(root);
    const strings& any = better(f.within, f.exact);
    if (shortestof(any) < shortestuseful) return out;
    out.strings = any.s;
    out.quietupto = quietupto(root);
    out.usable = true;
    return out;
}

}  // namespace pst
