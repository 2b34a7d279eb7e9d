#include "ruleset.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "counting/counter.h"
#include "counting/patternstore.h"
#include "fastpath/prefilter.h"
#include "holders.h"
#include "message/casefold.h"
#include "message/reader.h"
#include "rules/compiledform.h"
#include "rules/rulefile.h"
#include "scorelib.h"
#include "scoring/scoring.h"
#include "stats/stats.h"
#include "system/outofmemory.h"
#include "system/sysio.h"

namespace pst {

struct ruleset::impl {
    rulesread state = rulesread::notregular;
    rulefile file;
    std::optional<compiledform> form;
    // Every rule's whole language (wholelanguageof), where built: rule i is
    // in it where inwhole[i], which only a pattern that compiles is.
    std::optional<prefilter> whole;
    std::vector<bool> inwhole;
    // Slot 2i holds rule i's pattern, 2i + 1 its capitals.
    std::unique_ptr<patternstore> store;
    bool readfailed = false;
    int readerror = 0;
};

namespace {

// The compiled form, if there is one that fits the rules. Memory running out
// while it is read only means that the rules are worked out as without one.
std::optional<compiledform> loadform(sysio& sys, const char* path, const rulefile& rules) {
    if (!path) return std::nullopt;
    try {
        std::optional<compiledform> form(std::in_place);
        std::string why;
        if (form->load(sys, path, rules, why)) return form;
    } catch (const std::bad_alloc&) {
    }
    return std::nullopt;
}

}  // namespace

ruleset::ruleset(int fd, const scoreoptions& how)
    : source_{fd, how.straightforward ? nullptr : how.formpath, how.keepcompiled} {}

namespace {

std::unique_ptr<ruleset::impl> readruleset(const ruleset::source& from, sysio& sys) try {
    auto read = std::make_unique<ruleset::impl>();
    ruleset::impl& m = *read;
    struct stat st {};
    if (from.fd < 0) return read;
    if (sys.fstat(from.fd, &st) != 0) {
        m.state = rulesread::unreadable;
        return read;
    }
    // A directory reads as no rules, so every message would pass, and a
    // device may never end.
    if (!S_ISREG(st.st_mode)) return read;
    boundedreader in(sys, from.fd);
    readrulelines(in, m.file);
    m.readfailed = in.failed();
    m.readerror = in.failed() ? in.error() : 0;
    m.form = loadform(sys, from.formpath, m.file);
    parserules(weights::all, m.file);  // the debug level chooses when scoring
    if (from.keepcompiled) {
        try {
            m.store = std::make_unique<patternstore>(2 * m.file.rules.size());
        } catch (const std::bad_alloc&) {
            // Without the room each message compiles its own.
        }
    }
    m.state = rulesread::rules;
    return read;
} catch (const std::bad_alloc&) {
    outofmemory(nomemoryforline);
}

}  // namespace

rulesread readrules(const ruleset& rules, sysio& sys) {
    return rules.internals([&](const ruleset::source& from) { return readruleset(from, sys); })
        .state;
}

int rulesdescriptor(const ruleset& rules) {
    return rules.descriptor();
}

namespace {

// The rules, read with the real system calls where they are not yet.
const ruleset::impl& asread(const ruleset& rules) {
    sysio sys;
    return rules.internals([&](const ruleset::source& from) { return readruleset(from, sys); });
}

}  // namespace

ruleset::~ruleset() = default;

bool ruleset::usewholelanguages(const wholelanguages& whole) try {
    asread(*this);
    impl& m = *impl_;
    prefilter loaded;
    if (!m.store || whole.in.size() != m.file.rules.size() || !loaded.load(whole.filter))
        return false;
    m.whole.emplace(std::move(loaded));
    m.inwhole = whole.in;
    return true;
} catch (const std::bad_alloc&) {
    impl_->whole.reset();
    impl_->inwhole.clear();
    return false;
}

const std::vector<ruleline>& ruleset::rules() const {
    return asread(*this).file.rules;
}
std::string_view ruleset::text() const {
    return asread(*this).file.text;
}
bool ruleset::readfailed() const {
    return asread(*this).readfailed;
}
int ruleset::readerror() const {
    return asread(*this).readerror;
}

namespace {

// The capitals of the literals: what the upper-case pass looks for.
std::vector<std::string> capitalsof(const std::vector<std::string>& literals) {
    std::vector<std::string> upper;
    try {
        upper.reserve(literals.size());
        for (const std::string& l : literals) {
            std::string u(l);
            for (char& c : u)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            upper.push_back(std::move(u));
        }
    } catch (const std::bad_alloc&) {
        upper.clear();
    }
    return upper;
}

// One message's scoring: a counter for the folded text, and one for the
// text as it is once a rule that is not exact hits.
class scorer {
   public:
    scorer(const ruleset::impl& rules, scanview message, evalsink& sink, const scoreoptions& how,
           const searchlimits* limits, hitlog* hits)
        : rules_(rules),
          message_(message),
          sink_(sink),
          how_(how),
          hits_(hits),
          debug_(how.debug != 0),
          form_(how.straightforward || !rules.form ? nullptr : &*rules.form),
          budget_(limits ? *limits : searchlimits::defaults()),
          infolded_(message.folded, how.straightforward, how.profile, budget_, sink,
                    rules.store.get()) {}

