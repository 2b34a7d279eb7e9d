#include "fastpath/prefilterpattern.h"

#include <algorithm>
#include <string>
#include <vector>

#include "counting/regexbackend.h"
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
    // A repeat whose ends are one run of iterations, each ending one way
    // and going on one way: every end but the last is where the next
    // iteration starts.
    bool chain = false;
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

cost costof(const node& x, uint64_t n, const byteset* follow, const uint64_t* followfails);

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
                calls = saturatingadd(calls, costof(k, n, nullptr, nullptr).calls);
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

// The calls that kids[from...] and then what follows them (followfails,
// null where not known) run before they fail on a byte none of them can
// start with; false where that is not known.
bool restfailsatonce(const std::vector<node>& kids, size_t from, uint64_t n,
                     const uint64_t* followfails, uint64_t& calls) {
    calls = 0;
    if (failsatonce(kids, from, n, calls)) return true;
    if (!followfails) return false;
    calls = saturatingadd(calls, *followfails);
    return true;
}

// The byte sets that every match of x (of one iteration of it, where once)
// starts with, one for each byte, as far as they are fixed (at most 16);
// true where that is all of x.
bool headof(const node& x, std::vector<byteset>& out, bool once = false) {
    constexpr size_t longest = 16;
    const uint64_t min = once ? 1 : x.min, max = once ? 1 : x.max;
    if (min == 0) return false;
    std::vector<byteset> one;
    bool whole = true;
    switch (x.k) {
        case node::kind::bytes:
            one.push_back(x.set);
            break;
        case node::kind::assertion:
        case node::kind::look:
            break;
        case node::kind::reference:
            return false;
        case node::kind::seq:
            for (const node& k : x.kids)
                if (!headof(k, one)) {
                    whole = false;
                    break;
                }
            break;
        case node::kind::alt: {
            // Byte by byte, the union of the alternatives' heads, as far as
            // the shortest goes.
            std::vector<std::vector<byteset>> heads(x.kids.size());
            size_t common = longest;
            for (size_t b = 0; b < x.kids.size(); ++b) {
                whole = headof(x.kids[b], heads[b]) && whole;
                if (b > 0 && heads[b].size() != heads[0].size()) whole = false;
                common = std::min(common, heads[b].size());
            }
            for (size_t i = 0; i < common; ++i) {
                byteset any;
                for (const std::vector<byteset>& h : heads) any |= h[i];
                one.push_back(any);
            }
            break;
        }
    }
    const uint64_t times = whole ? min : 1;
    for (uint64_t t = 0; t < times; ++t)
        for (const byteset& b : one) {
            if (out.size() >= longest) return false;
            out.push_back(b);
        }
    return whole && min == max;
}

// Whether no match of x starts with a byte of next.
bool disjointstart(const node& x, const byteset& next) {
    byteset first;
    return firstof(x, first) && (first & next).none();
}

// The head of the parts from kids[from] on, and the part it ends in: a
// search that fails to match the head never gets past that part.
size_t headofrest(const std::vector<node>& kids, size_t from, std::vector<byteset>& head) {
    size_t last = from;
    while (last < kids.size()) {
        const size_t before = head.size();
        if (headof(kids[last], head)) {
            ++last;
            continue;
        }
        // A part that adds nothing to the head is never reached by a
        // search that fails to match it.
        if (head.size() == before && last > from) --last;
        return last;
    }
    return kids.size() - 1;
}

// Two alternatives that no text can start both: their heads differ in a
// byte that neither set shares.
bool exclusive(const std::vector<byteset>& a, const std::vector<byteset>& b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if ((a[i] & b[i]).none()) return true;
    return false;
}

// A part (c) and then the rest of its sequence: each way the part can end
// starts the rest anew.
cost then(const cost& c, const cost& rest) {
    return {saturatingadd(c.calls, saturatingmul(c.paths, rest.calls)),
            saturatingmul(c.paths, rest.paths), saturatingadd(c.depth, rest.depth)};
}

// What kids[from..to] cost as a sequence of their own, whatever follows.
cost partcost(const std::vector<node>& kids, size_t from, size_t to, uint64_t n) {
    cost rest{0, 1, 0};
    for (size_t i = to + 1; i-- > from;) {
        const cost c = costof(kids[i], n, nullptr, nullptr);
        rest = then(c, rest);
    }
    return rest;
}

