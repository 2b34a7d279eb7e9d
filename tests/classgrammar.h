// Character classes made from a grammar of their parts, and the bytes the
// library and the pattern's tree each say one matches: the exhaustive class
// test and the class fuzz target hold the tree to the library with these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "counting/regexbackend.h"
#include "fastpath/patterntree.h"

namespace classgrammar {

// The parts a class is made of: bytes, escapes of one byte, ranges, class
// escapes and POSIX classes, negated or not.
inline std::vector<std::string> members() {
    std::vector<std::string> m = {
        "a",      "A",     "z",        "Q",        "0",      "_",      "-",    "^",
        ":",      "\xe9",  "\\]",      "\\\\",     "\\-",    "\\^",    "\\xe9", "\\x41",
        "\\x7a",  "\\101", "\\0",      "\\cA",     "\\cz",   "\\n",    "\\b",  "\\e",
        "a-f",    "A-F",   "Z-a",      "\\x41-\\x5a", "0-9", "!-/",    "\\0-\\37", "\\x5b-\\x7b",
        "\\d",    "\\D",   "\\w",      "\\W",      "\\s",    "\\S",
    };
    for (const char* name : {"alpha", "digit", "alnum", "lower", "upper", "xdigit", "space",
                             "blank", "cntrl", "graph", "print", "punct", "word", "ascii"}) {
        m.push_back(std::string("[:") + name + ":]");
        m.push_back(std::string("[:^") + name + ":]");
    }
    return m;
}

// Where a class stands: the options in force there, set in each way the
// library knows (for the whole rest, in a group, scoped, undone).
struct context {
    const char* before;
    const char* after;
};
inline std::vector<context> contexts() {
    return {{"", ""},           {"(?i)", ""},          {"(?i)(?-i)", ""}, {"(?i:", ")"},
            {"(?i)(?-i:", ")"}, {"(?:(?i))", ""},      {"(?i)(?:", ")"},  {"(?-i)(?i)", ""},
            {"(?s)(?im)", ""},  {"(?:(?i)|", ")"}};
}

inline std::string classof(bool negated, const std::vector<std::string>& parts) {
    std::string c = negated ? "[^" : "[";
    for (const std::string& p : parts) c += p;
    return c + "]";
}

// The pattern as the capitals pass searches it: every byte upper-cased but
// the one after a backslash.
inline std::string uppercased(std::string_view p) {
    std::string out(p);
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\\') {
            ++i;
        } else if (out[i] >= 'a' && out[i] <= 'z') {
            out[i] = static_cast<char>(out[i] - 'a' + 'A');
        }
    }
    return out;
}

// The bytes each of which the library matches as the whole of a one-byte
// text; false where the pattern does not compile.
inline bool librarybytes(const std::string& pattern, pst::byteset& out) {
    const pst::regexholder re = pst::compileregex(pattern.c_str(), pst::watch::none);
    if (!re) return false;
    std::string all(256, '\0');
    for (unsigned b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
    pst::regexmatcher m(*re, size_t{1} << 20);
    out.reset();
    size_t from = 0, s = 0, e = 0;
    while (from < all.size() && m.exec(all, from, 1000, nullptr, s, e) > 0) {
        if (e == s + 1) out.set(static_cast<unsigned char>(all[s]));
        from = e > from ? e : from + 1;
    }
    return true;
}

// The one byte set of the tree, wherever groups put it; false where the
// tree refuses the pattern or holds anything else that consumes a byte.
inline bool treebytes(const std::string& pattern, pst::byteset& out) {
    const pst::patterntree tree = pst::readpattern(pattern);
    if (!tree.read) return false;
    int found = 0;
    auto walk = [&](auto& self, const pst::patternnode& n) -> void {
        if (n.k == pst::patternnode::kind::bytes) {
            if (++found == 1 && n.min == 1 && n.max == 1) out = n.set;
            if (n.min != 1 || n.max != 1) found = 2;
            return;
        }
        if (n.k == pst::patternnode::kind::look) return;
        for (const pst::patternnode& k : n.kids) self(self, k);
    };
    walk(walk, tree.root);
    return found == 1;
}

}  // namespace classgrammar
