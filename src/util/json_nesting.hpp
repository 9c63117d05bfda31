// How deeply a JSON text nests, measured before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace telvane::util {

// The deepest nesting of arrays and objects in a JSON text (a scalar is 0, "[[]]" is 2); brackets
// inside strings do not count. A text that is no JSON gets some number: the parser refuses it
// anyway. The JSON library walks values recursively (copies, comparisons, dump), so a text from
// outside must be checked with this before it is parsed: a 1 MiB body can nest half a million
// levels, far more than a thread's stack holds.
std::size_t json_nesting_depth(std::string_view json);

}  // namespace telvane::util
