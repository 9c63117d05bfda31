// Constants shared by every module: answer statuses, the request bodies' nesting bound, the log
// files' roll-over.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvane::util {

inline constexpr int SUCCESS_CODE = 200;
inline constexpr int FAIL_CODE = 400;
inline constexpr int NOT_FOUND_CODE = 404;
// The deepest nesting of arrays and objects a JSON request body may have (util/json_nesting.hpp).
// Values are walked recursively (their text form, copies, dumps): a body of a million brackets,
// within the 1 MiB cap, would otherwise exhaust a request thread's stack.
inline constexpr std::size_t MAX_BODY_NESTING = 512;
inline constexpr std::uintmax_t MAX_BYTES_LOG = 52428800;
inline constexpr int LOG_BACKUP_COUNT = 20;

}  // namespace telvane::util
