// The workbench's texts: LOG_... texts are log formats whose {} are filled by the logger; the
// other texts carry {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::workbench {

// The phone's command lines (the shell quoting is the device's own).
inline constexpr const char* LOGCAT_STREAM_COMMAND =
    "export ANDROID_LOG_TAGS=\"''\"; exec logcat -v threadtime";
// With -d logcat prints what the log holds and exits; without it, as above, it goes on until
// closed. The exec puts logcat in the shell's place.
inline constexpr const char* LOGCAT_DUMP_COMMAND =
    "export ANDROID_LOG_TAGS=\"''\"; exec logcat -d -v threadtime";

inline constexpr const char* RESPONSE_LOGCAT_ORIGIN = "This origin may not read the phone's log.";
inline constexpr const char* RESPONSE_LOGCAT_UNKNOWN = "No phone with this serial is registered.";
inline constexpr const char* RESPONSE_LOGCAT_FULL = "The phone's log has as many viewers as it may have.";
inline constexpr const char* RESPONSE_LOGCAT_QUERY = "Bad query: {}";
inline constexpr const char* RESPONSE_LOGCAT_DUMP_FAILED = "The phone's log could not be read.";
inline constexpr const char* LOG_LOGCAT_ERROR = "Error occurred in the phone's log stream";

inline constexpr const char* LOG_HEALTH_READ_ERROR = "Error reading the health of device {}";
inline constexpr const char* LOG_HEALTH_TASK_ERROR = "Error in the health monitor";
inline constexpr const char* RESPONSE_HEALTH_NOT_FOUND = "Device {} not found";
inline constexpr const char* RESPONSE_HEALTH_NOT_READ = "The health of device {} could not be read in time";

inline constexpr const char* ERROR_NOT_JSON_OBJECT = "The body must be a JSON object.";
// The names repeat those that key_code knows, so a key added there belongs here too.
inline constexpr const char* ERROR_UNKNOWN_KEY =
    "\"key\" must be one of back, home, recents, power, volume_up, volume_down, enter, delete.";
// The limit is a placeholder, so the text needs no edit when the number changes.
inline constexpr const char* ERROR_BAD_TEXT = "\"text\" must be a text of at most {} characters.";
inline constexpr const char* ERROR_BAD_ROTATION = "\"rotation\" must be 0, 90, 180 or 270.";
// Screenshot::take fills in the serial that was asked for.
inline constexpr const char* ERROR_DEVICE_NOT_FOUND = "Device {} not found.";
inline constexpr const char* ERROR_PHONE_REFUSED = "The phone refused: {}";
// Screenshot::take gives this text as it is, without fmt::format: a placeholder added here would
// reach the user unfilled.
inline constexpr const char* ERROR_NO_ANSWER = "The phone did not answer in time.";
inline constexpr const char* ERROR_NOT_PNG = "The phone's screenshot is no PNG image.";
// Takes the cause that screencap left, or the text of the exception that ended the coroutine.
inline constexpr const char* ERROR_SCREENSHOT = "The phone gave no screenshot: {}";
inline constexpr const char* LOG_PHONE_INPUT = "Input for {}: {}";

}  // namespace telvane::workbench
