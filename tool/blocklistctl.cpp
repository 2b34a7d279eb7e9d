// The administrator's companion of the plugin.
#include <sys/stat.h>
#include <sysexits.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "commandline.h"
#include "compile.h"
#include "corpus/corpus.h"
#include "explain.h"
#include "fixcase.h"
#include "paths.h"
#include "stats.h"

namespace {

using pst::commandhelp;
using pst::commands;

// Printed after every help text, for one command or all; the exit codes listed here are the ones
// main and the command functions return: EX_USAGE is 64, EX_NOINPUT 66, EX_SOFTWARE 70,
// EX_CANTCREAT 73 and EX_IOERR 74.
constexpr const char* notes =
    "\n"
    "Options may come before or after the operands, as --opt VALUE or\n"
    "--opt=VALUE; -h or --help after a command prints its help. A file named \"-\"\n"
    "is standard input. --format=json writes one JSON document for scripts.\n"
    "RULEFILE defaults to " POSTSENTINEL_RULEFILE ", STATSFILE to " POSTSENTINEL_STATSFILE
    ".\n"
    "\n"
    "Exit status: 0 done (check: clean), 1 check found warnings only, 2 check\n"
    "found errors, 64 usage error, 66 a file cannot be read, 70 the plot\n"
    "cannot be written, 73 the compiled form cannot be written, 74 check\n"
    "--fix-case cannot write its output.\n";

// The help of one command, or of all with null.
void printhelp(const char* only) {
    // The first synopsis printed starts with "usage: " and each later one with seven spaces, so
    // they line up beneath it.
    const char* lead = "usage: ";
    for (const commandhelp& c : commands) {
        if (only && std::strcmp(only, c.name) != 0) continue;
        std::fputs(lead, stdout);
        std::fputs(c.synopsis, stdout);
        lead = "       ";
    }
    // --version is handled in main and not listed in commands, so its synopsis is added by hand,
    // only in the full help.
    if (!only) std::puts("       blocklistctl --version");
    std::putchar('\n');
    // A second pass puts the descriptions after all synopses, with the same filter and in the same
    // order.
    for (const commandhelp& c : commands)
        if (!only || std::strcmp(only, c.name) == 0) std::fputs(c.description, stdout);
    std::fputs(notes, stdout);
}

// Returns EX_USAGE so that callers can return its result directly.
int usageerror(const std::string& problem) {
    std::fprintf(stderr, "blocklistctl: %s\nTry 'blocklistctl --help'\n", problem.c_str());
    return EX_USAGE;
}

// Whether both paths name one existing file.
bool samefile(const char* a, const char* b) {
    struct stat sa {
    }, sb{};
    // Identical spellings count as one file even when it does not exist yet.
    if (std::strcmp(a, b) == 0) return true;
    // Otherwise both paths must exist and share device and inode, which also catches links and
    // other spellings of one path.
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usageerror("no command");
    const std::string_view first = argv[1];
    // --help and --version are recognised only as the first argument, before the command line is
    // parsed.
    if (first == "--help" || first == "-h") {
        printhelp(nullptr);
        return EX_OK;
    }
    if (first == "--version") {
        std::puts("blocklistctl " POSTSENTINEL_VERSION);
        return EX_OK;
    }
    pst::request r;
    if (const std::string wrong = pst::parsecommandline(argc - 1, argv + 1, r); !wrong.empty())
        return usageerror(wrong);
    const std::string_view command = r.command;
    if (!pst::knowncommand(command))
        return usageerror("unknown command '" + std::string(command) + "'");
    // Help after a command prints that command's help alone and skips all other checks.
    if (r.help) {
        printhelp(r.command);
        return EX_OK;
    }
    if (const std::string wrong = pst::misplaced(r); !wrong.empty()) return usageerror(wrong);
    const pst::corpusrequest& c = r.corpus;
    const char* rules = r.rules ? r.rules : POSTSENTINEL_RULEFILE;
    // --write is refused when it is the chosen rule file or the installed one, judged by file
    // identity, not spelling alone.
    if (c.write && (samefile(c.write, rules) || samefile(c.write, POSTSENTINEL_RULEFILE)))
        return usageerror(std::string("--write must name another file than the rule file, not '") +
                          c.write + "'");
    const size_t n = r.operands.size();
    // check takes at most one operand, defaulting to the rule file; --fix-case rewrites that file
    // instead of reporting on it.
    if (command == "check" && n <= 1 && r.fixcase)
        return pst::fixcase(n == 1 ? r.operands[0] : rules, stdout, stderr);
    if (command == "check" && n <= 1) {
        const char* checked = n == 1 ? r.operands[0] : rules;
        // The resident scorer holds the installed rule file only.
        return pst::checkrules(
            checked, r.json, stdout,
            samefile(checked, POSTSENTINEL_RULEFILE) ? POSTSENTINEL_SCORERSOCKET : nullptr);
    }
    // Each command accepts a fixed number of operands; any other count, such as explain with none,
    // falls through to the final usage error.
    if (command == "compile" && n == 0) return pst::compilerules(rules, stdout);
    if (command == "explain" && n == 1)
        return pst::explainmessage(r.operands[0], rules, r.rule, r.json, r.corpus.all, stdout);
    if (command == "stats" && n == 0) {
        if (r.stats.empty()) r.stats.push_back(POSTSENTINEL_STATSFILE);
        return pst::reportstats(rules, r.stats, r.stale, r.json, stdout);
    }
    if (command == "corpus") {
        // Each operand is appended as an unlabelled source after any the parser already put there,
        // so the emptiness test counts both.
        for (const char* source : r.operands)
            r.corpus.sources.emplace_back(source, pst::unlabelled);
        if (r.corpus.sources.empty()) return usageerror("corpus needs messages to score");
        r.corpus.rules = rules;
        r.corpus.json = r.json;
        return pst::corpusreport(r.corpus, stdout);
    }
    return usageerror("wrong number of operands for " + std::string(command));
}
