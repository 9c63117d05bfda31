// Constants shared by every module: answer statuses, the request bodies' nesting bound, the log
// files' roll-over.
#pragma once

#include <chrono>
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
// While a log file cannot roll over it goes on growing past MAX_BYTES_LOG, up to this many times
// it; records past that are dropped until it rolls over.
inline constexpr std::uintmax_t LOG_FILE_HARD_CAP_FACTOR = 2;
// A failed rollover or reopening of a log file is tried again at the first record after this
// delay, which doubles with each failure up to the maximum.
inline constexpr std::chrono::seconds LOG_ROLLOVER_RETRY_FIRST{1};
inline constexpr std::chrono::seconds LOG_ROLLOVER_RETRY_MAX{30};

}  // namespace telvane::util
