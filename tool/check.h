// "blocklistctl check": reads a rule file as the plugin does and reports what
// an administrator should know about each line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pst {

struct rulefile;

// Writes one finding a line as "FILE:LINE[:COLUMN]: error|warning|note: text"
// and a summary to out, or all as one JSON document; path "-" is standard
// input. Returns 0 (clean), 1 (warnings only), 2 (errors) or 66 (the file
// cannot be read). scorersocket: where the resident scorer that holds this
// file would listen, for the installed rule file; null for another.
int checkrules(const char* path, bool json, FILE* out, const char* scorersocket = nullptr);

// What is wrong with the rule file as a whole, which the plugin does not
// say (a byte-order mark, CR-LF line ends): texts for check's errors and the
// headers of corpus and explain.
std::vector<std::string> fileproblems(std::string_view text);

// The errors check finds in the lines of f (patterns that do not compile,
// weights out of range, ...), for compile to say that there are some.
int lineerrors(const rulefile& f);

// The findings of one rule line, as "NAME: error|warning: text" lines to err;
// returns the number of errors.
int checkrule(const char* line, const char* name, FILE* err);

}  // namespace pst
