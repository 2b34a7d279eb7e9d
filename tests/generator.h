// Generated rule files and messages, adversarial ones included, for the
// differential tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "classgrammar.h"

namespace testgen {

// Produces random mail messages, rule files and single patterns for the differential tests, from
// one std::mt19937 seeded by the variant number, so a variant always yields the same texts.
// message(), rules(), debug(), pattern() and classpattern() all draw from that one stream through
// chance(), pick() and oneof(), so the order of calls decides what each returns: the same variant
// called in another order gives other texts. crlf_, set by setcrlf(), chooses the line ends of
// messages only; rules() picks its own.
class generator {
   public:
    explicit generator(uint32_t variant) : rng_(variant) {}

    std::string message() {
        std::string m;
        // pick(4) gives zero to four headers; the header names include a lowercase "subject".
        for (int i = pick(4); i > 0; --i) m += oneof(headers) + ": " + words(3) + eol();
        if (chance(70)) m += "Subject: " + subject() + eol();
        // One message in ten has no blank line between headers and body.
        if (chance(90)) m += eol();
        // One message in ten gets 200 body lines, the rest zero to twenty.
        const int lines = chance(10) ? 200 : pick(20);
        for (int i = 0; i < lines; ++i) m += bodyline() + eol();
        return m;
    }

    std::string rules() {
        std::string r;
        // One to twenty-six lines, each a junk line or a scored rule.
        for (int i = 1 + pick(25); i > 0; --i) {
            if (chance(5)) {
                r += oneof(junklines) + "\n";
                continue;
            }
            if (chance(20)) r += "=";
            // pick(21) is 0..21, so scores run from -5 to 16.
            r += std::to_string(static_cast<int>(pick(21)) - 5) + " " + pattern();
            // Rule lines ignore crlf_: about one in twenty ends with CRLF whatever the message
            // uses.
            r += chance(5) ? "\r\n" : "\n";
        }
        return r;
    }

    int debug() { return chance(50) ? 2 : 0; }

   private:
    // rng_() % 100 is 0..99, so chance(0) is never true and chance(100) always is.
    bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
    // Inclusive on both ends: pick(4) returns one of the five values 0..4.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n + 1)); }
    template <typename T>
    std::string oneof(const T& list) {
        return list[rng_() % std::size(list)];
    }
    std::string eol() { return crlf_ ? "\r\n" : "\n"; }

    std::string word() {
        std::string w = oneof(vocabulary);
        // pick(5) is 0..5: one word in six is all capitals, one in six capitalised, the rest
        // unchanged.
        switch (pick(5)) {
            case 0:
                for (auto& c : w) c = static_cast<char>(std::toupper(c));
                break;
            case 1:
                w[0] = static_cast<char>(std::toupper(w[0]));
                break;
            default:
                break;
        }
        return w;
    }

    std::string words(int n) {
        std::string s;
        // The gaps include "\n" and "\r\n ", so a header value can break onto a new line or
        // continue as a folded one.
        for (int i = 0; i < 1 + pick(n); ++i) s += (i ? oneof(gaps) : "") + word();
        return s;
    }

    std::string subject() {
        std::string s;
        if (chance(40)) s.append("[").append(word()).append("] ");
        s += words(4);
        if (chance(20)) s.append(" ]x[").append(word());
        return s;
    }

    std::string bodyline() {
        // Values 7 to 13 all give plain words, so half the body lines are ordinary text.
        switch (pick(13)) {
            case 0:
                return std::string(static_cast<size_t>(20 + pick(280)), 'a') + oneof(tails);
            case 1:
                return std::string("back\\slash \\B \\") + word();
            case 2:
                // The explicit length 9 keeps the embedded NUL byte, which a plain C string would
                // cut off.
                return std::string("nul\0byte ", 9) + word();
            case 3:
                return "\xE4\xF6\xFC \xC3\xA9t\xC3\xA9 " + word();
            case 4:
                return std::string(static_cast<size_t>(pick(300)), 'x') + " " + words(3);
            case 5:
                return "50% off, $100 " + words(5);
            case 6:
                return "abababa aaaa " + words(4) + " ABAB";
            default:
                return words(12);
        }
    }

