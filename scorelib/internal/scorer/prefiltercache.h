// The resident scorer's whole-language prefilter, kept between starts in its
// cache directory, so that a restart with the same rules is ready at once:
// one file, made from one rule file's bytes by one build with its
// libraries, and sealed by a hash of all it holds. Trusted as the compiled
// form is: the directory and the file are root's or the scorer's, and
// writable by no one else. Anything else is no entry, and the prefilter is
// made again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ruleset.h"

namespace pst {

// What an entry must have been made by: the program at version, with the
// libraries it runs on.
std::string cachekey(std::string_view version);

// The entry in dir for the rule file's bytes, made with key; none where
// there is none, or it is not trusted, whole and sealed, or was made from
// other bytes or with another key.
std::optional<wholelanguages> loadcached(const char* dir, std::string_view rules,
                                         std::string_view key);

// Stores whole as the entry in dir for the rule file's bytes, replacing the
// one there by rename; false where it cannot.
bool storecached(const char* dir, std::string_view rules, std::string_view key,
                 const wholelanguages& whole);

}  // namespace pst
