// Constants shared by every module: answer statuses, the request bodies' nesting bound, the log
// files' roll-over and the longest text a log record or a consumer-log line keeps.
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
// The most bytes of a record's message that a log writes (each of its two lines, for a record with
// details), and of a consumer-log line; the rest is replaced by a mark that says how much was cut.
// Records carry text from outside (request paths and bodies, setting values, adb and device output)
// that would otherwise reach the logs whole. A line of a device's system log (at most some 4 KiB)
// stays whole.
inline constexpr std::size_t MAX_LOGGED_TEXT_BYTES = 8192;
// While a log file cannot roll over it goes on growing past MAX_BYTES_LOG, up to this many times
// it; records past that are dropped until it rolls over.
inline constexpr std::uintmax_t LOG_FILE_HARD_CAP_FACTOR = 2;
// A failed rollover or reopening of a log file is tried again at the first record after this
// delay, which doubles with each failure up to the maximum.
inline constexpr std::chrono::seconds LOG_ROLLOVER_RETRY_FIRST{1};
inline constexpr std::chrono::seconds LOG_ROLLOVER_RETRY_MAX{30};

}  // namespace telvane::util
