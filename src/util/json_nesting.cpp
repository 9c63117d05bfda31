/*
 * Finds the greatest bracket depth in one pass without recursion, so its own stack use stays the
 * same however deeply the text nests.
 */
#include "util/json_nesting.hpp"

#include <algorithm>

namespace telvane::util {

std::size_t json_nesting_depth(std::string_view json) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The test for zero keeps a stray closing bracket from wrapping the unsigned count.
            --depth;
        }
    }
    return deepest;
}

}  // namespace telvane::util
