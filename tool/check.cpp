/*
 * Checks a rule file of weight-and-pattern lines and reports notes, warnings and errors about it.
 * checkrules reads the file through checkfile, which runs checkline on each line: the line is
 * split, its weight is judged, its pattern is compiled and, if it compiles, examined by
 * checkcompiles, and one map of patterns shared by all lines catches duplicates. Whole-file
 * problems from fileproblems are put ahead of the line findings, then notes on the compiled form
 * and, when a socket is given, on the resident scorer are appended. The findings are printed as
 * text or JSON, and the exit status is 2 on errors, 1 on warnings only, else 0. lineerrors and
 * checkrule reuse checkline to count errors for other callers.
 */
#include "check.h"

#include <sys/stat.h>
#include <sysexits.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compile.h"
#include "holders.h"
#include "input.h"
#include "json.h"
#include "patternlint.h"
#include "ruleset.h"
#include "scorelib.h"
#include "tooling.h"

namespace pst {
namespace {

// Notes only inform; warnings make checkrules return 1 and errors 2; checkrule drops notes
// altogether.
enum class severity { note, warning, error };

const char* nameof(severity s) {
    switch (s) {
        case severity::note:
            return "note";
        case severity::warning:
            return "warning";
        case severity::error:
            return "error";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

struct finding {
    severity level;
    std::string text;
    size_t column = 0;  // 1-based, where the regular-expression library points; 0 if none
};

// One optional sign, then at least one digit and nothing else: "+12" and "007" pass, while "", "-"
// and "1e3" fail.
bool isplaininteger(const std::string& t) {
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// A line the plugin ignores: why.
finding ignoredline(const std::string& line) {
    // An empty line or a lone newline is only a note; any other one-character line, such as "5",
    // is a warning.
    if (line.size() < 2) {
        if (line == "\n" || line.empty()) return {severity::note, "empty line (ignored)"};
        return {severity::warning, "line shorter than two characters: it is ignored"};
    }
    // Only the text before the first newline is searched, so a line like "5\tfoo" gets the tab
    // explanation and a line like "5foo" falls through to the missing-space one.
    if (line.substr(0, line.find('\n')).find('\t') != std::string::npos)
        return {severity::warning,
                "a tab separates weight and pattern, but only a space does: the line is ignored"};
    return {severity::warning, "no space between weight and pattern: the line is ignored"};
}

// The UTF-8 encoding of U+FEFF; a file saved with it puts these three bytes in front of the first
// weight.
constexpr std::string_view byteordermark = "\xEF\xBB\xBF";

// What the weight as written does.
void checkweight(const std::string& line, const rule& r, std::string_view weight,
                 const std::string& pattern, std::vector<finding>& f) {
    const std::string weighttext(weight);
    // Only the first matching cause is reported, in this order: a leading '#', a byte-order mark,
    // a weight that is not a plain integer, then a weight that parseweight clamped, found when
    // strtoll reads a different value than r.weight holds.
    if (line[0] == '#')
        f.push_back({severity::warning,
                     "this looks like a comment, but there is no comment syntax: it "
                     "is a rule of weight " +
                         std::to_string(r.weight) + " and pattern '" + pattern + "'"});
    else if (weight.substr(0, byteordermark.size()) == byteordermark)
        f.push_back({severity::warning, std::string("a byte-order mark (EF BB BF) stands "
                                                    "before weight '")
                                                .append(weighttext, byteordermark.size()) +
                                            "': it reads as " + std::to_string(r.weight)});
    else if (!isplaininteger(weighttext))
        f.push_back({severity::warning, "weight '" + weighttext +
                                            "' is not a plain integer: it reads as " +
                                            std::to_string(r.weight)});
    else if (std::strtoll(weighttext.c_str(), nullptr, 10) != r.weight)
        f.push_back({severity::warning, "weight " + weighttext +
                                            " is out of range: it is clamped to " +
                                            std::to_string(r.weight)});
    // A '#' line is left out here because its warning above already states the weight it reads as.
    if (r.weight == 0 && line[0] != '#')
        f.push_back({severity::warning, "weight 0: the rule is evaluated only in debug mode"});
}

// What cures a rule whose upper-cased pattern does not compile, keeping
// every score as it is.
std::string capitalscure(const std::string& pattern) {
    // The exact marker is always offered; when the pattern turns on caseless matching,
    // lower-casing it and dropping (?i) is put first.
    std::string cure = "mark the rule exact with '='";
    if (setscaseless(pattern))
        cure =
            "the text is already folded to lower case (all but a capital right after a "
            "backslash), so drop (?i), write the pattern in lower case and " +
            cure;
    return cure + " ('blocklistctl check --fix-case' writes that)";
}

// Ordinary short messages as the rules see them: the body, then the Subject
// line three times, folded.
constexpr const char* ordinarymail[] = {
    "hi anna,\nthanks for the notes. i will send the draft on friday.\n"
    "subject: notes\nsubject: notes\nsubject: notes\n",
    "meeting moved to room 4 at 10:30, bring your laptop\n"
    "subject: room change\nsubject: room change\nsubject: room change\n",
    "paid in full, receipt attached.\n"
    "subject: re: invoice 2291\nsubject: re: invoice 2291\nsubject: re: invoice 2291\n",
    "lunch?\nsubject: today\nsubject: today\nsubject: today\n",
    "the build failed twice last night; can you look?\n"
    "subject: ci\nsubject: ci\nsubject: ci\n",
    "photos from the trip are in the shared folder.\n"
    "subject: trip\nsubject: trip\nsubject: trip\n",
};

// Whatever a search reports, unheard: the pattern compiles, and a search
// that fails counts what it found.
class silentsink final : public evalsink {
   public:
    // Every report is discarded; matchesordinarymail needs only the count that countonce returns.
    void message(const read&) override {}
    void hit(const rulehit&) override {}
    void compilefailed(const char*, int) override {}
    void searchfailed(int, const char*, int) override {}
    void cannotopen(file) override {}
    void readfailed(file) override {}
    void exhausted(const char*) override {}
};

// Whether the pattern matches every one of the ordinary messages: a rule
// such as "\S", "e" or "^.{16}" adds its weight to nearly every message.
bool matchesordinarymail(const std::string& pattern) {
    silentsink quiet;
    // A single ordinary message without a match is enough to answer false.
    for (const char* text : ordinarymail)
        if (countonce(text, pattern.c_str(), quiet) == 0) return false;
    return true;
}

// What a pattern that compiles will do; column gives the column of a byte of
// the pattern, for the library's error offsets.
template <typename columnof>
void checkcompiles(const rule& r, const std::string& pattern, columnof column,
                   std::vector<finding>& f) {
    // A rule that is not exact also gets a capitals pass with its pattern upper-cased, so that
    // upper-cased form must compile as well.
    if (!r.exact) {
        const cbuf upper(ucstrdup(pattern.c_str()));
        // Upper-casing changes nothing when no letter stands outside an
        // escape.
        if (pattern == upper.get() && !unescapedcapital(pattern) &&
            !matchesonlyempty(analyse(pattern)))
            f.push_back({severity::warning,
                         "no letter outside an escape: the capitals pass searches the same "
                         "pattern again, and each match counts three times (mark the rule "
                         "exact with '=' to count it once)"});
        std::string message;
        int offset = 0;
        // The error offset is turned into a column by the same column function as the pattern's
        // own error.
        if (regexcompileerror(upper.get(), message, offset))
            f.push_back({severity::error,
                         std::string("the upper-cased pattern '") + upper.get() +
                             "' does not compile (" + message +
                             "): every hit reports a compile error, and its capitals never "
                             "count; " +
                             capitalscure(pattern),
                         column(offset)});
    }
    // The text is folded to lower case: an exact rule is searched in the
    // folded text alone, and a rule that is not exact gets its capitals
    // pass only after a hit there.
    if (const char c = casedcapital(pattern)) {
        // The cure is built from parts: the mention of --fix-case is added only when
        // loweredcapitals says that rewrite applies, and the last part depends on whether the rule
        // is exact.
        std::string cure = "write it in lower case";
        if (loweredcapitals(pattern)) cure += ", as 'blocklistctl check --fix-case' does";
        cure += r.exact ? "; an exact rule is searched in the folded text alone)"
                        : "; marking the rule exact with '=' would not help)";
        // needscapital tells a rule that is wholly dead apart from one where only the part needing
        // the capital is dead.
        if (needscapital(pattern))
            f.push_back({severity::warning,
                         std::string("the rule can never match: every match needs a capital "
                                     "letter such as '") +
                             c + "', and the text is folded to lower case (" + cure});
        else
            f.push_back({severity::warning,
                         std::string("capital letter '") + c +
                             "' can never match, so the part of the pattern that needs it is "
                             "dead: the text is folded to lower case (" +
                             cure});
    }
    // The ordinary-mail test runs only on a pattern that can match something.
    if (matchesonlyempty(analyse(pattern)))
        f.push_back(
            {severity::warning, "the pattern can only match the empty string: it never counts"});
    else if (matchesordinarymail(pattern))
        f.push_back({severity::warning,
                     "the pattern matches almost any message (every one of a few ordinary "
                     "ones): it adds its weight to nearly every score, so scores follow "
                     "the messages' length or wording more than their spam"});
    if (nestedunboundedrepeat(pattern))
        f.push_back({severity::warning,
                     "nested unbounded repetition: catastrophic backtracking on hostile mail"});
    // The square at one position says more than the square over them all.
    if (squareatoneposition(pattern))
        f.push_back({severity::warning,
                     "the pattern can take time in proportion to the square of the message at "
                     "one position; anchor it or bound the repeats"});
    else if (quadraticrepeat(pattern))
        f.push_back({severity::warning,
                     "an unbounded repeat of a broad class with more pattern after it: "
                     "its work grows with the square of the message size on hostile mail, "
                     "until the search's budget ends it"});
    // Reported on its own, independent of the warnings before it.
    if (wholetextanchor(pattern))
        f.push_back({severity::warning,
                     "'^' and '$' match only at the start and the end of the whole scan "
                     "text, not of each line: (?m) makes them match at every line"});
    // The backtracking and repeat warnings above do not stop this one.
    if (resetinlookaround(pattern))
        f.push_back({severity::warning,
                     "\\K inside a lookaround: a match can end before it starts, and "
                     "counting stops at one that ends no further than the match before it "
                     "(rex_rc -100)"});
}

// line is taken by value because it is truncated here; seen maps each pattern to the first line
// that held it and is shared across calls, so duplicates are found anywhere in the file.
std::vector<finding> checkline(std::string line, std::map<std::string, int>& seen, int lineno) {
    line.resize(std::strlen(line.c_str()));  // a NUL byte ends the line for the plugin too
    const std::optional<rulespans> spans = splitrule(line);
    // A line splitrule rejects yields just one finding and is not entered into seen.
    if (!spans) return {ignoredline(line)};
    rule r;
    r.exact = spans->exact;
    r.weight = parseweight(spans->weight);
    r.pattern = spans->pattern;
    std::vector<finding> f;
    const std::string pattern(r.pattern);
    checkweight(line, r, spans->weight, pattern, f);
    // Reported as well as any compile result, since a pattern ending in CR may still compile.
    if (!pattern.empty() && pattern.back() == '\r')
        f.push_back({severity::warning,
                     "the pattern ends in a carriage return (CR-LF line ends): it "
                     "almost never matches"});
    // spans point into line, so this is the pattern's offset in it. Example: for "10 foo(" the
    // pattern starts at byte 3; an error offset of 3 gives column 3 + 1 + 3 = 7, the 1-based
    // position of '('. A negative offset points at the pattern's first column.
    const auto patternstart = static_cast<size_t>(spans->pattern.data() - line.data());
    auto column = [&](int offset) {
        return patternstart + 1 + static_cast<size_t>(std::max(offset, 0));
    };
    std::string message;
    int offset = 0;
    // Only a pattern that compiles goes on to the deeper checks; a compile error is the single
    // pattern finding.
    if (regexcompileerror(pattern.c_str(), message, offset))
        f.push_back({severity::error, "the pattern does not compile: " + message, column(offset)});
    else
        checkcompiles(r, pattern, column, f);
    // Recorded even when the pattern does not compile; only the pattern is compared, not the
    // weight, and the first line number is kept, so a third copy also names the first line.
    if (auto [it, fresh] = seen.emplace(pattern, lineno); !fresh)
        f.push_back(
            {severity::warning, "the same pattern as on line " + std::to_string(it->second)});
    return f;
}

}  // namespace

// Returns the problems that belong to the whole file rather than to one line; checkfile reports
// them as errors.
std::vector<std::string> fileproblems(std::string_view text) {
    std::vector<std::string> out;
    if (text.substr(0, byteordermark.size()) == byteordermark)
        out.emplace_back(
            "the file starts with a byte-order mark (EF BB BF), which the plugin reads as part "
            "of the first rule: its weight reads as 0 (save the file without it)");
    size_t lines = 0, crlf = 0;
    // Counts newline bytes, so a last line without a newline counts toward neither total.
    for (size_t at = 0; (at = text.find('\n', at)) != std::string_view::npos; ++at) {
        ++lines;
        crlf += at > 0 && text[at - 1] == '\r';
    }
    // Warns when at least half the counted lines end in CR-LF: 3 of 6 warns, 2 of 5 does not.
    if (crlf > 0 && 2 * crlf >= lines)
        out.push_back(std::to_string(crlf) + " of " + std::to_string(lines) +
                      " lines end in CR-LF: their patterns end in a carriage return and almost "
                      "never match, so the plugin scores nearly every message 0 (convert the "
                      "file: sed -i 's/\\r$//')");
    return out;
}

// Counts errors only, line numbers starting at 1, with duplicates tracked across the whole file.
int lineerrors(const rulefile& f) {
    std::map<std::string, int> seen;
    int errors = 0;
    for (size_t i = 0; i < f.lines.size(); ++i)
        for (const finding& x : checkline(std::string(f.lines[i]), seen, static_cast<int>(i) + 1))
            errors += x.level == severity::error;
    return errors;
}

namespace {

struct located : finding {
    int line = 0;  // 0: about the whole file
};

// The findings of every line of the rule file. Returns false, having said
// why, when the file cannot be read.
bool checkfile(const inputfile& file, std::vector<located>& out, int& count, rulefile& f) {
    if (!readrulefile(file, f)) return false;
    const auto& lines = f.lines;
    std::map<std::string, int> seen;
    // count is every line of the file, including lines the plugin ignores.
    count = static_cast<int>(lines.size());
    for (int i = 0; i < count; ++i)
        for (auto& f : checkline(std::string(lines[static_cast<size_t>(i)]), seen, i + 1))
            out.push_back({std::move(f), i + 1});
    // An empty file still returns true, with this one warning.
    if (count == 0)
        out.push_back({{severity::warning, "the rule file is empty: every message scores 0"}, 0});
    // What is wrong with the whole file comes first.
    std::vector<located> problems;
    // These become errors and are inserted ahead of every line finding, so they print first.
    for (std::string& problem : fileproblems(f.text))
        problems.push_back({{severity::error, std::move(problem)}, 0});
    out.insert(out.begin(), problems.begin(), problems.end());
    return true;
}

// From this many lines on, a compiled form saves the plugin more than it
// costs to keep current.
constexpr size_t compileworthwhile = 1000;

// What the plugin makes of the compiled form beside the file.
void checkcompiledform(const char* path, const rulefile& f, std::vector<located>& out) {
    // Standard input has no compiled form beside it, so nothing is said about one.
    if (std::strcmp(path, "-") == 0) return;
    std::string why;
    const std::string form = compiledpath(path);
    const size_t count = f.lines.size();
    compiledform loaded;
    // formstatefor fills why for an unusable form and loaded for one that fits.
    switch (formstatefor(path, f, why, &loaded)) {
        case formstate::fits:
            out.push_back({{severity::note, "the plugin uses the compiled form " + form}, 0});
            out.push_back({{severity::note, prefilternote(&loaded)}, 0});
            break;
        case formstate::unusable:
            out.push_back({{severity::warning, "the plugin does not use the compiled form " + form +
                                                   ": " + why + " (run 'blocklistctl compile')"},
                           0});
            break;
        case formstate::missing:
            // With no compiled form, the prefilter note appears only when the prefilter is
            // unavailable, and the advice to compile only for files of at least compileworthwhile
            // lines.
            if (!prefilteravailable()) out.push_back({{severity::note, prefilternote(nullptr)}, 0});
            if (count >= compileworthwhile)
                out.push_back({{severity::note,
                                "no compiled form: 'blocklistctl compile' spares the "
                                "plugin the work of every rule that cannot hit a message"},
                               0});
            break;
    }
    // Leftover temporaries are reported whatever state the compiled form is in.
    for (const std::string& stale : staletemporaries(form))
        out.push_back(
            {{severity::note, stale + " was left by a compile that was killed; the plugin never "
                                      "reads it, and the next 'blocklistctl compile' removes it"},
             0});
}

// Whether a resident scorer answers at socket, and for this rule file: asked
// as the plugin asks it, with a message of a few bytes.
void checkscorer(const char* path, const char* socket, std::vector<located>& out) {
    const fdholder sock = connectscorer(socket);
    struct stat st {};
    // lstat tells a socket path that exists but does not answer apart from one that is absent.
    if (!sock) {
        out.push_back(
            {{severity::note, ::lstat(socket, &st) == 0
                                  ? std::string("nobody answers at the resident scorer's socket ") +
                                        socket + ": the plugin scores every message alone"
                                  : std::string("no resident scorer runs (no ") + socket +
                                        "): the plugin scores every message alone"},
             0});
        return;
    }
    const fileholder message(std::tmpfile());
    const fdholder rules(openforreading(path));
    std::string answer;
    // If the test message or the rule file cannot be set up, no finding is added.
    if (!message || !rules || std::fputs("Subject: check\n\ncheck\n", message.get()) < 0 ||
        std::fflush(message.get()) != 0)
        return;
    // An ask that fails or gets no answer in time is a warning; a refusal means the scorer holds
    // other rules than this file.
    if (!askscorer(sock.get(), fileno(message.get()), rules.get(), 0, 5000, answer)) {
        out.push_back({{severity::warning, std::string("the resident scorer at ") + socket +
                                               " does not answer: the plugin waits for it, then "
                                               "scores alone"},
                       0});
    } else if (answer == answersink::refusal()) {
        out.push_back(
            {{severity::warning,
              std::string("the resident scorer holds other rules than ") + path +
                  ": the plugin scores alone until it has read them (within a second of a "
                  "change; it reads only a regular, readable file)"},
             0});
    } else {
        out.push_back({{severity::note, std::string("a resident scorer holds these rules: the "
                                                    "plugin asks it to score every message")},
                       0});
    }
}

}  // namespace

int checkrule(const char* line, const char* name, FILE* err) {
    std::map<std::string, int> seen;
    int errors = 0;
    for (const auto& f : checkline(line, seen, 1)) {
        if (f.level == severity::note) continue;
        std::fprintf(err, "%s: %s: %s\n", name, nameof(f.level), f.text.c_str());
        errors += f.level == severity::error;
    }
    return errors;
}

int checkrules(const char* path, bool json, FILE* out, const char* scorersocket) {
    const inputfile file = inputfile::named(path);
    std::vector<located> findings;
    int lines = 0;
    rulefile text;
    // An unreadable file returns EX_NOINPUT (66) without printing any findings.
    if (!file || !checkfile(file, findings, lines, text)) return EX_NOINPUT;
    checkcompiledform(path, text, findings);
    // Only called with a socket when the checked file is the installed rule file.
    if (scorersocket) checkscorer(path, scorersocket, findings);
    int errors = 0, warnings = 0;
    for (const auto& f : findings) {
        errors += f.level == severity::error;
        warnings += f.level == severity::warning;
    }
    const char* name = file.name();
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& f : findings) {
            nlohmann::json j = {{"severity", nameof(f.level)}, {"message", f.text}};
            // A line or column of 0 means none, and is left out of the JSON object.
            if (f.line) j["line"] = f.line;
            if (f.column) j["column"] = f.column;
            list.push_back(std::move(j));
        }
        printjson({{"file", name},
                   {"lines", lines},
                   {"errors", errors},
                   {"warnings", warnings},
                   {"findings", std::move(list)}},
                  out);
    } else {
        for (const auto& f : findings) {
            std::fprintf(out, "%s:", name);
            if (f.line) std::fprintf(out, "%d:", f.line);
            if (f.column) std::fprintf(out, "%zu:", f.column);
            std::fprintf(out, " %s: %s\n", nameof(f.level), f.text.c_str());
        }
        std::fprintf(out, "%s: %d lines, %d errors, %d warnings\n", name, lines, errors, warnings);
    }
    // Errors outrank warnings: one error and five warnings return 2.
    return errors ? 2 : warnings ? 1 : 0;
}

}  // namespace pst
