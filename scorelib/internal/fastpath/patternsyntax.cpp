/*
 * Reads the small lexical pieces of a pattern by index into a string_view: one-byte escapes,
 * repeat quantifiers, the extent of any escape and the extent of a bracket class. Each reader
 * takes a start index and returns a length, the index just past what it read, or notsyntax, so a
 * caller chains them by passing the returned index back in. escapeend and wholeclassend only find
 * extents and never return notsyntax. readquantifier and byteescape also check the syntax and hand
 * back the values they read.
 */
#include "fastpath/patternsyntax.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pst {
namespace {

bool isalnum_ascii(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isquantifier(unsigned char c) {
    return c == '*' || c == '+' || c == '?' || c == '{';
}

// Past the end this yields 0, which no digit, quantifier or hex test accepts, so loops built on it
// stop at the pattern's end without a separate size check.
unsigned char at(std::string_view p, size_t i) {
    return i < p.size() ? static_cast<unsigned char>(p[i]) : 0;
}

// Digits as the library reads a repeat count: at most 65535.
bool number(std::string_view p, size_t& i, uint64_t& out) {
    size_t digits = 0;
    out = 0;
    // At most six digits are read, and reaching six makes the result false, so "{123456}" fails
    // even before the 65535 test and "{65536}" fails on it. Zero digits, as in "{,5}", also fail.
    while (at(p, i) >= '0' && at(p, i) <= '9' && digits < 6) {
        out = out * 10 + (at(p, i) - '0');
        ++i;
        ++digits;
    }
    return digits > 0 && digits < 6 && out <= 65535;
}

}  // namespace

byteset allbytes() {
    return byteset().set();
}

byteset byterange(unsigned char lo, unsigned char hi) {
    byteset s;
    // The counter is unsigned rather than unsigned char, so hi = 255 ends the loop instead of
    // wrapping back to 0.
    for (unsigned c = lo; c <= hi; ++c) s.set(c);
    return s;
}

bool literalescape(unsigned char e, unsigned char& out) {
    switch (e) {
        case 'n':
            out = '\n';
            return true;
        case 't':
            out = '\t';
            return true;
        case 'r':
            out = '\r';
            return true;
        case 'f':
            out = '\f';
            return true;
        case 'e':
            out = 0x1B;
            return true;
        case 'a':
            out = 0x07;
            return true;
        default:
            // Any other byte stands for itself ("\." gives '.'). Letters, digits and the 0 that
            // at() gives past the end are refused here.
            if (e == 0 || isalnum_ascii(e)) return false;
            out = e;
            return true;
    }
}

// For "{2,5}?" at i: min is 2 and max is 5, i moves past "}" and then past the lazy "?", and the
// result is 6. Another quantifier right after, as in "a**" or "a{2}{3}", gives notsyntax. With no
// quantifier, min = max = 1 and the result is 0.
size_t readquantifier(std::string_view p, size_t i, uint64_t& min, uint64_t& max) {
    const size_t start = i;
    const unsigned char c = at(p, i);
    if (c == '*') {
        min = 0, max = unboundedrepeat;
    } else if (c == '+') {
        min = 1, max = unboundedrepeat;
    } else if (c == '?') {
        min = 0, max = 1;
    } else if (c == '{') {
        ++i;
        if (!number(p, i, min)) return notsyntax;
        max = min;
        if (at(p, i) == ',') {
            ++i;
            // "{n,}" has no upper bound, while "{5,3}" is refused by max < min.
            if (at(p, i) == '}')
                max = unboundedrepeat;
            else if (!number(p, i, max) || max < min)
                return notsyntax;
        }
        if (at(p, i) != '}') return notsyntax;
    } else {
        min = max = 1;
        return 0;
    }
    ++i;
    if (at(p, i) == '?' || at(p, i) == '+') ++i;  // lazy or possessive
    if (isquantifier(at(p, i))) return notsyntax;
    return i - start;
}

namespace {

bool hexdigit(unsigned char c, unsigned& v) {
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return false;
    return true;
}

// The index after the closer of the text from p[i] on, or p.size().
size_t after(std::string_view p, size_t i, char closer) {
    const size_t e = p.find(closer, i);
    return e == std::string_view::npos ? p.size() : e + 1;
}

}  // namespace

size_t byteescape(std::string_view p, size_t i, unsigned char& out) {
    const unsigned char e = at(p, i);
    // Anything but "x" is a one-letter literal escape. The result is an index, not a length.
    if (e != 'x') return literalescape(e, out) ? i + 1 : notsyntax;
    ++i;
    unsigned value = 0, digit = 0;
    if (at(p, i) == '{') {
        size_t j = i + 1;
        while (hexdigit(at(p, j), digit) && value <= 0xFF) value = value * 16 + digit, ++j;
        if (j == i + 1 || at(p, j) != '}' || value > 0xFF) return notsyntax;
        out = static_cast<unsigned char>(value);
        return j + 1;
    }
    // Up to two hex digits; none is the byte 0.
    for (int n = 0; n < 2 && hexdigit(at(p, i), digit); ++n, ++i) value = value * 16 + digit;
    out = static_cast<unsigned char>(value);
    return i;
}

size_t escapeend(std::string_view p, size_t i) {
    // A backslash that is last in the pattern ends at p.size().
    if (i + 1 >= p.size()) return p.size();
    const char e = p[i + 1], open = i + 2 < p.size() ? p[i + 2] : '\0';
    if (e == 'c') return std::min(i + 3, p.size());  // a control byte
    unsigned char byte = 0;
    // This call cannot give notsyntax: a bare "x" takes zero to two hex digits, so "\x41" ends
    // just after the "1".
    if (e == 'x' && open != '{') return byteescape(p, i + 1, byte);
    // A braced argument runs to the first "}", or to the end when there is none, so "\p{Lu}" ends
    // just after its "}".
    if (open == '{' && std::strchr("xopPNkg", e) != nullptr) return after(p, i + 3, '}');
    if (open == '<' && (e == 'k' || e == 'g')) return after(p, i + 3, '>');
    if (open == '\'' && (e == 'k' || e == 'g')) return after(p, i + 3, '\'');
    // Every other escape, such as "\n" or "\d", is two bytes long.
    return i + 2;
}

size_t wholeclassend(std::string_view p, size_t i) {
    // A leading "^" negates, and a "]" right after it is a member rather than the close. In "[]a]"
    // the scan therefore starts at "a".
    if (i < p.size() && p[i] == '^') ++i;
    if (i < p.size() && p[i] == ']') ++i;
    while (i < p.size() && p[i] != ']') {
        if (p[i] == '\\')
            i = escapeend(p, i);
        else if (p.substr(i, 2) == "[:" && p.find(":]", i + 2) != std::string_view::npos)
            i = p.find(":]", i + 2) + 2;
        else
            ++i;
    }
    // An unclosed class ends at p.size().
    return std::min(i + 1, p.size());
}

}  // namespace pst
