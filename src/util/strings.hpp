// The util module's texts, with {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::util {

// Automation sequences, steps and service monitor
inline constexpr const char* KEYS_NOT_UNIQUE_ERROR = "Key {} exists more than once.";
// Logging: what takes the place of the end of a text cut to MAX_LOGGED_TEXT_BYTES; it begins with
// an ellipsis (U+2026) in UTF-8.
inline constexpr const char* CUT_TEXT_MARK = "\xe2\x80\xa6({} more bytes)";

// Log files (standard error, when a log file fails and recovers)
inline constexpr const char* LOG_FILE_OPEN_ERROR = "Failed opening log file {}: {}";
inline constexpr const char* LOG_FILE_ROLLOVER_FAILED =
    "Log file {} cannot roll over ({}); its records go on in the open file, which may grow to {} bytes, and "
    "the "
    "rollover is tried again later";
inline constexpr const char* LOG_FILE_WRITE_FAILED =
    "Log file {} cannot be written ({}); its records are dropped until a write succeeds";
inline constexpr const char* LOG_FILE_CAP_REACHED =
    "Log file {} reached {} bytes and cannot roll over; later records are dropped until it can";
inline constexpr const char* LOG_FILE_RECOVERED =
    "Log file {} is written and rolls over again ({} failures and {} dropped records so far)";

}  // namespace telvane::util
