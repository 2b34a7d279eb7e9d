#include "explain.h"

#include <sys/stat.h>
#include <sysexits.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "check.h"
#include "holders.h"
#include "input.h"
#include "json.h"
#include "messagenotes.h"
#include "ruleset.h"
#include "scorelib.h"
#include "tooling.h"

namespace pst {
namespace {

// An occurrence of a rule's pattern as the plugin counted it: in which pass,
// where in the scan text, and what it matched.
struct occurrence {
    bool capitals;  // the capitals pass, in the unfolded text
    size_t at, end;
};

// The matches the plugin counted, found again as the library's loop finds
// them: non-empty, not overlapping, left to right; at most most of them. A
// search that ends with an error ends the list where the count ended.
void occurrencesof(std::string_view text, const char* pattern, bool capitals, size_t most,
                   std::vector<occurrence>& out) {
    const regexholder re = compileregex(pattern, watch::none);
    if (!re) return;
    regexmatcher m(*re, size_t{256} << 20);
    const unsigned long depth = recursionlimitfor(size_t{1} << 20);
    for (size_t offset = 0, found = 0; found < most && offset <= text.size(); ++found) {
        size_t start = 0, end = 0;
        if (m.exec(text, offset, depth, nullptr, start, end) <= 0 || end <= offset) return;
        out.push_back({capitals, start, end});
        offset = end;
    }
}

// Bytes as a terminal can show them: printable ASCII as it is, anything
// else as \xHH, and a newline as \n.
std::string showable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (b >= 0x20 && b < 0x7f) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        }
    }
    return out;
}

// Occurrences listed for each pass of a rule unless all are asked for, and
// the bytes of a match and of its context shown.
constexpr size_t occurrencesshown = 5;
constexpr size_t longestshown = 60, contextshown = 20;

// What the evaluation showed, in the order it showed it. Its diagnostics
// are the plugin's, on standard error as without the debug marker.
class explainer final : public evalsink {
   public:
    void message(const read& m) override {
        std::string_view subject = m.subject;
        while (!subject.empty() && (subject.back() == '\n' || subject.back() == '\r'))
            subject.remove_suffix(1);
        subject_ = subject;
        // The scan text again, for the occurrences: the body, then the
        // Subject line three times.
        try {
            scan_.assign(m.body);
            for (int i = 0; i < 3; ++i) scan_.append(m.subject);
        } catch (const std::bad_alloc&) {
            outofmemory(toolnomemory);
        }
        copylen_ = m.subject.size();
        bodylen_ = m.body.size();
        scanlen_ = m.scanlen;
        headerended_ = m.headerended;
        encoded_ = isencoded(m);
    }

    void hit(const rulehit& h) override try {
        hits_.push_back(
            {h.line, h.pattern, h.weight, h.exact, h.found, h.capitals,
             static_cast<int>(static_cast<unsigned>(h.after) - static_cast<unsigned>(h.before)),
             h.after});
    } catch (const std::bad_alloc&) {
        outofmemory(toolnomemory);
    }
    void compilefailed(const char* pattern, int line) override {
        streams_.compilefailed(pattern, line);
    }
    void searchfailed(int rc, const char* pattern, int line) override {
        streams_.searchfailed(rc, pattern, line);
    }
    void cannotopen(file which) override { streams_.cannotopen(which); }
    void readfailed(file which) override { streams_.readfailed(which); }
    void exhausted(const char* text) override { streams_.exhausted(text); }

    // Each hit's occurrences, found again in the scan text: all of them, or
    // the first few of each pass.
    void findoccurrences(bool all) {
        const std::string folded = foldedcopy(scan_);
        for (hitline& h : hits_) {
            const size_t most = all ? SIZE_MAX : occurrencesshown;
            occurrencesof(folded, h.pattern.c_str(), false, most, h.occurrences);
            if (!h.exact && h.capitals > 0) {
                const cbuf upper(ucstrdup(h.pattern.c_str()));
                occurrencesof(scan_, upper.get(), true, most, h.occurrences);
            }
            h.notshown = h.found + h.capitals - static_cast<int>(h.occurrences.size());
        }
    }

    // problems: check's errors about the rule file as a whole, which the
    // plugin does not say.
    void print(int score, const evalprofile& work, const std::vector<std::string>& problems,
               FILE* out) const {
        for (const std::string& p : problems) std::fprintf(out, "rules: error: %s\n", p.c_str());
        if (subject_.empty())
            std::fputs("subject line: (none)\n", out);
        else
            std::fprintf(out, "subject line: \"%s\" (counted three times)\n", subject_.c_str());
        std::fprintf(out, "body: %zu bytes; scan text: %zu bytes\n", bodylen_, scanlen_);
        if (!headerended_) std::fprintf(out, "note: %s\n", noheaderend);
        if (encoded_) std::fprintf(out, "note: %s\n", encodedbody);
        for (const auto& h : hits_) {
            const std::string caps =
                h.exact ? "exact-case" : std::to_string(h.capitals) + " in capitals";
            std::fprintf(out, "line %d: %s  weight %d  found %d  %s  %+d  score %d\n", h.line,
                         h.pattern.c_str(), h.weight, h.found, caps.c_str(), h.contribution,
                         h.score);
            for (const occurrence& o : h.occurrences) {
                const std::string_view text(scan_);
                const size_t from = o.at > contextshown ? o.at - contextshown : 0;
                std::string shown = showable(text.substr(from, o.at - from)) + "[";
                shown += showable(text.substr(o.at, std::min(o.end - o.at, longestshown)));
                if (o.end - o.at > longestshown) {
                    shown += "...(";
                    shown += std::to_string(o.end - o.at);
                    shown += " bytes)";
                }
                shown += ']';
                shown += showable(text.substr(o.end, contextshown));
                std::fprintf(out, "  %s, %s at %zu: %s\n", o.capitals ? "capitals" : "folded",
                             placeof(o).c_str(), placeoffset(o), shown.c_str());
            }
            if (h.notshown > 0)
                std::fprintf(out, "  and %d more (--all shows every one)\n", h.notshown);
        }
        std::fprintf(out,
                     "searches by the library's compiled matcher: %d (made again "
                     "interpreted: %d)\n",
                     work.compiled, work.recompiled);
        std::fprintf(out, "score: %d\n", score);
    }

