// Arithmetic of the analyses' counts of work: a count too large to hold
// stays at UINT64_MAX, which every bound reads as "unbounded".
#pragma once

#include <cstdint>

namespace pst {

inline uint64_t saturatingadd(uint64_t a, uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

inline uint64_t saturatingmul(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

}  // namespace pst
