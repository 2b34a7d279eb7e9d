/*
 * Holds the help text of each blocklistctl command and the table of long options, each naming the
 * commands it serves as a bit mask and a function that stores its value in a request.
 * parsecommandline builds getopt_long's list from that table, marks each option given and applies
 * it, stopping at the first bad value. misplaced is meant to run afterwards: it checks every given
 * option against the command and the options against each other. A command's bit is 1 shifted by
 * its index in commands[], so commands[] and the for* constants must stay in the same order.
 */
#include "commandline.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "corpus/plot.h"

namespace pst {

// The index of each entry is its bit in commandbit and in the for* masks, so reordering these
// breaks every option's command check.
const commandhelp commands[5] = {
    {"check", "blocklistctl check [--format=text|json | --fix-case] [RULEFILE]\n",
     "  check   reads the rule file as the plugin does and reports, one finding a\n"
     "          line, FILE:LINE[:COLUMN]: error|warning|note: text; exit status 0\n"
     "          (clean), 1 (warnings only) or 2 (errors), and whether the plugin\n"
     "          uses the compiled form beside it. It never writes anything.\n"
     "          --fix-case writes the rule file to standard output with each rule\n"
     "          whose capitals cannot compile (such as '(?i)...') marked exact and,\n"
     "          for (?i), in lower case, so that it scores as before without a\n"
     "          compile error on every hit; a note of each line changed goes to\n"
     "          standard error.\n"},
    {"compile", "blocklistctl compile [--rules RULEFILE]\n",
     "  compile writes RULEFILE.compiled: what the plugin would otherwise work\n"
     "          out from every rule for every message, so that a rule that cannot\n"
     "          hit a message costs it next to nothing. The plugin uses it only\n"
     "          while it fits the rule file exactly; run it after every edit.\n"},
    {"explain",
     "blocklistctl explain [--format=text|json] [--rules RULEFILE | --rule 'WEIGHT "
     "PATTERN']\n"
     "                            [--all] MESSAGE\n",
     "  explain scores MESSAGE exactly as the plugin does (without the debug\n"
     "          marker) and shows the Subject line as cleaned, the text sizes, and\n"
     "          for each rule that hits its line, pattern, weight, occurrences,\n"
     "          capitalised occurrences, contribution and running score, and the\n"
     "          text of each occurrence with its place (body or Subject copy), the\n"
     "          first five of each pass unless --all; --rule tries one rule without\n"
     "          a rule file. It never writes the statistics file.\n"},
    {"stats",
     "blocklistctl stats [--format=text|json] [--stale DAYS] [--rules RULEFILE]\n"
     "                          [--stats STATSFILE]...\n",
     "  stats   lists the rules with the time of their latest recorded hit (newest\n"
     "          first), the rules never recorded, with --stale the rules not hit\n"
     "          for DAYS days, and recorded patterns no longer in the rule file.\n"
     "          Several --stats files (one per mail server) are merged. It only\n"
     "          reads.\n"},
    {"corpus",
     "blocklistctl corpus [--format=text|json] [--rules RULEFILE] [--ham SRC]...\n"
     "                           [--spam SRC]... [--threshold N] [--all]\n"
     "                           [--compare NEWRULES]\n"
     "                           [--plot FILE.svg|FILE.png] [--buckets WIDTH]\n"
     "                           [--costs] [--jobs N] [--ham-cost K]\n"
     "                           [--sort line|spam|hits|contribution]\n"
     "                           [--suggest [--write FILE]] [SRC]...\n",
     "  corpus  scores saved mail exactly as the plugin does: SRC is a message file,\n"
     "          a directory of them, a Maildir or an mbox file (a file with more\n"
     "          than one message, each after a 'From ' line); --ham and --spam label\n"
     "          their source. It opens with what is wrong with the rules, the\n"
     "          counts, the errors at the threshold, the best threshold, a false\n"
     "          positive costing K false negatives (10), and the area under the\n"
     "          curve of the errors; then per rule its weight, the share of ham and\n"
     "          of spam it hits, its spam share of hits (S/O) and its contribution,\n"
     "          the rules that hit nothing and the score distribution (--sort ranks\n"
     "          the rules by spam share, messages hit or contribution); --threshold\n"
     "          lists the ham at or above N and the spam below it, the 20 farthest\n"
     "          from N, --compare the errors before and after NEWRULES, the rules\n"
     "          whose hits moved most and the messages whose score changes, --plot\n"
     "          draws both distributions and the error rates over the threshold,\n"
     "          --buckets sets the width of the buckets of the distribution and the\n"
     "          plot,\n"
     "          --costs lists the rules that cost the most CPU time and those the\n"
     "          search budget cut short. The library's diagnostics go to standard\n"
     "          error with their message and rule line, the first 20, and then a\n"
     "          count per rule; --all lists every message and every diagnostic. It\n"
     "          uses every core (--jobs) and never writes the statistics file. A\n"
     "          source that cannot be read is named, the rest is scored, and the\n"
     "          exit status is 66. --suggest fits the weights of the rules that hit\n"
     "          the ham and spam to the threshold, a false positive costing K\n"
     "          false negatives, and measures the fit on messages it did not\n"
     "          see (5 folds); --write FILE writes the rule file with those weights\n"
     "          (never over the rule file itself).\n"},
};

namespace {

// Days since 1970 and for as long again: more is a mistake, and the seconds
// they make would not fit.
constexpr long maxdays = 1'000'000;

// A whole decimal number from lo to hi.
bool number(const char* text, long lo, long hi, long& out) {
    // errno is cleared because strtol sets ERANGE on overflow but never resets it, so a stale
    // value would reject a good number.
    char* end = nullptr;
    errno = 0;
    // out is written even when the text is rejected; only the result says whether it holds a valid
    // number.
    out = std::strtol(text, &end, 10);
    // end != text rejects an empty string and *end rejects trailing text: "12x" stops at 'x' and
    // fails, and "99999999999999999999" fails on ERANGE.
    return end != text && *end == '\0' && errno != ERANGE && out >= lo && out <= hi;
}

// "--NAME needs WHAT from lo to hi, not 'value'", or nothing when value is
// such a number, in out.
std::string numberfrom(const char* value, const char* what, long lo, long hi, long& out) {
    // An empty result means success, so callers return this string as their own verdict and
    // parsing stops on the first non-empty one.
    if (number(value, lo, hi, out)) return "";
    return std::string(what) + " from " + std::to_string(lo) + " to " + std::to_string(hi) +
           ", not '" + value + "'";
}

// Bits of the commands in the order of commands[].
constexpr unsigned forcheck = 1, forcompile = 2, forexplain = 4, forstats = 8, forcorpus = 16;
// Options marked forall are accepted by every command, such as --rules and --format.
constexpr unsigned forall = forcheck | forcompile | forexplain | forstats | forcorpus;

// In the order their misplacement is reported; the options for corpus alone
// are named together, in this order.
const std::vector<optionspec> table = {
    {"rules", true, forall, [](request& r, const char* v) { return (r.rules = v, std::string()); }},
    {"format", true, forall,
     [](request& r, const char* v) {
         // The comparison is exact and case-sensitive, so "JSON" is rejected.
         if (std::strcmp(v, "json") != 0 && std::strcmp(v, "text") != 0)
             return std::string("--format is text or json, not '") + v + "'";
         r.json = std::strcmp(v, "json") == 0;
         return std::string();
     }},
    {"fix-case", false, forcheck,
     [](request& r, const char*) { return (r.fixcase = true, std::string()); }},
    {"rule", true, forexplain,
     [](request& r, const char* v) { return (r.rule = v, std::string()); }},
    {"stats", true, forstats,
     [](request& r, const char* v) { return (r.stats.push_back(v), std::string()); }},
    {"ham", true, forcorpus,
     [](request& r, const char* v) {
         // --ham and --spam append to one list in command-line order, each source carrying its
         // label.
         return (r.corpus.sources.emplace_back(v, ham), std::string());
     }},
    {"spam", true, forcorpus,
     [](request& r, const char* v) {
         return (r.corpus.sources.emplace_back(v, spam), std::string());
     }},
    {"threshold", true, forcorpus,
     [](request& r, const char* v) {
         long n = 0;
         // The range INT_MIN to INT_MAX makes the cast below lossless, and negative thresholds are
         // accepted.
         if (!number(v, INT_MIN, INT_MAX, n))
             return std::string("--threshold needs a score, not '") + v + "'";
         // hasthreshold tells a threshold of 0 from none given, which --suggest depends on in
         // misplaced.
         r.corpus.hasthreshold = true;
         r.corpus.threshold = static_cast<int>(n);
         return std::string();
     }},
    {"all", false, forcorpus | forexplain,
     [](request& r, const char*) { return (r.corpus.all = true, std::string()); }},
    {"compare", true, forcorpus,
     [](request& r, const char* v) { return (r.corpus.compare = v, std::string()); }},
    {"plot", true, forcorpus,
     [](request& r, const char* v) { return (r.corpus.plot = v, std::string()); }},
    {"buckets", true, forcorpus,
     [](request& r, const char* v) {
         long n = 0;
         // A width of 0 is refused, giving "--buckets needs a width from 1 to ..., not '0'".
         std::string wrong = numberfrom(v, "--buckets needs a width", 1, INT_MAX, n);
         r.corpus.bucketwidth = n;
         return wrong;
     }},
    {"costs", false, forcorpus,
     [](request& r, const char*) { return (r.corpus.costs = true, std::string()); }},
    {"suggest", false, forcorpus,
     [](request& r, const char*) { return (r.corpus.suggest = true, std::string()); }},
    {"ham-cost", true, forcorpus,
     [](request& r, const char* v) {
         long n = 0;
         // Values outside 1 to maxhamcost return the message, and parsecommandline then stops
         // without using the stored value.
         std::string wrong = numberfrom(v, "--ham-cost needs a number", 1, maxhamcost, n);
         r.corpus.hamcost = static_cast<int>(n);
         return wrong;
     }},
    {"write", true, forcorpus,
     [](request& r, const char* v) { return (r.corpus.write = v, std::string()); }},
    {"jobs", true, forcorpus,
     [](request& r, const char* v) {
         long n = 0;
         // At least one job is required, and the limit is maxjobs.
         std::string wrong = numberfrom(v, "--jobs needs a number", 1, maxjobs, n);
         r.corpus.jobs = static_cast<unsigned>(n);
         return wrong;
     }},
    {"sort", true, forcorpus,
     [](request& r, const char* v) {
         const std::pair<const char*, ruleorder> orders[] = {
             {"line", ruleorder::line},
             {"spam", ruleorder::spam},
             {"hits", ruleorder::hits},
             {"contribution", ruleorder::contribution}};
         // Names must match exactly; anything else gets the list of the four accepted words.
         for (const auto& [name, order] : orders)
             if (std::strcmp(v, name) == 0) return (r.corpus.sort = order, std::string());
         return std::string("--sort is line, spam, hits or contribution, not '") + v + "'";
     }},
    {"stale", true, forstats,
     [](request& r, const char* v) {
         // Writes straight into r.stale, and 0 days is allowed.
         return numberfrom(v, "--stale needs a number of days", 0, maxdays, r.stale);
     }},
};

// Returns 0 for an unknown command, so misplaced reports any option given with it and optionsof
// lists none.
unsigned commandbit(std::string_view command) {
    for (size_t i = 0; i < std::size(commands); ++i)
        if (command == commands[i].name) return 1u << i;
    return 0;
}

// r.given is indexed like table, because parsecommandline sets bit i for table[i]; a name not in
// the table reads as not given.
bool given(const request& r, std::string_view name) {
    for (size_t i = 0; i < table.size(); ++i)
        if (name == table[i].name) return r.given[i];
    return false;
}

// Where a misplaced option belongs: "--rule is for explain", "--all is for
// explain and corpus", or the options of corpus alone together.
std::string belongs(const optionspec& o) {
    // For an option that is not corpus-only, the mask is turned into command names in commands[]
    // order; --all (forcorpus | forexplain) yields "--all is for explain and corpus".
    if (o.commands != forcorpus) {
        std::vector<const char*> names;
        for (size_t i = 0; i < std::size(commands); ++i)
            if (o.commands & (1u << i)) names.push_back(commands[i].name);
        std::string text = std::string("--") + o.name + " is for ";
        for (size_t i = 0; i < names.size(); ++i)
            text += std::string(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
        return text;
    }
    // A corpus-only option is reported with all its siblings in table order: "--ham, --spam,
    // --threshold, ... and --sort are for corpus".
    std::vector<std::string> names;
    for (const optionspec& c : table)
        if (c.commands == forcorpus) names.push_back(std::string("--") + c.name);
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text + " are for corpus";
}

// Standard input can be read once.
bool stdintwice(const request& r) {
    // Each path-taking field that is exactly "-" adds one (the bool converts to 1), operands
    // included.
    int uses = 0;
    auto count = [&](const char* p) { uses += p && std::strcmp(p, "-") == 0; };
    count(r.rules);
    count(r.corpus.compare);
    for (const auto& s : r.corpus.sources) count(s.first.c_str());
    for (const char* p : r.stats) count(p);
    for (const char* p : r.operands) count(p);
    return uses > 1;
}

}  // namespace

// The same vector whose order r.given and the getopt values follow.
const std::vector<optionspec>& optiontable() {
    return table;
}

// Names come back with their "--" prefix, in table order.
std::vector<std::string> optionsof(std::string_view command) {
    std::vector<std::string> names;
    for (const optionspec& o : table)
        if (o.commands & commandbit(command)) names.push_back(std::string("--") + o.name);
    return names;
}

bool knowncommand(std::string_view name) {
    return commandbit(name) != 0;
}

// Each table option's getopt value is its index plus one, so 0 is never used; these values must
// stay below ':' (58), and the table now has 19 entries.
std::string parsecommandline(int argc, char** argv, request& r) {
    std::vector<option> longoptions;
    for (size_t i = 0; i < table.size(); ++i)
        longoptions.push_back({table[i].name, table[i].takesvalue ? required_argument : no_argument,
                               nullptr, static_cast<int>(i) + 1});
    longoptions.push_back({"help", no_argument, nullptr, 'h'});
    // getopt_long needs an all-zero entry to find the end of the list.
    longoptions.push_back({nullptr, 0, nullptr, 0});
    // argv[0] is the command word, so scanning starts at argv[1].
    r.command = argv[0];
    opterr = 0;  // the messages below name the option without the program's path
    // Resetting optind lets getopt_long scan from the start again even if it has run before in
    // this process.
    optind = 1;
    // The leading ':' makes getopt_long return ':' for a missing value instead of '?', so that
    // case gets its own message.
    for (int c; (c = getopt_long(argc, argv, ":h", longoptions.data(), nullptr)) != -1;) {
        if (c == 'h') {
            r.help = true;
        } else if (c == ':') {
            // After a missing value, optind has already moved past the option, so argv[optind - 1]
            // is the option as typed.
            return std::string("option '") + argv[optind - 1] + "' needs a value";
        } else if (c >= 1 && static_cast<size_t>(c) <= table.size()) {
            const auto i = static_cast<size_t>(c - 1);
            // A repeated option is applied again: single fields keep the last value, while --ham,
            // --spam and --stats accumulate.
            r.given.set(i);
            if (std::string wrong = table[i].apply(r, optarg); !wrong.empty()) return wrong;
        } else {
            // '?' lands here for an unknown option, and so does an unexpected value on an option
            // that takes none.
            return std::string("unknown option '") + argv[optind - 1] + "'";
        }
    }
    // GNU getopt_long moves operands after the options by default, so operands may appear among
    // the options on the command line.
    for (int i = optind; i < argc; ++i) r.operands.push_back(argv[i]);
    return "";
}

std::string misplaced(const request& r) {
    const unsigned here = commandbit(r.command);
    // Only the first option given for the wrong command is reported, in table order.
    for (size_t i = 0; i < table.size(); ++i)
        if (r.given[i] && !(table[i].commands & here)) return belongs(table[i]);
    const corpusrequest& c = r.corpus;
    if (r.rule && r.rules) return "--rule and --rules exclude each other";
    if (r.fixcase && r.json) return "--fix-case writes a rule file, not JSON";
    // given() is used because it records that --write was named, whatever value it got.
    if (given(r, "write") && !c.suggest) return "--write is for --suggest";
    if (c.suggest && !c.hasthreshold)
        return "--suggest needs --threshold: the score from which mail is spam";
    // Counts "-" across rules, compare, sources, stats files and operands.
    if (stdintwice(r)) return "standard input (\"-\") can be read only once";
    if (c.plot && !plotnameknown(c.plot))
        return std::string("--plot needs a .svg or a .png file, not '") + c.plot + "'";
    // The cross-option rules are checked in this order and only the first failure is returned; an
    // empty string means the request is consistent.
    return "";
}

}  // namespace pst
