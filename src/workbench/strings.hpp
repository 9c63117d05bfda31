// The workbench's texts.
#pragma once

namespace telvane::workbench {

inline constexpr const char* ERROR_NOT_JSON_OBJECT = "The body must be a JSON object.";
inline constexpr const char* ERROR_UNKNOWN_KEY =
    "\"key\" must be one of back, home, recents, power, volume_up, volume_down, enter, delete.";
inline constexpr const char* ERROR_BAD_TEXT = "\"text\" must be a text of at most {} characters.";
inline constexpr const char* ERROR_BAD_ROTATION = "\"rotation\" must be 0, 90, 180 or 270.";
inline constexpr const char* ERROR_DEVICE_NOT_FOUND = "Device {} not found.";
inline constexpr const char* ERROR_PHONE_REFUSED = "The phone refused: {}";
inline constexpr const char* ERROR_NO_ANSWER = "The phone did not answer in time.";
inline constexpr const char* ERROR_NOT_PNG = "The phone's screenshot is no PNG image.";
inline constexpr const char* ERROR_SCREENSHOT = "The phone gave no screenshot: {}";
inline constexpr const char* LOG_PHONE_INPUT = "Input for {}: {}";

}  // namespace telvane::workbench
