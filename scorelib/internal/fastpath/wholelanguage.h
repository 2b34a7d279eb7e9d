// The prefilter of every rule's whole language (wholelanguageof), for rules
// kept for a long time: seconds to make, with the prefilter's compiler.
#pragma once

#include <vector>

#include "ruleset.h"

namespace pst {

// Empty where this build has no prefilter or memory runs out.
wholelanguages makewholelanguages(const std::vector<ruleline>& rules);

}  // namespace pst
