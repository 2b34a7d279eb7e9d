// Building the prefilter: blocklistctl compile's part, kept apart from
// running it, so that the plugin carries no compiler of patterns.
#include <cstdlib>
#include <iterator>

#include "fastpath/prefilter.h"

#ifdef POSTSENTINEL_PREFILTER
#include <hs/hs.h>

#include <memory>

#include "fastpath/prefilterlib.h"
#endif

namespace pst {

#ifdef POSTSENTINEL_PREFILTER

using namespace prefilterlib;

namespace {

// Languages are plain byte patterns; a prefilter may only ever flag more.
constexpr unsigned languageflags = HS_FLAG_SINGLEMATCH | HS_FLAG_PREFILTER;

// Lets database free a compiled automaton with the library's own call whenever it goes out of
// scope.
struct databasefree {
    void operator()(hs_database_t* db) const { hs_free_database(db); }
};
using database = std::unique_ptr<hs_database_t, databasefree>;

// Compiles one language alone, with the same flags the whole set uses. The result is only tested
// for null and then freed, so a null return marks the language as refused.
database compileone(const char* language) {
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile(language, languageflags, HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
        // On failure the library hands back an error record that has to be freed, and db stays
        // unset.
        hs_free_compile_error(error);
        return nullptr;
    }
    return database(db);
}

// Any of the strings, each byte escaped.
std::string languageof(const std::vector<std::string>& strings) {
    // Every byte, letters included, is written as \xHH, so no byte of a string can act as syntax.
    // For example, {"ab", "."} gives "(?:\x61\x62|\x2e)".
    static const char hex[] = "0123456789abcdef";
    std::string out = "(?:";
    for (size_t i = 0; i < strings.size(); ++i) {
        if (i) out += '|';
        for (const char c : strings[i]) {
            const auto b = static_cast<unsigned char>(c);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out + ")";
}

bool compilewhole(const std::vector<const char*>& languages, const std::vector<unsigned>& ids,
                  std::string& out) {
    // Every language gets the same flags. languages, flags and ids are parallel arrays of one
    // length.
    const std::vector<unsigned> flags(languages.size(), languageflags);
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(languages.data(), flags.data(), ids.data(),
                         static_cast<unsigned>(languages.size()), HS_MODE_BLOCK, nullptr, &db,
                         &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        return false;
    }
    // hold frees db on every return from here on, including a failed serialization.
    const database hold(db);
    char* bytes = nullptr;
    size_t length = 0;
    if (hs_serialize_database(db, &bytes, &length) != HS_SUCCESS) return false;
    // The bytes are copied into out before the library's buffer is released.
    out.assign(bytes, length);
    std::free(bytes);  // NOLINT(cppcoreguidelines-no-malloc): the library allocated it
    return true;
}

}  // namespace

std::string buildprefilter(const std::vector<prefilterentry>& entries,
                           std::vector<uint32_t>& refused, setcompiler compileset) {
    std::vector<prefilterlanguage> languages;
    languages.reserve(entries.size());
    // Each entry's strings become one alternation that keeps the entry's id.
    for (const prefilterentry& e : entries) languages.push_back({languageof(*e.strings), e.id});
    return buildlanguages(languages, refused, compileset);
}

std::string buildlanguages(const std::vector<prefilterlanguage>& entries,
                           std::vector<uint32_t>& refused, setcompiler compileset) {
    // When no prefilter can be built here, nothing is built and nothing is added to refused.
    if (!prefilteravailable()) return "";
    std::vector<std::string> languages;
    std::vector<unsigned> ids;
    for (const prefilterlanguage& e : entries) {
        // Each alone first: one refused pattern would refuse them all.
        if (!compileone(e.language.c_str())) {
            refused.push_back(e.id);
            continue;
        }
        languages.push_back(e.language);
        ids.push_back(e.id);
    }
    // When every language was refused on its own, there is no set to build.
    if (languages.empty()) return "";
    // The entries' ids come first in ids, and entryids marks where the languages appended after
    // them begin.
    const size_t entryids = ids.size();
    for (uint32_t k = 0; k < std::size(canaries); ++k) {
        // Each language from canaries takes id canarybase + k, placed after every entry.
        languages.emplace_back(canaries[k]);
        ids.push_back(canarybase + k);
    }
    std::vector<const char*> texts;
    texts.reserve(languages.size());
    for (const std::string& l : languages) texts.push_back(l.c_str());
    std::string out;
    // A null compileset falls back to compilewhole. If the set as a whole is refused, every entry
    // that passed alone is refused too, and no prefilter is returned.
    if (!(compileset ? compileset : compilewhole)(texts, ids, out)) {
        // The canaries' ids are no entry's.
        refused.insert(refused.end(), ids.begin(), ids.begin() + static_cast<ptrdiff_t>(entryids));
        return "";
    }
    return out;
}

#else

// In a build without the prefilter library, every entry is refused and the serialized form is
// empty.
std::string buildprefilter(const std::vector<prefilterentry>& entries,
                           std::vector<uint32_t>& refused, setcompiler) {
    for (const prefilterentry& e : entries) refused.push_back(e.id);
    return "";
}

std::string buildlanguages(const std::vector<prefilterlanguage>& entries,
                           std::vector<uint32_t>& refused, setcompiler) {
    for (const prefilterlanguage& e : entries) refused.push_back(e.id);
    return "";
}

#endif

}  // namespace pst
