// The device module's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace telvane::device {

// The wait between a device's set-up and the automation start its settings ask for.
inline constexpr std::chrono::seconds START_AUTO_DELAY{5};
inline constexpr const char* PHONE_STORAGE_PATH = "/data/local/tmp/";
inline constexpr const char* PHONE_CONFIG_NAME = "telvane_config.properties";
// Device log capture: a system-log line is copied to the device log when its lower-case form holds
// the keyword; a line longer than the limit (in bytes, line end included) is skipped.
inline constexpr const char* DEVICE_LOG_KEYWORD = "zentrie";
inline constexpr std::uintmax_t DEVICE_LOG_LINE_LIMIT = 65536;
// A consumer log keeps its last lines, this many; an older line is dropped as a new one comes.
inline constexpr std::size_t CONSUMER_LOG_MAX_LINES = 1000;
// The longest text a text setting takes (vnc_password, device_nickname,
// reverse_connection_ip_address), in characters (code points) of its text form.
inline constexpr std::size_t MAX_TEXT_SETTING_LENGTH = 256;
// The range of a device's shell time-out (seconds): below one second no adb command can end, and
// every later save of the settings file and every start would fail; a day is the longest wait.
inline constexpr std::int64_t SHELL_TIMEOUT_MIN = 1;
inline constexpr std::int64_t SHELL_TIMEOUT_MAX = 86400;

}  // namespace telvane::device
