// Character classes made from a grammar of their parts, for the exhaustive
// class test, the class fuzz target and the generated rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace classgrammar {

// The parts a class is made of: bytes, escapes of one byte, ranges, class
// escapes and POSIX classes, negated or not.
inline std::vector<std::string> members() {
    std::vector<std::string> m = {
        "a",     "A",     "z",   "Q",           "0",    "_",   "-",        "^",
        ":",     "\xe9",  "\\]", "\\\\",        "\\-",  "\\^", "\\xe9",    "\\x41",
        "\\x7a", "\\101", "\\0", "\\cA",        "\\cz", "\\n", "\\b",      "\\e",
        "a-f",   "A-F",   "Z-a", "\\x41-\\x5a", "0-9",  "!-/", "\\0-\\37", "\\x5b-\\x7b",
        "\\d",   "\\D",   "\\w", "\\W",         "\\s",  "\\S",
    };
    for (const char* name : {"alpha", "digit", "alnum", "lower", "upper", "xdigit", "space",
                             "blank", "cntrl", "graph", "print", "punct", "word", "ascii"}) {
        m.push_back(std::string("[:").append(name).append(":]"));
        m.push_back(std::string("[:^").append(name).append(":]"));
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
    return {{"", ""},           {"(?i)", ""},     {"(?i)(?-i)", ""}, {"(?i:", ")"},
            {"(?i)(?-i:", ")"}, {"(?:(?i))", ""}, {"(?i)(?:", ")"},  {"(?-i)(?i)", ""},
            {"(?s)(?im)", ""},  {"(?:(?i)|", ")"}};
}

inline std::string classof(bool negated, const std::vector<std::string>& parts) {
    std::string c = negated ? "[^" : "[";
    for (const std::string& p : parts) c += p;
    c += ']';
    return c;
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

}  // namespace classgrammar
