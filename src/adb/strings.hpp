// The adb module's texts: LOG_... texts are log formats whose {} are filled by the logger; the
// other texts carry {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::adb {

// Process runner
inline constexpr const char* LOG_COMMAND_TIMEOUT = "Timeout occurred running command {}: \n{}\n{}";
inline constexpr const char* LOG_COMMAND_UNKNOWN_ERROR =
    "An unknown error occurred after timeout running command {}:\nStdout: {}\nStderr: {}\n Error Code: {}";
inline constexpr const char* LOG_COMMAND_START_ERROR = "An error occurred running command {}: \n{}\n{}";
inline constexpr const char* LOG_SAFE_COMMAND_ERROR =
    "Exception occurred attempting to safely run command: {}";
inline constexpr const char* RUN_CANCELLED_ERROR = "The run of command {} was cancelled";
// ADB command interface
inline constexpr const char* LOG_ADB_COMMAND_RESULT = "Result of running command({}) {}: {}";
inline constexpr const char* LOG_ADB_COMMAND_RESULT_WITHOUT_OUTPUT = "Result of running command({}) {}";
inline constexpr const char* HIDDEN_OUTPUT_TEXT = "(output not logged)";
// What the adb program prints where the adb server or the device answered FAIL, or where it
// streams an install or pushes a file: the operations that speak to the server read these as
// their output, so their tests and result lines stay those of the program.
inline constexpr const char* ADB_SHELL_ERROR_TEXT = "error: {}\n";
inline constexpr const char* ADB_ERROR_TEXT = "adb: error: {}\n";
inline constexpr const char* ADB_FEATURES_ERROR_TEXT = "adb: error: failed to get feature set: {}\n";
inline constexpr const char* ADB_NO_SERVER_TEXT =
    "adb: error: cannot connect to daemon at tcp:{}: Connection refused\n";
inline constexpr const char* ADB_BAD_SERVER_PORT_TEXT =
    "adb: $ANDROID_ADB_SERVER_PORT must be a positive number less than 65535: got \"{}\"\n";
inline constexpr const char* SCREENCAP_TOO_LARGE_TEXT = "the screenshot is larger than {} bytes";
inline constexpr const char* SCREENCAP_NOTHING_TEXT = "no device serial";
inline constexpr const char* LOG_SCREENCAP_RESULT = "Screenshot of {}: {} bytes";
inline constexpr const char* LOG_SCREENCAP_FAILED = "Screenshot of {} failed: {}";
inline constexpr const char* ADB_STREAMED_INSTALL_TEXT = "Performing Streamed Install\n";
inline constexpr const char* ADB_PUSH_INSTALL_TEXT = "Performing Push Install\n";
inline constexpr const char* ADB_CANNOT_STAT_TEXT = "adb: error: cannot stat '{}': {}\n";
inline constexpr const char* ADB_PUSHED_TEXT = "{}: 1 file pushed, 0 skipped. ({} bytes)\n";
inline constexpr const char* ADB_PUSH_FAILED_TEXT =
    "adb: error: failed to copy '{}' to '{}': remote {}\n{}: 0 files pushed, 0 skipped.\n";
// ADB device listener
inline constexpr const char* LOG_ADB_LISTENER_DEVICES_ERROR = "Error occurred listing the attached devices";
inline constexpr const char* LOG_ADB_LISTENER_REPORT_ERROR = "Error occurred reporting device {} action {}";
inline constexpr const char* LOG_ADB_LISTENER_ERROR = "Error occurred in the ADB server listener";
inline constexpr const char* LOG_ADB_SERVER_RESTARTED =
    "The adb server at tcp:{} went away and a new one answers: the forwards and reverses of the "
    "devices under automation are set up again as the new server lists them";
inline constexpr const char* LOG_ADB_LISTENER_BACK_ERROR =
    "Error occurred handing over device {}, listed again by a new adb server";

}  // namespace telvane::adb
