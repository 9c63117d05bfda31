// The util module's texts, with {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::util {

// Automation sequences, steps and service monitor
inline constexpr const char* KEYS_NOT_UNIQUE_ERROR = "Key {} exists more than once.";
// Logging: what takes the place of the end of a text cut to MAX_LOGGED_TEXT_BYTES; it begins with
// an ellipsis (U+2026) in UTF-8.
inline constexpr const char* CUT_TEXT_MARK = "\xe2\x80\xa6({} more bytes)";

}  // namespace telvane::util