// Whether no text can start both one iteration of x and a given head.
bool headsapart(const node& x, const std::vector<byteset>& head) {
    std::vector<byteset> mine;
    headof(x, mine, true);
    return exclusive(mine, head);
}

// At most how many of k neighbouring start positions a head can begin at:
// two of them are never closer than the least shift at which it may
// overlap itself.
uint64_t headsamong(const std::vector<byteset>& head, uint64_t k) {
    size_t shift = 1;
    for (; shift < head.size(); ++shift) {
        bool overlaps = true;
        for (size_t j = 0; j + shift < head.size() && overlaps; ++j)
            overlaps = (head[j] & head[j + shift]).any();
        if (overlaps) break;
    }
    return (k - 1) / shift + 1;
}

// The ways an alternation can end at one start position, where paths[b]
// are those of alternative b: only alternatives that one text can start
// all at once match there together, and every such set lies within one
// alternative and those it does not exclude.
uint64_t pathsatonce(const std::vector<node>& branches, const std::vector<uint64_t>& paths) {
    std::vector<std::vector<byteset>> heads(branches.size());
    for (size_t b = 0; b < branches.size(); ++b) headof(branches[b], heads[b]);
    uint64_t most = 0;
    for (size_t b = 0; b < branches.size(); ++b) {
        uint64_t together = paths[b];
        for (size_t c = 0; c < branches.size(); ++c)
            if (c != b && !exclusive(heads[b], heads[c]))
                together = saturatingadd(together, paths[c]);
        most = std::max(most, together);
    }
    return most;
}

// Narrows the ends of kids[i] (its cost c) to those from which the rest
// (from kids[i + 1] on, its cost rest) does more than fail, and adds the
// calls of the others. next and nextfails: how the rest starts and fails
// at once, where known.
void narrowends(const std::vector<node>& kids, size_t i, uint64_t n, const byteset* next,
                const uint64_t* nextfails, const cost& rest, cost& c) {
    const node& k = kids[i];
    if (c.paths <= 1) return;
    // A run of bytes, or of iterations, that what comes next cannot start
    // as it does goes on only from its last end; each other end is a call,
    // and what the rest runs before it fails at once.
    if (nextfails &&
        (k.k == node::kind::bytes ? (*next & k.set).none() : c.chain && disjointstart(k, *next))) {
        c.calls = saturatingadd(c.calls, saturatingmul(c.paths, saturatingadd(*nextfails, 1)));
        c.paths = 1;
        return;
    }
    // "g?" before what cannot start as g does: where g can start, going on
    // without it fails at once.
    const bool optional = k.k != node::kind::bytes && k.min == 0 && k.max == 1;
    if (optional && nextfails && disjointstart(k, *next)) {
        c.calls = saturatingadd(c.calls, saturatingadd(*nextfails, 1));
        c.paths -= 1;
        return;
    }
    // Where the rest begins with a fixed head, it gets past that head only
    // at some of the ends: at a run's ends, as often as the head fits;
    // after a run of iterations or "g?" whose own head parts from it, at
    // one end (at the ends "g?" makes). At the others it fails within the
    // parts that hold the head.
    if (i + 1 >= kids.size()) return;
    std::vector<byteset> head;
    const size_t last = headofrest(kids, i + 1, head);
    uint64_t past = c.paths;
    if (k.k == node::kind::bytes)
        past = headsamong(head, c.paths);
    else if ((c.chain || optional) && headsapart(k, head))
        past = c.chain ? 1 : c.paths - 1;
    if (past >= c.paths) return;
    const uint64_t within = std::min(partcost(kids, i + 1, last, n).calls, rest.calls);
    c.calls = saturatingadd(c.calls, saturatingmul(c.paths - past, saturatingadd(within, 1)));
    c.paths = past;
}

// A sequence: each way a part can end starts the rest anew, but for the
// ends narrowends finds.
cost seqcost(const node& x, uint64_t n, const byteset* follow, const uint64_t* followfails) {
    cost rest{0, 1, 0};
    for (size_t i = x.kids.size(); i-- > 0;) {
        byteset next;
        const bool known = startswith(x.kids, i + 1, follow, next);
        uint64_t nextfails = 0;
        const bool fails = known && restfailsatonce(x.kids, i + 1, n, followfails, nextfails);
        cost c = costof(x.kids[i], n, known ? &next : nullptr, fails ? &nextfails : nullptr);
        narrowends(x.kids, i, n, known ? &next : nullptr, fails ? &nextfails : nullptr, rest, c);
        rest = then(c, rest);
    }
    return {saturatingadd(rest.calls, 1), std::max<uint64_t>(rest.paths, 1),
            saturatingadd(rest.depth, 1)};
}

