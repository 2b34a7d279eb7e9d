#include "fastpath/patterntree.h"

#include <string_view>

namespace pst {
namespace {

using node = patternnode;

unsigned char at(std::string_view p, size_t i) {
    return i < p.size() ? static_cast<unsigned char>(p[i]) : 0;
}

bool isdigit_ascii(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The library's built-in tables are those of the C locale: its classes
// hold ASCII bytes only.
byteset wordbytes() {
    byteset s = byterange('0', '9') | byterange('a', 'z') | byterange('A', 'Z');
    s.set('_');
    return s;
}

// Exactly the bytes of a class escape, as the library's tables have them.
bool exactclassescape(unsigned char e, byteset& out) {
    switch (e) {
        case 'd':
        case 'D':
            out = byterange('0', '9');
            break;
        case 'w':
        case 'W':
            out = wordbytes();
            break;
        case 's':
        case 'S':
            out = byterange('\t', '\r');  // with the vertical tab, as both libraries read it
            out.set(' ');
            break;
        default:
            return false;
    }
    if (e >= 'A' && e <= 'Z') out.flip();
    return true;
}

// The POSIX class named at p[i] ("alpha:]" after its "[:"), exactly as the
// C locale has it; the index after its ":]", or notsyntax. Both libraries
// read "upper" and "lower" as "alpha" where matching is caseless, negated
// or not: "(?i)[^[:^upper:]]" holds the small letters too.
size_t posixclass(std::string_view p, size_t i, bool caseless, byteset& out) {
    const bool negated = at(p, i) == '^';
    if (negated) ++i;
    size_t end = i;
    while (at(p, end) >= 'a' && at(p, end) <= 'z') ++end;
    if (end == i || p.substr(end, 2) != ":]") return notsyntax;
    std::string_view name = p.substr(i, end - i);
    if (caseless && (name == "upper" || name == "lower")) name = "alpha";
    const byteset lower = byterange('a', 'z'), upper = byterange('A', 'Z');
    const byteset digit = byterange('0', '9');
    byteset s;
    if (name == "alpha") {
        s = lower | upper;
    } else if (name == "digit") {
        s = digit;
    } else if (name == "alnum") {
        s = lower | upper | digit;
    } else if (name == "lower") {
        s = lower;
    } else if (name == "upper") {
        s = upper;
    } else if (name == "xdigit") {
        s = digit | byterange('a', 'f') | byterange('A', 'F');
    } else if (name == "space") {
        s = byterange('\t', '\r');
        s.set(' ');
    } else if (name == "blank") {
        s.set(' ').set('\t');
    } else if (name == "cntrl") {
        s = byterange(0, 31);
        s.set(127);
    } else if (name == "graph") {
        s = byterange(33, 126);
    } else if (name == "print") {
        s = byterange(32, 126);
    } else if (name == "punct") {
        s = byterange(33, 126) & ~(lower | upper | digit);
    } else if (name == "word") {
        s = wordbytes();
    } else if (name == "ascii") {
        s = byterange(0, 127);
    } else {
        return notsyntax;
    }
    out = negated ? ~s : s;
    return end + 2;
}

// An octal escape whose digits start at p[i]: "\0", "\012", and in a
// class "\12" too. The index after it, or notsyntax.
size_t octalescape(std::string_view p, size_t i, unsigned char& out) {
    unsigned value = 0;
    size_t j = i;
    while (j < i + 3 && at(p, j) >= '0' && at(p, j) <= '7') value = value * 8 + (at(p, j++) - '0');
    if (j == i || value > 0xFF) return notsyntax;
    out = static_cast<unsigned char>(value);
    return j;
}

// "\cx": the control byte of x, as the library makes it.
size_t controlescape(std::string_view p, size_t i, unsigned char& out) {
    unsigned char c = at(p, i + 1);
    if (c == 0 || c > 127) return notsyntax;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    out = c ^ 0x40;
    return i + 2;
}

// The one byte an escape writes, its letter at p[i]; inclass: "\12" is
// octal and "\b" a backspace there. The index after it, or notsyntax.
size_t onebyte(std::string_view p, size_t i, bool inclass, unsigned char& out) {
    const unsigned char e = at(p, i);
    if (e == '0' || (inclass && isdigit_ascii(e))) return octalescape(p, i, out);
    if (e == 'c') return controlescape(p, i, out);
    if (inclass && e == 'b') {
        out = '\b';
        return i + 1;
    }
    return byteescape(p, i, out);
}

void addcases(byteset& s) {
    for (unsigned c = 'a'; c <= 'z'; ++c)
        if (s.test(c) || s.test(c - 'a' + 'A')) s.set(c), s.set(c - 'a' + 'A');
}

// Reads a pattern into a tree, with each option where the library has it:
// "(?i)" holds to the end of its group, the alternatives after it included,
// and "(?i:...)" inside its group only.
class reader {
   public:
    reader(std::string_view p, patterntree& tree) : p_(p), tree_(tree) {}

    bool read() { return alternatives(tree_.root, 0) && i_ == p_.size(); }

   private:
    static constexpr int deepest = 200;

    bool alternatives(node& out, int depth) {
        if (depth > deepest) return false;
        out.k = node::kind::alt;
        for (;;) {
            node s;
            if (!sequence(s, depth)) return false;
            out.kids.push_back(std::move(s));
            if (at(p_, i_) != '|') break;
            ++i_;
        }
        return true;
    }

    bool sequence(node& out, int depth) {
        out.k = node::kind::seq;
        while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
            node a;
            bool nothing = false;
            if (p_.substr(i_, 2) == "\\Q") {
                // Quoted bytes; a repeat after them is the last one's.
                const size_t end = p_.find("\\E", i_ + 2);
                const std::string_view q =
                    p_.substr(i_ + 2, end == p_.npos ? p_.npos : end - i_ - 2);
                i_ = end == p_.npos ? p_.size() : end + 2;
                if (q.empty()) continue;
                for (size_t j = 0; j + 1 < q.size(); ++j) {
                    out.kids.emplace_back();
                    single(out.kids.back(), static_cast<unsigned char>(q[j]));
                }
                single(a, static_cast<unsigned char>(q.back()));
            } else {
                const size_t start = i_;
                if (!atom(a, nothing, depth)) return false;
                if (a.k == node::kind::bytes) a.at = start;
            }
            if (nothing) continue;
            uint64_t min = 1, max = 1;
            const size_t q = readquantifier(p_, i_, min, max);
            if (q == notsyntax) return false;
            if (q > 0) {
                if (a.k == node::kind::assertion || a.k == node::kind::look) return false;
                if (a.min != 1 || a.max != 1) {  // a group already repeated
                    node g;
                    g.kids.push_back(std::move(a));
                    a = std::move(g);
                }
                a.min = min, a.max = max;
                a.possessive = q >= 2 && p_[i_ + q - 1] == '+';
                i_ += q;
            }
            out.kids.push_back(std::move(a));
        }
        return true;
    }

    bool group(node& out, node::kind k, size_t skip, int depth, bool plain = true) {
        return groupwith(out, k, skip, depth, plain, caseless_);
    }

    // A group read with caseless matching as given; the option as it stood
    // before the group holds again after it.
    bool groupwith(node& out, node::kind k, size_t skip, int depth, bool plain, bool caseless) {
        i_ += skip;
        node inner;
        const bool outside = caseless_;
        caseless_ = caseless;
        tree_.caseless = tree_.caseless || caseless;
        const bool closed = alternatives(inner, depth + 1) && at(p_, i_) == ')';
        caseless_ = outside;
        if (!closed) return false;
        ++i_;
        if (k == node::kind::look) {
            out.k = k;
            out.kids.push_back(std::move(inner));
        } else {
            out = std::move(inner);
            out.plain = plain;
        }
        return true;
    }

    // A reference or call that ends at end (exclusive).
    bool reference(node& out, size_t end) {
        if (end == notsyntax || end > p_.size()) return false;
        out.k = node::kind::reference;
        out.set = allbytes();
        tree_.references = true;
        i_ = end;
        return true;
    }

    size_t after(char closer, size_t from) const {
        const size_t e = p_.find(closer, from);
        return e == std::string_view::npos ? notsyntax : e + 1;
    }

    // "(?" at i_: a group, a lookaround, a comment, a call or an option
    // setting.
    bool special(node& out, bool& nothing, int depth) {
        const unsigned char c = at(p_, i_ + 2), d = at(p_, i_ + 3);
        if (c == ':') return group(out, node::kind::seq, 3, depth);
        if (c == '>') return group(out, node::kind::seq, 3, depth, false);
        if (c == '=' || c == '!') return group(out, node::kind::look, 3, depth);
        if (c == '<' && (d == '=' || d == '!')) return group(out, node::kind::look, 4, depth);
        if (c == '#') {
            const size_t end = after(')', i_);
            if (end == notsyntax) return false;
            i_ = end;
            nothing = true;
            return true;
        }
        if (c == '<' || c == '\'' || (c == 'P' && d == '<')) {
            const size_t end = after(c == '\'' ? '\'' : '>', i_ + 3);
            if (end == notsyntax) return false;
            return group(out, node::kind::seq, end - i_, depth);
        }
        if ((c == 'P' && (d == '=' || d == '>')) || c == '&' || c == 'R' || isdigit_ascii(c) ||
            ((c == '+' || c == '-') && isdigit_ascii(d)))
            return reference(out, after(')', i_));
        // Options: i, m and s only; dot-all is on already and "m" moves
        // only anchors, which the language leaves out.
        size_t j = i_ + 2;
        bool negative = false, caseless = caseless_;
        for (;; ++j) {
            const unsigned char o = at(p_, j);
            if (o == '-') {
                negative = true;
            } else if (o == 'i') {
                caseless = !negative;
            } else if (o == 'm') {
                tree_.multiline = true;
            } else if (o != 's') {
                break;
            }
        }
        tree_.options = true;
        if (at(p_, j) == ')') {
            i_ = j + 1;
            caseless_ = caseless;
            tree_.caseless = tree_.caseless || caseless;
            nothing = true;
            return true;
        }
        if (at(p_, j) == ':')
            return groupwith(out, node::kind::seq, j + 1 - i_, depth, false, caseless);
        return false;
    }

    bool escape(node& out, bool& nothing) {
        const unsigned char e = at(p_, i_ + 1);
        if (exactclassescape(e, out.set)) {
            out.k = node::kind::bytes;
            i_ += 2;
            return true;
        }
        if (e == 'b' || e == 'B' || e == 'A' || e == 'z' || e == 'Z' || e == 'G' || e == 'K') {
            out.k = node::kind::assertion;
            out.assertion = e;
            tree_.resets = tree_.resets || e == 'K';
            i_ += 2;
            return true;
        }
        if (e == 'E') {  // an "\E" without its "\Q"
            i_ += 2;
            nothing = true;
            return true;
        }
        if (e >= '1' && e <= '9') {
            size_t end = i_ + 1;
            while (isdigit_ascii(at(p_, end))) ++end;
            return reference(out, end);
        }
        if (e == 'g' || e == 'k') {
            const unsigned char open = at(p_, i_ + 2);
            if (open == '{' || open == '<' || open == '\'')
                return reference(out, escapeend(p_, i_));
            size_t end = i_ + 2 + (open == '-' || open == '+');
            if (e == 'k' || !isdigit_ascii(at(p_, end))) return false;
            while (isdigit_ascii(at(p_, end))) ++end;
            return reference(out, end);
        }
        unsigned char b = 0;
        const size_t end = onebyte(p_, i_ + 1, false, b);
        if (end == notsyntax) return false;
        i_ = end;
        single(out, b);
        return true;
    }

    void single(node& out, unsigned char b) {
        out.k = node::kind::bytes;
        out.set.reset();
        out.set.set(b);
        if (caseless_) addcases(out.set);
    }

    // One member of a class at p_[i]: a POSIX class or a class escape, whose
    // bytes go to named, or a byte or a range, whose bytes go to bytes (the
    // library adds their other case where matching is caseless); i moves
    // past it. False for what is not read here.
    bool member(size_t& i, byteset& named, byteset& bytes) const {
        const unsigned char c = at(p_, i);
        if (c == '[' && at(p_, i + 1) == ':') {
            byteset s;
            if ((i = posixclass(p_, i + 2, caseless_, s)) == notsyntax) return false;
            named |= s;
            return true;
        }
        if (c == '[' && (at(p_, i + 1) == '.' || at(p_, i + 1) == '=')) return false;
        unsigned char lo = c;
        if (c == '\\') {
            byteset s;
            if (exactclassescape(at(p_, i + 1), s)) {
                named |= s;
                i += 2;
                return true;
            }
            if ((i = onebyte(p_, i + 1, true, lo)) == notsyntax) return false;
        } else {
            ++i;
        }
        if (at(p_, i) != '-' || i + 1 >= p_.size() || at(p_, i + 1) == ']') {
            bytes.set(lo);
            return true;
        }
        unsigned char hi = at(p_, i + 1);
        i += 2;
        if (hi == '\\') {
            if ((i = onebyte(p_, i, true, hi)) == notsyntax) return false;
        } else if (hi == '[') {
            return false;
        }
        if (hi < lo) return false;
        bytes |= byterange(lo, hi);
        return true;
    }

    // The bytes of the class whose "[" is at p_[i_], as the library reads
    // it: its members, each byte with its other case where matching is
    // caseless, and negated after that. False for what is not read here.
    bool classbytes(byteset& set) {
        size_t i = i_ + 1;
        const bool negated = at(p_, i) == '^';
        if (negated) ++i;
        byteset named, bytes;
        for (bool first = true;; first = false) {
            if (i >= p_.size()) return false;
            if (at(p_, i) == ']' && !first) break;
            if (!member(i, named, bytes)) return false;
        }
        if (caseless_) addcases(bytes);
        set = named | bytes;
        if (negated) set.flip();
        i_ = i + 1;
        return true;
    }

    bool atom(node& out, bool& nothing, int depth) {
        const unsigned char c = at(p_, i_);
        switch (c) {
            case '(':
                if (at(p_, i_ + 1) == '?') return special(out, nothing, depth);
                if (at(p_, i_ + 1) == '*') return false;  // verbs
                return group(out, node::kind::seq, 1, depth);
            case '[':
                if (!classbytes(out.set)) return false;
                out.k = node::kind::bytes;
                return true;
            case '.':
                out.k = node::kind::bytes;
                out.set = allbytes();
                ++i_;
                return true;
            case '^':
            case '$':
                out.k = node::kind::assertion;
                out.assertion = c;
                ++i_;
                return true;
            case '\\':
                return escape(out, nothing);
            case '*':
            case '+':
            case '?':
            case '{':
                return false;
            default:
                single(out, c);
                ++i_;
                return true;
        }
    }

    std::string_view p_;
    patterntree& tree_;
    size_t i_ = 0;
    bool caseless_ = false;  // where the reader stands
};

}  // namespace

patterntree readpattern(std::string_view pattern) {
    patterntree tree;
    if (!reader(pattern, tree).read()) return patterntree();
    tree.read = true;
    return tree;
}

}  // namespace pst
