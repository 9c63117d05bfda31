// The adb module's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <cstddef>

namespace telvane::adb {

inline constexpr int SHELL_TIMEOUT = 30;
// The device service of a screenshot: its standard output, a PNG, byte for byte.
inline constexpr const char* SCREENCAP_SERVICE = "exec:screencap -p";
inline constexpr int ADB_LISTENER_TIMER = 2;
inline constexpr int ADB_LISTENER_POST_TIMEOUT = 10;
// After the device listener has (re)connected to the adb server, a device it remembers may be
// missing from the first lists for this long before it is reported gone: a restarted server
// needs a moment to find the devices that stayed plugged in (milliseconds).
inline constexpr int ADB_LISTENER_RECONNECT_GRACE_MS = 2000;
// The pause before the device listener connects again after the adb server ended its stream
// or refused it, doubled after each failure up to ADB_LISTENER_TIMER (milliseconds).
inline constexpr int ADB_LISTENER_RECONNECT_PAUSE_MS = 50;
// The device-side command of the device log stream, as the adb program runs `adb logcat`.
inline constexpr const char* LOGCAT_COMMAND = "export ANDROID_LOG_TAGS=\"''\"; exec logcat";
// Where a push install leaves the package on a device without `cmd`, as the adb program does.
inline constexpr const char* PUSH_INSTALL_FOLDER = "/data/local/tmp/";
inline constexpr const char* START_SERVER_WORD = "start-server";
// The longest cause of a failure that an operation keeps (bytes): what the device printed.
inline constexpr std::size_t FAILURE_CAUSE_LIMIT = 500;
// How long an adb interface keeps its device's feature list (seconds).
inline constexpr int ADB_FEATURES_MAX_AGE = 10;
// The largest piece of a program's output that a streamed run reads at once (bytes).
inline constexpr std::size_t STREAM_PIECE_BYTES = 65536;

}  // namespace telvane::adb
