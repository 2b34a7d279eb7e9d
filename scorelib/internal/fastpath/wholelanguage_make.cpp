// The prefilter of every rule's whole language: made where rules are kept
// for a long time (the resident scorer), with the prefilter's compiler.
#include <new>

#include "counting/regexbackend.h"
#include "fastpath/prefilter.h"
#include "fastpath/prefilterpattern.h"
#include "fastpath/wholelanguage.h"

namespace pst {

wholelanguages makewholelanguages(const std::vector<ruleline>& rules) try {
    std::vector<prefilterlanguage> languages;
    for (size_t i = 0; i < rules.size(); ++i) {
        // A pattern that does not compile is searched, and reported, with
        // every message.
        const regexholder re = compileregex(rules[i].pattern.data(), watch::none);
        if (!re) continue;
        std::string language = wholelanguageof(rules[i].pattern);
        if (!language.empty()) languages.push_back({std::move(language), static_cast<uint32_t>(i)});
    }
    std::vector<uint32_t> refused;
    wholelanguages out;
    out.filter = buildlanguages(languages, refused);
    if (out.filter.empty()) return {};
    out.in.assign(rules.size(), false);
    for (const prefilterlanguage& l : languages) out.in[l.id] = true;
    for (const uint32_t id : refused) out.in[id] = false;
    return out;
} catch (const std::bad_alloc&) {
    return {};
}

}  // namespace pst
