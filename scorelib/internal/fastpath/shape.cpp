#include "fastpath/shape.h"

#include <algorithm>
#include <climits>

#include "fastpath/saturating.h"
#include "fastpath/textindex.h"

namespace pst {

namespace {

using node = patternnode;

// Candidate sets of required literals are compared by their shortest member:
// the longer, the rarer in a text.
size_t strength(const std::vector<std::string>& set) {
    size_t s = SIZE_MAX;
    for (const auto& l : set) s = std::min(s, l.size());
    return set.empty() ? 0 : s;
}

// The analysed class: bytes with any repeat, "^", "$", "\b" and "\B", and
// plain groups that are not repeated.
bool analysed(const node& n, bool top) {
    switch (n.k) {
        case node::kind::bytes:
            return true;
        case node::kind::assertion:
            return n.assertion == '^' || n.assertion == '$' || n.assertion == 'b' ||
                   n.assertion == 'B';
        case node::kind::alt:
            if (!n.plain) return false;
            [[fallthrough]];
        case node::kind::seq:
            if (!top && (n.min != 1 || n.max != 1)) return false;
            return std::all_of(n.kids.begin(), n.kids.end(),
                               [](const node& k) { return analysed(k, false); });
        case node::kind::look:
        case node::kind::reference:
            return false;
    }
    return false;
}

void endrun(std::string& run, std::vector<std::string>& best) {
    if (strength({run}) > strength(best)) best = {run};
    run.clear();
}

std::vector<std::string> requiredof(const node& alt);

// The strongest literal every match of a sequence holds: a run of single
// bytes, across assertions, or what a group requires.
std::vector<std::string> requiredinsequence(const node& seq) {
    std::vector<std::string> best;
    std::string run;
    for (const node& n : seq.kids) {
        if (n.k == node::kind::alt) {
            std::vector<std::string> inner = requiredof(n);
            endrun(run, best);
            if (strength(inner) > strength(best)) best = std::move(inner);
        } else if (n.k == node::kind::bytes && n.set.count() == 1) {
            // "ab{2,5}c" holds "abb" and "bbc"; "ab*c" holds "a" and "c".
            // A long repeat is cut to 64 bytes at either end of it.
            const char byte = static_cast<char>(n.set._Find_first());
            const auto k = static_cast<size_t>(std::min<uint64_t>(n.min, 64));
            run.append(k, byte);
            if (n.max != n.min || n.min > 64) {
                endrun(run, best);
                run.assign(k, byte);
            }
        } else if (n.k == node::kind::bytes) {
            endrun(run, best);
        }
    }
    endrun(run, best);
    return best;
}

// The union of the alternatives' required literals, or none if one has
// none.
std::vector<std::string> requiredof(const node& alt) {
    std::vector<std::string> all;
    for (const node& seq : alt.kids) {
        const std::vector<std::string> best = requiredinsequence(seq);
        if (best.empty()) return {};
        all.insert(all.end(), best.begin(), best.end());
    }
    return all;
}

void bytesof(const node& n, byteset& out) {
    if (n.k == node::kind::bytes) out |= n.set;
    for (const node& k : n.kids) bytesof(k, out);
}

// Every byte of the class matches one byte per repeat; assertions none.
uint64_t longest(const node& n) {
    if (n.k == node::kind::assertion) return 0;
    if (n.k == node::kind::bytes) return n.max;
    uint64_t most = 0;
    for (const node& seq : n.kids) {
        uint64_t sum = 0;
        for (const node& item : seq.kids) sum = saturatingadd(sum, longest(item));
        most = std::max(most, sum);
    }
    return most;
}

// Whether a repeat that scans runs again inside a give-back, walking the
// pattern in its order: a repeat that may run further than this scans.
constexpr uint64_t scan = 64;

struct givebackwalk {
    // What one group holds.
    struct marks {
        bool scans = false;      // a repeat that scans
        bool givesback = false;  // a repeat that gives back
    };
    bool found = false;
    bool givenback = false;  // a repeat before here can give back
    byteset scanned;