// One iteration of x, without its repeat. follow: the bytes that whatever
// comes after it starts with, where known; followfails: the calls that
// runs before it fails on any other byte, where known.
cost costonce(const node& x, uint64_t n, const byteset* follow, const uint64_t* followfails) {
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
            const cost in = costof(x.kids.front(), n, nullptr, nullptr);
            once = {saturatingadd(in.calls, 1), 1, saturatingadd(in.depth, 1)};
            break;
        }
        case node::kind::seq:
            once = seqcost(x, n, follow, followfails);
            break;
        case node::kind::alt: {
            once = {1, 0, 0};
            std::vector<uint64_t> paths;
            for (const node& k : x.kids) {
                const cost c = costof(k, n, follow, followfails);
                once.calls = saturatingadd(once.calls, saturatingadd(c.calls, 1));
                paths.push_back(c.paths);
                once.depth = std::max(once.depth, c.depth);
            }
            once.paths = pathsatonce(x.kids, paths);
            once.depth = saturatingadd(once.depth, 1);
            break;
        }
    }
    if (x.atonce != 0) once.paths = std::min(once.paths, x.atonce);
    return once;
}

// follow and followfails: what comes after x (see costonce).
cost costof(const node& x, uint64_t n, const byteset* follow, const uint64_t* followfails) {
    if (x.min == 1 && x.max == 1) return costonce(x, n, follow, followfails);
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
    // Each way an iteration ends tries another iteration, and then what
    // follows. The two are weighed apart: where the iteration's last part
    // cannot go on into a next one, only the end of its run starts it, and
    // the ways into the iterations do not multiply. Where the analyses meet
    // the same work, it is counted twice.
    cost exit = costonce(x, n, follow, followfails);
    cost next = exit;
    if (x.max > 1) {
        byteset again;
        uint64_t againfails = 0;
        if (firstof(x, again)) {
            const bool fails = groupfailsatonce(x, n, againfails);
            next = costonce(x, n, &again, fails ? &againfails : nullptr);
            exit.calls = saturatingadd(exit.calls, next.calls);
            exit.depth = std::max(exit.depth, next.depth);
        } else {
            exit = costonce(x, n, nullptr, nullptr);
            next = exit;
        }
    }
    cost r;
    r.depth = saturatingadd(saturatingmul(most, saturatingadd(exit.depth, 1)), 1);
    r.calls = 1;
    r.paths = x.min == 0 ? 1 : 0;
    if (next.paths <= 1) {
        // One way into each iteration: as many iterations as there may be.
        const uint64_t runs = next.paths == 0 ? std::min<uint64_t>(most, 1) : most;
        const uint64_t exits =
            runs >= std::max<uint64_t>(x.min, 1) ? runs - std::max<uint64_t>(x.min, 1) + 1 : 0;
        r.calls = saturatingadd(r.calls, saturatingmul(runs, saturatingadd(exit.calls, 1)));
        r.paths = saturatingadd(r.paths, saturatingmul(exits, exit.paths));
        r.chain = exit.paths <= 1 && least > 0;
        return r;
    }
    uint64_t ways = 1;
    for (uint64_t k = 1; k <= most && r.calls < saturated; ++k) {
        r.calls = saturatingadd(r.calls, saturatingmul(ways, saturatingadd(exit.calls, 1)));
        if (k >= x.min) r.paths = saturatingadd(r.paths, saturatingmul(ways, exit.paths));
        ways = saturatingmul(ways, next.paths);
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

// Half of the library's own match limit, as it was built: the model is
// checked against the library's count, the half is for what it has not met.
uint64_t quietlimit() {
    return std::min(quietcalls, defaultmatchlimit() / 2);
}

bool quiet(const node& root, uint64_t n, uint64_t limit) {
    const cost c = costof(root, n, nullptr, nullptr);
    return boundedcalls(c) <= limit && c.depth <= quietdepth;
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
    return boundedcalls(costof(root, n, nullptr, nullptr));
}

namespace {

uint64_t quietupto(const node& root, uint64_t limit) {
    constexpr uint64_t anylength = uint64_t{1} << 40;
    if (quiet(root, anylength, limit)) return UINT64_MAX;
    uint64_t lo = 0, hi = anylength;  // quiet(lo), !quiet(hi)
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (quiet(root, mid, limit) ? lo : hi) = mid;
    }
    return lo;
}

// Every byte a match of x can take (lookarounds' bytes too: a superset).
byteset alphabetof(const node& x) {
    if (x.k == node::kind::bytes) return x.set;
    byteset all;
    for (const node& k : x.kids) all |= alphabetof(k);
    return all;
}

// The sets of the repeats under x that the model, with n bytes left, lets
// run fewer iterations than they may take: false where one of them may
// take any byte, so that its run is the text's length.
bool runsets(const node& x, uint64_t n, std::vector<byteset>& sets) {
    for (const node& k : x.kids)
        if (!runsets(k, n, sets)) return false;
    if (x.min == 1 && x.max == 1) return true;
    const uint64_t least = leastbytes(x);
    const bool full = least == 0 ? x.max != unboundedrepeat : x.max <= saturatingadd(n / least, 1);
    if (full) return true;
    const byteset set = alphabetof(x);
    if (set.all()) return false;
    if (std::find(sets.begin(), sets.end(), set) == sets.end()) sets.push_back(set);
    return true;
}

void appendbyte(std::string& out, unsigned b) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 15];
}