    void printjson(int score, const evalprofile& work, const std::vector<std::string>& problems,
                   FILE* out) const {
        nlohmann::json findings = nlohmann::json::array();
        for (const std::string& p : problems)
            findings.push_back({{"severity", "error"}, {"message", p}});
        nlohmann::json hits = nlohmann::json::array();
        for (const auto& h : hits_) {
            nlohmann::json j = {{"line", h.line},     {"pattern", h.pattern},
                                {"weight", h.weight}, {"exact", h.exact},
                                {"found", h.found},   {"contribution", h.contribution},
                                {"score", h.score}};
            if (!h.exact) j["capitals"] = h.capitals;
            nlohmann::json list = nlohmann::json::array();
            for (const occurrence& o : h.occurrences)
                list.push_back({{"pass", o.capitals ? "capitals" : "folded"},
                                {"in", placeof(o)},
                                {"offset", placeoffset(o)},
                                {"match", std::string(std::string_view(scan_).substr(
                                              o.at, std::min(o.end - o.at, longestshown)))},
                                {"length", o.end - o.at}});
            j["occurrences"] = std::move(list);
            j["occurrences_not_shown"] = std::max(h.notshown, 0);
            hits.push_back(std::move(j));
        }
        pst::printjson({{"rule_findings", std::move(findings)},
                        {"subject", subject_.empty() ? nlohmann::json() : nlohmann::json(subject_)},
                        {"body_bytes", bodylen_},
                        {"scan_bytes", scanlen_},
                        {"header_ended", headerended_},
                        {"encoded", encoded_},
                        {"hits", std::move(hits)},
                        {"compiled_searches", work.compiled},
                        {"compiled_searches_redone", work.recompiled},
                        {"score", score}},
                       out);
    }

   private:
    struct hitline {
        int line;
        std::string pattern;
        int weight;
        bool exact;
        int found, capitals, contribution, score;
        std::vector<occurrence> occurrences = {};
        int notshown = 0;
    };

    // Where an occurrence lies: the body, or one of the Subject line's
    // three copies; and its offset there.
    std::string placeof(const occurrence& o) const {
        if (o.at < bodylen_ || copylen_ == 0) return "body";
        std::string place = "subject ";
        place += std::to_string((o.at - bodylen_) / copylen_ + 1);
        return place;
    }
    size_t placeoffset(const occurrence& o) const {
        if (o.at < bodylen_ || copylen_ == 0) return o.at;
        return (o.at - bodylen_) % copylen_;
    }

    static std::string foldedcopy(const std::string& text) {
        const cbuf folded(lcstrndup(text.data(), text.size()));
        return std::string(folded.get(), text.size());
    }
    streamsink streams_{0};
    std::string subject_;
    size_t bodylen_ = 0, scanlen_ = 0, copylen_ = 0;
    std::string scan_;
    bool headerended_ = true, encoded_ = false;
    std::vector<hitline> hits_;
};

// The plugin says nothing about a file it cannot open but scores 0; here the
// administrator is told. Opened as the plugin opens it: a FIFO never waits.
// A rule file must be a regular file, as the plugin refuses any other.
bool readable(const inputfile& f, bool regular) {
    if (!f) return false;
    if (regular) return static_cast<bool>(openregular(f.path(), f.name()));
    const fdholder fd(openforreading(f.path()));
    if (!fd) return cannotread(f.name(), std::strerror(errno));
    // The plugin reads a directory as an empty message and scores it 0;
    // explaining that would only mislead.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
        return cannotread(f.name(), std::strerror(EISDIR));
    return true;
}

}  // namespace

int explainmessage(const char* message, const char* rules, const char* rule, bool json, bool all,
                   FILE* out) {
    const inputfile msg = inputfile::named(message);
    if (!readable(msg, false)) return EX_NOINPUT;
    // The one rule is checked as check checks a line: a rule the plugin
    // would ignore, or one that can never match, is named before its score.
    if (rule) checkrule(rule, "--rule", stderr);
    const inputfile rulefile =
        rule ? inputfile::text(std::string(rule) + "\n", "the rule") : inputfile::named(rules);
    if (!readable(rulefile, true)) return EX_NOINPUT;
    explainer watch;
    evalprofile work;
    scoreoptions how;
    how.sink = &watch;
    how.profile = &work;
    // As the plugin scores without the debug marker; statistics are never
    // written from here. The files are opened as the plugin opens them.
    const fdholder messagefd(openforreading(msg.path()));
    const fdholder rulefd(openforreading(rulefile.path()));
    const ruleset held(rulefd.get(), how);
    int score = 0;
    std::vector<std::string> problems;
    if (messagefd) {
        score = pst::score(held, messagefd.get(), how);
        problems = fileproblems(held.text());
        try {
            watch.findoccurrences(all);
        } catch (const std::bad_alloc&) {
            outofmemory(toolnomemory);
        }
    } else {
        watch.cannotopen(evalsink::file::message);
    }
    if (json)
        watch.printjson(score, work, problems, out);
    else
        watch.print(score, work, problems, out);
    return 0;
}

}  // namespace pst
