// The bytes the library and the pattern's tree each say a class matches:
// the exhaustive class test and the class fuzz target hold the tree to the
// library with these.
#pragma once

#include <cstddef>
#include <string>

#include "counting/regexbackend.h"
#include "fastpath/patterntree.h"

namespace classgrammar {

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
