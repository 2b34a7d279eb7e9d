/*
 * Rewrites a rule file so its patterns stop depending on capitals that the folded scan text never
 * holds. fixcaseline first lowers capitals in parts of a pattern not under (?i), then runs the
 * capitals-pass cure on that result. The cure makes a rule exact when its upper-cased pattern
 * fails to compile, and joins both explanations. fixcase copies every line to out, changed or not,
 * writes one note per changed line to err, and ends with a summary.
 */
#include "fixcase.h"

#include <sysexits.h>

#include <cerrno>
#include <cstring>

#include "holders.h"
#include "input.h"
#include "patternlint.h"
#include "scorelib.h"
#include "tooling.h"

namespace pst {

namespace {

// The line with the capitals its pattern can never match written in lower
// case: the rule then hits as it was meant to, so scores change.
std::optional<std::string> lowercapitals(std::string_view line, std::string& why) {
    const std::optional<rulespans> s = splitrule(line);
    if (!s) return std::nullopt;
    const std::string pattern(s->pattern);
    std::string message;
    int offset = 0;
    // Nothing is done when the pattern does not compile, or when casedcapital finds no capital
    // outside a caseless part.
    if (regexcompileerror(pattern.c_str(), message, offset) || !casedcapital(pattern))
        return std::nullopt;
    const std::optional<std::string> lowered = loweredcapitals(pattern);
    if (!lowered) return std::nullopt;
    // s->pattern points into line, so this pointer difference is its offset; the text before and
    // after it is copied unchanged.
    const auto at = static_cast<size_t>(s->pattern.data() - line.data());
    std::string fixed(line.substr(0, at));
    fixed += *lowered;
    fixed += line.substr(at + s->pattern.size());
    // needscapital decides the wording: a pattern that needs a capital in every match could never
    // hit before, while any other already hit without its capitals.
    why = "'" + pattern + "' is now '" + *lowered +
          "': its capitals could never match, as the text is folded to lower case, and the " +
          (needscapital(pattern) ? "rule now hits where it was meant to, so scores change"
                                 : "part of it that needed them now matches too, so scores "
                                   "may change");
    return fixed;
}

// The line of a rule whose upper-cased pattern does not compile, made
// exact (and without (?i) where lower case says the same): every score
// stays as it was.
std::optional<std::string> curecapitalspass(std::string_view line, bool lowered, std::string& why) {
    const std::optional<rulespans> s = splitrule(line);
    // An exact rule has no capitals pass, so there is nothing to cure.
    if (!s || s->exact) return std::nullopt;
    const std::string pattern(s->pattern);
    std::string message;
    int offset = 0;
    if (regexcompileerror(pattern.c_str(), message, offset)) return std::nullopt;
    const cbuf upper(ucstrdup(pattern.c_str()));
    // Acts only when the pattern compiles and its upper-cased copy does not, as with a range whose
    // ends swap order once upper-cased.
    if (!regexcompileerror(upper.get(), message, offset)) return std::nullopt;
    const auto at = static_cast<size_t>(s->pattern.data() - line.data());
    // The leading '=' is what splitrule reads back as exact, so the prefix must stay ahead of the
    // copied line.
    std::string fixed(1, '=');
    fixed += line.substr(0, at);
    const bool caseless = setscaseless(pattern);
    // foldedpattern returns nothing when a class or escape cannot keep its caseless meaning; the
    // pattern then keeps its (?i) as written.
    const std::optional<std::string> folded = caseless ? foldedpattern(pattern) : std::nullopt;
    fixed += folded ? *folded : pattern;
    fixed += line.substr(at + s->pattern.size());
    const std::string never =
        "its capitals never counted, as '" + std::string(upper.get()) + "' does not compile";
    if (lowered) {
        // This text follows lowercapitals' note after "; ", hence the leading "and".
        why = "and it is now '" + (folded ? *folded : pattern) + "', exact: " + never;
        return fixed;
    }
    why = "'" + pattern + "' ";
    if (folded)
        why += "is now '" + *folded + "', exact: " + never +
               "; the text is folded to lower case, so every message scores as before but one "
               "with a capital right after a backslash (folding keeps those), which (?i) matched";
    else if (caseless)
        why +=
            "is now exact, its (?i) kept (lower case would change what a byte code, a range "
            "or a property matches): " +
            never + ", so every message scores as before";
    else
        why += "is now exact: " + never + ", so every message scores as before";
    return fixed;
}

}  // namespace

std::optional<std::string> fixcaseline(std::string_view line, std::string& why) {
    // A NUL ends the line for the plugin: such a line is left to the
    // administrator.
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
    std::string lowerwhy, curewhy;
    const std::optional<std::string> lowered = lowercapitals(line, lowerwhy);
    const std::optional<std::string> cured =
        curecapitalspass(lowered ? std::string_view(*lowered) : line, lowered.has_value(), curewhy);
    if (!lowered && !cured) return std::nullopt;
    why = lowered && cured ? lowerwhy + "; " + curewhy : lowered ? lowerwhy : curewhy;
    return cured ? cured : lowered;
}

int fixcase(const char* path, FILE* out, FILE* err) {
    const inputfile file = inputfile::named(path);
    rulefile f;
    if (!file || !readrulefile(file, f)) return EX_NOINPUT;
    int changed = 0, lineno = 0, renamed = 0;
    for (const std::string_view line : f.lines) {
        ++lineno;
        std::string why;
        const std::optional<std::string> fixed = fixcaseline(line, why);
        if (!fixed) {
            std::fwrite(line.data(), 1, line.size(), out);
            continue;
        }
        std::fwrite(fixed->data(), 1, fixed->size(), out);
        std::fprintf(err, "%s:%d: note: %s\n", file.name(), lineno, why.c_str());
        ++changed;
        // Counts only lines whose pattern text changed; a line that only gained its '=' keeps its
        // pattern and its hit statistics.
        renamed += splitrule(*fixed)->pattern != splitrule(line)->pattern;
    }
    // A rule file cut short by a full disk must not pass for the whole one.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(err, "blocklistctl: cannot write the rule file: %s\n", std::strerror(errno));
        return EX_IOERR;
    }
    // Example: 3 of 120 lines rewritten, 2 of them with new pattern text, gives "rules: 3 of 120
    // lines changed; the hit statistics of the 2 patterns rewritten start afresh".
    std::fprintf(err, "%s: %d of %d lines changed", file.name(), changed, lineno);
    if (renamed)
        std::fprintf(err, "; the hit statistics of the %d patterns rewritten start afresh",
                     renamed);
    std::fputs("\n", err);
    return EX_OK;
}

}  // namespace pst