    static bool givesback(const node& n) { return n.min != n.max && !n.possessive; }

    // The bytes that what follows kids[i] in its sequence can start with;
    // every byte where that may lie outside the sequence or in a group.
    static byteset following(const std::vector<node>& kids, size_t i) {
        byteset first;
        for (size_t j = i + 1; j < kids.size(); ++j) {
            const node& k = kids[j];
            if (k.k == node::kind::assertion) continue;  // it only restricts
            if (k.k != node::kind::bytes) break;
            first |= k.set;
            if (k.min > 0) return first;
        }
        return allbytes();
    }

    // after: the bytes that what follows n can start with.
    void walk(const node& n, const byteset& after, marks& around) {
        if (n.k == node::kind::assertion) return;
        if (n.k == node::kind::bytes) {
            if (n.max > scan) {
                found = found || givenback;
                around.scans = true;
                scanned |= n.set;
            }
            // Followed by a byte it cannot match, the repeat never gives
            // back: the library makes it possessive, as in "\w+@".
            if (givesback(n) && (after & n.set).any()) givenback = around.givesback = true;
            return;
        }
        marks inner;
        if (n.k == node::kind::seq) {
            for (size_t i = 0; i < n.kids.size(); ++i) walk(n.kids[i], following(n.kids, i), inner);
        } else {
            for (const node& k : n.kids) walk(k, allbytes(), inner);
        }
        if (givesback(n)) {
            // Each iteration that gives back inside runs the next one's
            // scans again.
            found = found || (inner.scans && inner.givesback);
            givenback = around.givesback = true;
        }
        around.scans = around.scans || inner.scans;
        around.givesback = around.givesback || inner.givesback;
    }
};

void notegiveback(const patterntree& tree, patternshape& shape) {
    // A back-reference compares as far as its group reached, and a call
    // runs a group again from elsewhere.
    if (!tree.read || tree.references) return;
    givebackwalk w;
    givebackwalk::marks top;
    w.walk(tree.root, allbytes(), top);
    shape.rescans = w.found;
    shape.scans = w.scanned;
    // Either case of a letter too.
    for (unsigned c = 'a'; c <= 'z'; ++c)
        if (shape.scans.test(c) || shape.scans.test(c - 'a' + 'A'))
            shape.scans.set(c).set(c - 'a' + 'A');
}

// The matcher's calls at one start position, walking the search tree: a
// repeat of a single item calls the matcher once for each length it tries, a
// group once for each alternative; literals, classes and assertions are
// matched inline. paths counts the ways to reach the next item.
struct walk {
    uint64_t paths = 1;
    uint64_t calls = 0;
    // The bytes its repeats scan inline, which no call of the matcher counts:
    // each path into a repeat scans as far as the repeat can reach.
    uint64_t scanned = 0;
};

// Runs: anything with longestrun(set), the longest stretch of the text whose
// bytes are all in set.
template <class Runs>
void measure(const std::vector<node>& items, walk& w, Runs& text);

// next: the item that follows n in its sequence, if any.
template <class Runs>
void measure(const node& n, const node* next, walk& w, Runs& text) {
    if (n.k == node::kind::assertion) return;
    if (n.k == node::kind::alt) {
        w.calls = saturatingadd(w.calls, saturatingmul(w.paths, n.kids.size()));
        uint64_t paths = 0;
        for (const node& alt : n.kids) {
            walk a{w.paths, 0, 0};
            measure(alt.kids, a, text);
            w.calls = saturatingadd(w.calls, a.calls);
            w.scanned = saturatingadd(w.scanned, a.scanned);
            paths = saturatingadd(paths, a.paths);
        }
        w.paths = paths;
        return;
    }
    if (n.max == n.min) {
        w.scanned = saturatingadd(w.scanned, saturatingmul(w.paths, n.min));
        return;
    }
    uint64_t longest = n.max;
    // A repeat cannot run past the longest stretch of text it matches.
    if (n.max - n.min > 64) longest = std::min(n.max, text.longestrun(n.set));
    // It scans up to one byte beyond its run before it stops.
    w.scanned = saturatingadd(w.scanned, saturatingmul(w.paths, saturatingadd(longest, 1)));
    if (longest < n.min) {
        w.paths = 0;  // it cannot match here at all
        return;
    }
    const uint64_t lengths = longest - n.min + 1;
    w.calls = saturatingadd(w.calls, saturatingmul(w.paths, lengths));
    // Followed by a byte it cannot match, as in "[a-z]+ deal": a shorter
    // length leaves a byte of the run next, which fails at once; only the
    // longest goes on.
    if (next && next->k == node::kind::bytes && next->min > 0 && (next->set & n.set).none()) return;
    w.paths = saturatingmul(w.paths, lengths);
}

template <class Runs>
void measure(const std::vector<node>& items, walk& w, Runs& text) {
    for (size_t i = 0; i < items.size(); ++i)
        measure(items[i], i + 1 < items.size() ? &items[i + 1] : nullptr, w, text);
}

bool consumesnothing(const node& n) {
    if (n.k == node::kind::assertion) return true;
    if (n.k == node::kind::bytes) return n.max == 0;
    for (const node& alt : n.kids)
        for (const node& item : alt.kids)
            if (!consumesnothing(item)) return false;
    return true;
}

}  // namespace

bool matchesonlyempty(const patternshape& shape) {
    return shape.simple && shape.root && consumesnothing(*shape.root);
}

bool isliteral(std::string_view pattern) {
    return pattern.find_first_of("\\^$.[|()?*+{") == std::string_view::npos;
}

patternshape analyse(std::string_view pattern) {
    patternshape shape;
    const patterntree tree = readpattern(pattern);
    notegiveback(tree, shape);
    if (!tree.read || tree.options || tree.references || tree.resets || !analysed(tree.root, true))
        return shape;
    shape.simple = true;
    shape.required = requiredof(tree.root);
    bytesof(tree.root, shape.matchbytes);
    shape.longestmatch = longest(tree.root);
    shape.root = std::make_shared<const node>(tree.root);
    return shape;
}

uint64_t countedcalls(const patternshape& shape, textindex& text) {
    if (!shape.simple || !shape.root) return UINT64_MAX;
    walk w;
    measure(*shape.root, nullptr, w, text);
    return w.calls;
}

bool positionwork(const patternshape& shape, textindex& text, uint64_t& calls, uint64_t& scanned) {
    if (!shape.simple || !shape.root) return false;
    walk w;
    measure(*shape.root, nullptr, w, text);
    calls = w.calls;
    scanned = w.scanned;
    return true;
}

namespace {

// A text whose longest runs are all of one length, noting the sets asked
// about.
struct anytext {
    uint64_t length;
    std::vector<byteset>* asked = nullptr;
    uint64_t longestrun(const byteset& set) const {
        if (asked && std::find(asked->begin(), asked->end(), set) == asked->end())
            asked->push_back(set);
        return length;
    }
};

}  // namespace

uint64_t countedcallsupto(const patternshape& shape, uint64_t run) {
    if (!shape.simple || !shape.root) return UINT64_MAX;
    walk w;
    anytext text{run};
    measure(*shape.root, nullptr, w, text);
    return w.calls;
}

uint64_t positionworkupto(const patternshape& shape, uint64_t run) {
    if (!shape.simple || !shape.root) return UINT64_MAX;
    walk w;
    anytext text{run};
    measure(*shape.root, nullptr, w, text);
    return saturatingadd(w.calls, w.scanned);
}

std::vector<byteset> runsets(const patternshape& shape) {
    std::vector<byteset> sets;
    if (!shape.simple || !shape.root) return sets;
    walk w;
    anytext text{0, &sets};
    measure(*shape.root, nullptr, w, text);
    return sets;
}

}  // namespace pst
