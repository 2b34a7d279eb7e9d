/*
 * Builds a named rule file's compiled form, writes it beside the rule file with that file's owner
 * and mode, and reports the time taken and the size. It then reloads the written form through
 * formstatefor and passes it to prefilternote to describe how the plugin would search. Finally it
 * counts the rule lines' errors with lineerrors. Exit status is a sysexits code, or 2 when rule
 * lines have errors. formstatefor tells a missing form from one that does not load for the given
 * rules.
 */
#include "compile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "check.h"
#include "holders.h"
#include "input.h"
#include "tooling.h"

namespace pst {

int compilerules(const char* path, FILE* out) {
    // "-" is refused because the target path is derived from the rule file's name.
    if (std::strcmp(path, "-") == 0) {
        std::fprintf(
            stderr, "blocklistctl: compile needs the rule file by name: its form goes beside it\n");
        return EX_USAGE;
    }
    const inputfile file = inputfile::named(path);
    rulefile f;
    if (!file || !readrulefile(file, f)) return EX_NOINPUT;
    // The reported time covers building the form, examining the rule file and writing the form.
    const auto began = std::chrono::steady_clock::now();
    std::string bytes;
    try {
        bytes = compiledform::make(f);
    } catch (const std::bad_alloc&) {
        std::fputs(toolnomemory, stderr);
        return EX_SOFTWARE;
    }
    const std::string target = compiledpath(path);
    std::string error;
    // The form is trusted as far as the rule file: it gets the rule file's
    // owner and mode, less any write bit for group and others.
    struct stat rules {};
    // stat follows symbolic links, so the owner and mode copied are those of the file a link
    // points to.
    if (::stat(path, &rules) != 0) {
        std::fprintf(stderr, "blocklistctl: cannot examine %s: %s\n", path, std::strerror(errno));
        return EX_NOINPUT;
    }
    if (!replacefile(target, bytes, error, &rules)) {
        std::fprintf(stderr, "blocklistctl: cannot write %s: %s\n", target.c_str(), error.c_str());
        return EX_CANTCREAT;
    }
    // Only root may give a file away: anyone else's form stays their own.
    const uid_t me = ::geteuid();
    // Writing still counts as a success; the warning only says that the plugin will skip this
    // form.
    if (me != 0 && me != rules.st_uid)
        std::fprintf(stderr,
                     "blocklistctl: warning: %s is not owned by the rule file's owner or root: the "
                     "plugin will not use it (compile as either)\n",
                     target.c_str());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    std::fprintf(out, "%s: %zu lines compiled into %s (%zu bytes) in %.0f ms\n", path,
                 f.lines.size(), target.c_str(), bytes.size(), took.count() * 1000);
    compiledform form;
    std::string why;
    // The file just written is reloaded against f; only a form that fits is passed on, and a null
    // pointer makes the note say the form is not used.
    const bool fits = formstatefor(path, f, why, &form) == formstate::fits;
    std::fprintf(out, "%s: %s\n", path, prefilternote(fits ? &form : nullptr).c_str());
    // The form serves the rules as they are; the plugin reports the broken
    // ones on every message it scores.
    if (const int errors = lineerrors(f)) {
        std::fprintf(stderr,
                     "blocklistctl: %s: %d error%s in the rules, which the plugin reports on "
                     "every message: 'blocklistctl check %s' names them\n",
                     path, errors, errors == 1 ? "" : "s", path);
        return 2;
    }
    return EX_OK;
}

std::string prefilternote(const compiledform* form) {
    // A missing prefilter library is reported first, whatever the form holds.
    if (!prefilteravailable())
        return "no prefilter (" + prefilterversion() + "): every rule is searched in every message";
    if (!form)
        return "the plugin does not use the compiled form here, nor its prefilter: every rule "
               "is searched in every message";
    size_t rules = 0, filtered = 0, literals = 0;
    ruleplan plan;
    // Lines without a plan are not counted as rules; for example, 4 of 10 rules skippable with no
    // filter gives "the literals of 4 of 10 rules".
    for (uint32_t line = 1; line <= form->lines(); ++line) {
        if (!form->planfor(static_cast<int>(line), plan)) continue;
        ++rules;
        filtered += plan.filtered;
        literals += plan.skippable;
    }
    // A form holds a prefilter only for rules that their literals do not
    // already leave out.
    if (!form->filter() && filtered == 0 && literals == rules)
        return "the compiled form holds no prefilter: the literals of every rule leave out its "
               "search in a message without them";
    if (!form->filter() && filtered == 0)
        return std::string("the compiled form holds no prefilter: the literals of ")
                   .append(std::to_string(literals)) +
               " of " + std::to_string(rules) +
               " rules leave out their search in a message without them, and the rest are "
               "searched in every message";
    // No usable filter even though some rules were planned for filtering means the stored filter
    // cannot be loaded here.
    if (!form->filter())
        return "the compiled form's prefilter cannot be used here (damaged, or not for this "
               "processor): every rule is searched in every message";
    return "the prefilter (" + prefilterversion() + ", " + std::to_string(form->filter()->size()) +
           " bytes) leaves out the search of " + std::to_string(filtered) + " of " +
           std::to_string(rules) + " rules in a message that holds none of their strings";
}

formstate formstatefor(const char* rulepath, const rulefile& f, std::string& why,
                       compiledform* loaded) {
    const std::string path = compiledpath(rulepath);
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present and ends as unusable;
    // other lstat failures also fall through to load, which sets why.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return formstate::missing;
    sysio sys;
    compiledform own;
    // With loaded given, the caller keeps the form; otherwise the form is local and discarded on
    // return.
    compiledform& form = loaded ? *loaded : own;
    return form.load(sys, path.c_str(), f, why) ? formstate::fits : formstate::unusable;
}

}  // namespace pst
