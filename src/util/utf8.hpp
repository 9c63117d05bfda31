// UTF-8 validation.
#pragma once

#include <cstddef>
#include <string_view>

namespace telvane::util {

// Offset of the first byte that does not begin a well-formed UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF are ill-formed), or npos when all of it is well-formed.
std::size_t invalid_utf8_at(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) {
    return invalid_utf8_at(bytes) == std::string_view::npos;
}

}  // namespace telvane::util
