// The adb module's constants. Times are in seconds unless the name says otherwise.
#pragma once

namespace telvane::adb {

inline constexpr int SHELL_TIMEOUT = 30;
inline constexpr int ADB_LISTENER_TIMER = 2;
inline constexpr int ADB_LISTENER_POST_TIMEOUT = 10;

}  // namespace telvane::adb