    int run() {
        prime();
        if (how_.work) {
            try {
                how_.work->reserve(how_.work->size() + rules_.file.rules.size());
            } catch (const std::bad_alloc&) {
                outofmemory(nomemory);
            }
        }
        const std::vector<ruleline>& rules = rules_.file.rules;
        for (size_t i = 0; i < rules.size(); ++i) {
            if (!counted(rules[i])) continue;
            if (sink_.abandoned()) break;
            if (how_.work) {
                timed(rules[i], i);
            } else {
                scorerule(rules[i], i);
            }
        }
        if (how_.profile) {
            how_.profile->budgetcuts += budget_.cuts();
            how_.profile->compiled += budget_.compiledsearches();
            how_.profile->recompiled += budget_.fellback();
        }
        return score_;
    }

   private:
    // Weight-0 rules count in debug mode only.
    bool counted(const ruleline& r) const { return debug_ || r.weight != 0; }

    // The patterns to count, so that their literals are found in one pass.
    // Not those the prefilter leaves out: their analysis would be wasted.
    void prime() {
        const std::vector<ruleline>& rules = rules_.file.rules;
        std::vector<patternref> patterns;
        try {
            patterns.reserve(rules.size());
            for (size_t i = 0; i < rules.size(); ++i) {
                ruleplan plan;
                if (!counted(rules[i]) || outsidelanguage(rules[i], i) ||
                    (form_ && form_->planfor(rules[i].line, plan) &&
                     prefilteredout(plan, rules[i], i)))
                    continue;
                patterns.push_back({rules[i].pattern.data(), 2 * i});
            }
        } catch (const std::bad_alloc&) {
            patterns.clear();  // nothing primed: each rule searches for itself
        }
        stopwatch w(how_.profile ? &how_.profile->search : nullptr);
        infolded_.prime(patterns);
    }

    void timed(const ruleline& r, size_t i) {
        using clock = std::chrono::steady_clock;
        const clock::time_point began = clock::now();
        const int cuts = budget_.cuts(), compiled = budget_.compiledsearches();
        scorerule(r, i);
        const auto took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - began);
        how_.work->push_back({r.line, static_cast<uint64_t>(took.count()), budget_.cuts() != cuts,
                              budget_.compiledsearches() != compiled});
    }

    // Whether the compiled form shows that the rule on line counts 0 here:
    // by the prefilter's silence, or by its literals.
    bool formleavesout(const ruleplan& plan, const ruleline& r, size_t i) {
        const bool out = prefilteredout(plan, r, i) ||
                         (plan.skippable && infolded_.certainlyzero(planfacts(*form_, plan)));
        if (out && how_.profile) ++how_.profile->unsearched;
        return out;
    }

    // Whether the prefilter finds none of the rule's strings in the folded
    // text, one where the rule's search ends quietly: short enough, or,
    // where the rules are kept for many messages, without runs long enough
    // for its repeats to reach a limit. The text is scanned when first asked
    // about; a scan that fails flags every rule.
    bool prefilteredout(const ruleplan& plan, const ruleline& r, size_t i) {
        const prefilter* filter = form_->filter();
        if (!plan.filtered || !filter) return false;
        if (message_.folded.size() > plan.quiet && !quietinfolded(r, i)) return false;
        const std::vector<bool>* flagged = scanned(*filter, rules_.file.lines.size(), flagged_);
        const auto at = static_cast<size_t>(r.line - 1);
        return flagged && at < flagged->size() && !(*flagged)[at];
    }

