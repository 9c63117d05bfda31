// The workbench's bounds: what a tester's request may ask of a phone.
#pragma once

#include <chrono>
#include <cstddef>

namespace telvane::workbench {

// The longest text typed into the phone at once, in characters (code points).
inline constexpr std::size_t MAX_TEXT_CHARACTERS = 1000;
// The largest screenshot read from the phone; a phone's PNG is a few MiB at most.
inline constexpr std::size_t MAX_SCREENSHOT_BYTES = std::size_t{32} * 1024 * 1024;
// How much longer than the phone's shell time-out a request waits for the loop's answer.
inline constexpr std::chrono::seconds ANSWER_GRACE{5};
// HTTP status of a phone (or its adb) that refused or did not answer.
inline constexpr int PHONE_REFUSED_CODE = 502;

}  // namespace telvane::workbench
