// The input of the fuzz targets that take a pattern and a text: the
// pattern, a NUL byte, the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzinput {

// False when the input holds no NUL byte.
inline bool patternandtext(const uint8_t* data, size_t size, std::string& pattern,
                           std::string_view& text) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t cut = in.find('\0');
    if (cut == std::string_view::npos) return false;
    pattern.assign(in.substr(0, cut));
    text = in.substr(cut + 1);
    return true;
}

}  // namespace fuzzinput
