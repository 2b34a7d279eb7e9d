// The pattern's tree against the library on classes built from the input:
// wherever the library compiles the class and the tree reads it, their
// bytes are the same. The first byte picks the options around the class and
// whether it is negated; each further byte picks a part of the class
// grammar, or, above the parts, stands for itself as a byte of the class.
// The pattern is tried plain and upper-cased, as the capitals pass has it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/classbytes.h"
#include "../tests/classgrammar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 24) return 0;
    static const std::vector<std::string> parts = classgrammar::members();
    static const std::vector<classgrammar::context> contexts = classgrammar::contexts();
    const classgrammar::context& where = contexts[(data[0] >> 1) % contexts.size()];
    std::vector<std::string> list;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] < parts.size())
            list.push_back(parts[data[i]]);
        else
            list.emplace_back(1, static_cast<char>(data[i]));
    }
    const std::string plain = where.before + classgrammar::classof(data[0] & 1, list) + where.after;
    for (const std::string& p : {plain, classgrammar::uppercased(plain)}) {
        pst::byteset library, tree;
        if (!classgrammar::librarybytes(p, library) || !classgrammar::treebytes(p, tree)) continue;
        if (tree != library) std::abort();
    }
    return 0;
}
