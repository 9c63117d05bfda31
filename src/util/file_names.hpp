// Turning outside text (such as a device serial, which may hold ':' for a phone attached over the
// network) into a part of a host file name that is valid on every system and names no folder.
#pragma once

#include <string>
#include <string_view>

namespace telvane::util {

// Letters, digits, '.', '-' and '_' are kept (ASCII only); every other byte becomes '_'.
inline std::string safe_file_name_part(std::string_view text) {
    std::string safe(text);
    for (char& c : safe) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '-' || c == '_';
        if (!kept) c = '_';
    }
    return safe;
}

}  // namespace telvane::util