// False for a class of no byte, which no engine writes alike.
bool appendclass(std::string& out, const byteset& set) {
    if (set.none()) return false;
    out += '[';
    for (unsigned b = 0; b < 256;) {
        if (!set.test(b)) {
            ++b;
            continue;
        }
        unsigned e = b;
        while (e + 1 < 256 && set.test(e + 1)) ++e;
        appendbyte(out, b);
        if (e > b) {
            out += '-';
            appendbyte(out, e);
        }
        b = e + 1;
    }
    out += ']';
    return true;
}

bool appendlanguage(std::string& out, const node& x) {
    std::string one;
    switch (x.k) {
        case node::kind::assertion:
        case node::kind::look:
            return true;  // they only restrict: left out, the language grows
        case node::kind::reference:
            return false;
        case node::kind::bytes:
            if (!appendclass(one, x.set)) return false;
            break;
        case node::kind::seq:
            one += "(?:";
            for (const node& k : x.kids)
                if (!appendlanguage(one, k)) return false;
            one += ')';
            break;
        case node::kind::alt:
            one += "(?:";
            for (size_t i = 0; i < x.kids.size(); ++i) {
                if (i) one += '|';
                if (!appendlanguage(one, x.kids[i])) return false;
            }
            one += ')';
            break;
    }
    out += one;
    if (x.min == 1 && x.max == 1) return true;
    // The library allows no count above 65535.
    if (x.min > 65535 || (x.max != unboundedrepeat && x.max > 65535)) return false;
    out += '{' + std::to_string(x.min) + ',';
    if (x.max != unboundedrepeat) out += std::to_string(x.max);
    out += '}';
    return true;
}

}  // namespace

std::string wholelanguageof(std::string_view pattern) {
    node root;
    std::string out;
    if (!readtree(pattern, root) || !appendlanguage(out, root)) return "";
    return out;
}

bool runsetsupto(std::string_view pattern, uint64_t n, std::vector<byteset>& sets) {
    node root;
    return readtree(pattern, root) && runsets(root, n, sets);
}

quietruns quietrunsof(std::string_view pattern) {
    quietruns out;
    node root;
    const uint64_t limit = quietlimit();
    if (!readtree(pattern, root) || !quiet(root, 0, limit)) return out;
    out.upto = quietupto(root, limit);
    out.known = out.upto != UINT64_MAX && runsets(root, out.upto, out.sets);
    if (!out.known) out.sets.clear();
    return out;
}

bool quietwithin(std::string_view pattern, uint64_t n) {
    node root;
    return readtree(pattern, root) && quiet(root, n, quietlimit());
}

uint64_t quietupto(std::string_view pattern) {
    node root;
    const uint64_t limit = quietlimit();
    if (!readtree(pattern, root) || !quiet(root, 0, limit)) return 0;
    return quietupto(root, limit);
}

prefilterpattern prefilterfor(std::string_view pattern) {
    prefilterpattern out;
    node root;
    if (!readtree(pattern, root)) return out;
    const uint64_t limit = quietlimit();
    if (!quiet(root, 0, limit)) return out;
    const facts f = factsof(root);
    const strings& any = better(f.within, f.exact);
    if (shortestof(any) < shortestuseful) return out;
    out.strings = any.s;
    out.quietupto = quietupto(root, limit);
    out.usable = true;
    return out;
}

}  // namespace pst
