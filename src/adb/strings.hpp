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
// ADB device listener
inline constexpr const char* LOG_ADB_LISTENER_DEVICES_ERROR = "Error occurred listing the attached devices";
inline constexpr const char* LOG_ADB_LISTENER_REPORT_ERROR = "Error occurred reporting device {} action {}";
inline constexpr const char* LOG_ADB_LISTENER_ERROR = "Error occurred in the ADB server listener";

}  // namespace telvane::adb
