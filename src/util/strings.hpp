// The util module's texts, with {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::util {

// Automation sequences, steps and service monitor
inline constexpr const char* KEYS_NOT_UNIQUE_ERROR = "Key {} exists more than once.";

}  // namespace telvane::util