    // Whether the rule's whole language matches nowhere in the folded text,
    // one where its search ends quietly: then it counts 0 and reports
    // nothing. The text is scanned when first asked about; a scan that
    // fails flags every rule.
    bool outsidelanguage(const ruleline& r, size_t i) {
        if (how_.straightforward || !rules_.whole || i >= rules_.inwhole.size() ||
            !rules_.inwhole[i])
            return false;
        const std::vector<bool>* flagged =
            scanned(*rules_.whole, rules_.inwhole.size(), wholeflagged_);
        return flagged && !(*flagged)[i] && quietinfolded(r, i);
    }

    // What filter flags in the folded text, for ids below size: scanned
    // into flagged when first asked, the pass charged to the message's
    // budget; every id where the scan fails; null without the memory.
    const std::vector<bool>* scanned(const prefilter& filter, size_t size,
                                     std::optional<std::vector<bool>>& flagged) {
        if (flagged) return &*flagged;
        try {
            flagged.emplace(size, false);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        if (!filter.scan(message_.folded, *flagged)) flagged->assign(size, true);
        budget_.spend(message_.folded.size() * nsperworkunit);
        return &*flagged;
    }

    bool quietinfolded(const ruleline& r, size_t i) {
        try {
            return infolded_.quietbystore({r.pattern.data(), 2 * i});
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // Whether the text as it is holds none of the strings one of which is in
    // every match of the rule's capitals, and is short enough for their
    // search to end quietly. Each pass over the text is charged to the
    // message's budget.
    bool capitalsabsent(const ruleplan& plan) {
        const std::string_view text = message_.text;
        if (!plan.capsfiltered || text.size() > plan.capsquiet) return false;
        for (uint32_t k = 0; k < plan.capscount; ++k) {
            const size_t at = text.find(form_->literal(plan.capsfirst + k));
            budget_.spend((at == std::string_view::npos ? text.size() : at) * nsperworkunit);
            if (at != std::string_view::npos) return false;
        }
        return true;
    }

    // Rule i, r, counted in the message.
    void scorerule(const ruleline& r, size_t i) {
        const char* pattern = r.pattern.data();
        ruleplan plan;
        const bool planned = form_ && form_->planfor(r.line, plan);
        if (outsidelanguage(r, i)) {
            if (how_.profile) ++how_.profile->unsearched;
            return;
        }
        if (planned && formleavesout(plan, r, i)) return;
        const int found =
            infolded_.count({pattern, 2 * i, r.line, planned ? plan.compiledupto : 0});
        if (found == 0) return;
        const int before = score_;
        int capitals = 0;
        score_ = addweighted(score_, found, r.weight, 1);
        if (hits_) hits_->add(r.pattern, std::time(nullptr));
        if (!r.exact && !(planned && capitalsabsent(plan))) {
            cbuf upper(ucstrndup(pattern, r.pattern.size()));
            capitals = unfolded().count(
                {upper.get(), 2 * i + 1, r.line, planned ? plan.capscompiledupto : 0});
            score_ = addweighted(score_, capitals, r.weight, 2);
        }
        sink_.hit({r.line, pattern, r.weight, r.exact, found, capitals, before, score_});
    }

    // Only rules that hit need the text as it is.
    patterncounter& unfolded() {
        if (inunfolded_) return *inunfolded_;
        inunfolded_.emplace(message_.text, how_.straightforward, how_.profile, budget_, sink_,
                            rules_.store.get());
        stopwatch w(how_.profile ? &how_.profile->search : nullptr);
        inunfolded_->primeliterals(capitalsof(infolded_.primedliterals()));
        return *inunfolded_;
    }

    const ruleset::impl& rules_;
    std::optional<std::vector<bool>> wholeflagged_;
    scanview message_;
    evalsink& sink_;
    const scoreoptions& how_;
    hitlog* hits_;
    bool debug_;
    const compiledform* form_;
    workbudget budget_;
    patterncounter infolded_;
    std::optional<patterncounter> inunfolded_;
    // What the prefilter flags in the folded text.
    std::optional<std::vector<bool>> flagged_;
    int score_ = 0;
};

}  // namespace

int scorescan(const ruleset& rules, scanview message, evalsink& sink, const scoreoptions& how,
              const searchlimits* limits, hitlog* hits) {
    const ruleset::impl& m = asread(rules);
    const int total = scorer(m, message, sink, how, limits, hits).run();
    // A read error ends the rules read so far like the end of the file.
    if (m.readfailed) sink.readfailed(evalsink::file::rules);
    return total;
}

}  // namespace pst