   public:
    std::string pattern() {
        const std::string w = oneof(vocabulary), v = oneof(vocabulary);
        const std::string x = oneof(vocabulary);
        // pick(34) is 0..34; 30 is the only value with no case and takes the default, and cases 7
        // and 8 both return an adversarial pattern, doubling its odds.
        switch (pick(34)) {
            case 0:
                return w;
            case 1:
                return "\\b" + w + "\\b";
            case 2:
                return w + "\\s+" + v;
            case 3:
                return "[a-z]+" + w;
            case 4:
                return w + ".{0," + std::to_string(pick(40)) + "}" + v;
            case 5:
                return "(?:" + w + "|" + v + ")s?";
            case 6:
                return w + "|" + v;
            case 7:
                return oneof(adversarial);
            case 8:
                return oneof(adversarial);
            case 9:
                return oneof(broken);
            case 10:
                return "\\d+% " + w;
            case 11:
                return "^" + w;
            case 12:
                return w + "$";
            case 13:
                return "[^ ]+" + w + "[^ ]*";
            case 14:
                return w + ".*" + v + ".*" + w;
            case 15:
                return "[a-z]*[a-z]*" + w + "Q";
            case 16:
                return "\\w{2,}" + w + "\\W";
            case 17:
                // The repeat binds only to the last character kept: "cheap" and "money" give
                // "ch{2,5}" and "mo{2,5}", while the one-letter "b" gives "b{2,5}".
                return w.substr(0, 2) + "{2,5}" + v;
            case 18:
                // Lower bounds run from 0 to 700.
                return "a{" + std::to_string(pick(700)) + ",}" + w;
            case 19:
                return "(" + w + ")\\1";
            case 20:
                return "(?=" + w + ")" + w.substr(0, 1);
            case 21:
                return "\\Q" + w + ".\\E";
            case 22: {
                std::string up = w;
                up[0] = static_cast<char>(std::toupper(up[0]));
                return up;
            }
            case 23:
                return w + "\\.";
            case 24:
                return "x{" + std::to_string(pick(5)) + "}";
            case 25:
                return "\\\\B|\\\\" + w;
            case 26:
                return "[" + w + "]{3}";
            case 27:
                return w + " " + v;
            case 28:
                return "(?:a|b)+" + w;
            case 29:
                return "a*?" + w + "+?";
            case 31:  // several required literals
                return w + "[ ,]+" + v + ".{0,9}" + x;
            case 32:  // a literal in the middle, and capitals in the rule
                return "\\d*" + w + "[A-Z]?" + v + "\\w*";
            case 33:  // literals on either side of an alternation
                return "(?:" + w + v + "|" + v + w + ")";
            case 34:  // overlapping occurrences of the same literal
                // The tail overlaps the word's own end: "abab" gives "ababab", "aaa" gives
                // "aaaaa".
                return w + w.substr(w.size() / 2);
            default:
                return ".{0,5}" + w + "\\b";
        }
    }

    // A class from the class grammar where an option stands, repeated or
    // not, with a word after it: what the prefilters read byte sets from.
    std::string classpattern() {
        const std::vector<std::string> parts = classgrammar::members();
        const std::vector<classgrammar::context> where = classgrammar::contexts();
        std::vector<std::string> list;
        // One to three members from the grammar, duplicates allowed.
        for (int i = 1 + pick(2); i > 0; --i) list.push_back(oneof(parts));
        const classgrammar::context& c = where[rng_() % where.size()];
        std::string p(c.before);
        p += classgrammar::classof(chance(50), list);
        p += oneof(classrepeats);
        p += c.after;
        if (chance(60)) p += oneof(vocabulary);
        return p;
    }

   private:
    // Two empty entries leave the class unrepeated in two picks of five.
    static constexpr const char* classrepeats[] = {"", "", "+", "{2}", "*"};
    // Short words such as "ab", "aba" and "abab" overlap the adversarial patterns and the "ababab"
    // body lines.
    static constexpr const char* vocabulary[] = {
        "cheap", "pills", "free", "money", "viagra", "deal", "offer", "click", "here",
        "win",   "prize", "ab",   "aaa",   "b",      "zq",   "aba",   "abab"};
    static constexpr const char* headers[] = {"From", "To", "X-Spam", "Date", "subject"};
    static constexpr const char* gaps[] = {" ", "  ", "\t", "\n", ", ", "-", "\r\n "};
    static constexpr const char* tails[] = {"", "b", "c", "ab", " cheap"};
    // Lines without a score, without a pattern, with a tab, or with a number beyond a 32-bit int.
    static constexpr const char* junklines[] = {
        "foo", "5", "5\tfoo", "", "# cheap stuff", "= 5 x", "99999999999 a", "-2147483648 b"};
    static constexpr const char* adversarial[] = {
        "(a+)+b",   "(?:a|aa)+c", "(a|b)*c",  "a.*a.*c",       "[a-z]*[a-z]*q",
        "(?:a+)+$", ".*.*.*=",    "(x+x+)+y", "\\s*\\s*\\s*!", "a{1,60}a{1,60}z"};
    // Patterns that are malformed, or that use a syntax or a group count that not every library
    // may accept.
    static constexpr const char* broken[] = {
        "(", "[a", "a{2,1}", "(?i)deal", "*a", "\\",
        // ten named groups, beyond the nine reported
        "(?<a>x)(?<b>x)(?<c>x)(?<d>x)(?<e>x)(?<f>x)(?<g>x)(?<h>x)(?<i>x)(?<j>x)", "(?P<n>a)(?P=n)",
        "a)b", "", "\\x41", "[[:alpha:]]+ab"};

    std::mt19937 rng_;
    bool crlf_ = false;

   public:
    void setcrlf(bool on) { crlf_ = on; }
};

}  // namespace testgen
