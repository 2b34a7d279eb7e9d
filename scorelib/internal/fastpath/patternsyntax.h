// The lexical pieces of the pattern syntax, each read one way: escapes,
// quantifiers and the ends of classes. The pattern's tree (patterntree.h)
// reads with them, and so do check's case findings, which rewrite a
// pattern's text.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pst {

using byteset = std::bitset<256>;

constexpr uint64_t unboundedrepeat = UINT64_MAX;
constexpr size_t notsyntax = static_cast<size_t>(-1);

byteset allbytes();
byteset byterange(unsigned char lo, unsigned char hi);

// A byte written as an escape: "\n", "\t", ... or a non-alphanumeric byte.
bool literalescape(unsigned char e, unsigned char& out);

// The quantifier at p[i] ("*", "+", "?", "{n}", "{n,}", "{n,m}", each perhaps
// lazy or possessive): its length, 0 when there is none, notsyntax when it is
// malformed or followed by another. min and max get its range.
size_t readquantifier(std::string_view p, size_t i, uint64_t& min, uint64_t& max);

// The index after the "]" of the class whose members start at p[i], just
// after its "[", with escapes read as escapeend reads them and POSIX
// classes such as "[:alpha:]" read whole, as check's case findings need
// them; at most p.size().
size_t wholeclassend(std::string_view p, size_t i);

// The byte of the escape at p[i] (just after its backslash) that is one
// byte: "\n", "\x41", "\x{41}", "\.", ...; the index after it, or notsyntax.
size_t byteescape(std::string_view p, size_t i, unsigned char& out);

// The index after the escape at p[i] (a backslash) with the argument of those
// that take one: "\x41", "\x{41}", "\p{Lu}", "\k<name>", "\cA". At most
// p.size().
size_t escapeend(std::string_view p, size_t i);

}  // namespace pst
