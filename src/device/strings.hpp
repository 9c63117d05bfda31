// The device module's texts: LOG_... texts are log formats whose {} are filled by the logger; the
// other texts carry {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::device {

// Device manager
inline constexpr const char* LOG_ATTEMPTING_DEVICE_ACTION = "Attempting to take device {} action {}";
inline constexpr const char* LOG_ATTEMPTING_GET_DEVICE_ACTION = "Attempting to get device {} action {}";
inline constexpr const char* LOG_ATTEMPTING_GET_DEVICE = "Attempting to get device {} from the device list";
inline constexpr const char* DEVICE_NOT_FOUND_ERROR = "Device {} not found.";
inline constexpr const char* ACTION_NOT_FOUND_ERROR = "Action {} not found.";
inline constexpr const char* LOG_ATTEMPTING_ADD_DEVICE = "Attempting to add device {} to device list";
inline constexpr const char* LOG_ATTEMPTING_REMOVE_DEVICE = "Attempting to remove device {} from device list";
inline constexpr const char* LOG_ATTEMPTING_REBOOT_DEVICE = "Attempting to reboot device {}";
inline constexpr const char* LOG_ATTEMPTING_SHUT_DOWN_DEVICE = "Attempting to shut down device {}";
inline constexpr const char* LOG_ATTEMPTING_START_DEVICE = "Attempting to start device {}";
inline constexpr const char* LOG_ATTEMPTING_STOP_DEVICE = "Attempting to stop device {}";
inline constexpr const char* LOG_ATTEMPTING_RESET_DEVICE = "Attempting to reset device {}";
inline constexpr const char* LOG_ATTEMPTING_CLEAR_LOG = "Attempting to clear log for device {}";
inline constexpr const char* LOG_ATTEMPTING_GET_EDITABLE =
    "Attempting to get list of editable properties for device {}";
inline constexpr const char* LOG_ATTEMPTING_GET_VISIBLE =
    "Attempting to get list of visible properties for device {}";
inline constexpr const char* LOG_ATTEMPTING_GET_LOG = "Attempting to get log for device {}";
inline constexpr const char* LOG_DEVICE_TASK_ERROR = "Error occurred taking action {} for device {}";
inline constexpr const char* RESPONSE_ACTION_TAKEN = "Successfully took action for device {}";
inline constexpr const char* RESPONSE_ACTION_FAILED = "Failed to take action for device {}";
inline constexpr const char* RESPONSE_DEVICE_REMOVED = "Successfully removed device {}";
inline constexpr const char* RESPONSE_REBOOT_ATTEMPTED = "Successfully attempted to reboot device {}";
inline constexpr const char* RESPONSE_SHUTDOWN_ATTEMPTED = "Successfully attempted to shut down device {}";
inline constexpr const char* RESPONSE_START_ATTEMPTED = "Attempted to start Vnc server for device {}";
inline constexpr const char* RESPONSE_STOP_ATTEMPTED = "Attempting to shutdown automation for device {}";
inline constexpr const char* RESPONSE_RESET_ATTEMPTED = "Attempting to reset device {}";
inline constexpr const char* RESPONSE_LOG_CLEARED = "Successfully cleared log for device {}";
// Device
inline constexpr const char* LOG_DEVICE_LOG_DIRECTORY = "Log directory for device {} is stored at {}";
inline constexpr const char* LOG_DEVICE_LOG_FILE_ERROR =
    "Failed to open log file {} for device {} ({}); the device's log goes to the gateway's log instead";
inline constexpr const char* LOG_DEVICE_REBOOTED = "Successfully rebooted device {}";
inline constexpr const char* LOG_DEVICE_SHUT_DOWN = "Successfully shutdown device {}";
// Device settings
inline constexpr const char* LOG_SETTING_OUT_OF_RANGE =
    "Attempted to set {} on device {} to value {} outside of range. Must be between {} and {}";
inline constexpr const char* LOG_SETTING_WRONG_TYPE =
    "Attempted to set {} on device {} to value {} is of wrong type. Must be an integer value";
inline constexpr const char* LOG_SETTING_NOT_BOOLEAN =
    "Attempt to set {} on device {} to value {} failed. Must be one of ['n', 'y', 'no', 'yes', 'f', 't', "
    "'false', 'true', 'off', 'on', '0', '1']";
inline constexpr const char* LOG_SETTING_TOO_LONG =
    "Attempted to set {} on device {} to a value of {} characters. Must be at most {} characters";
inline constexpr const char* LOG_INVALID_AUTOMATION_STATUS =
    "Attempting to set Automation Status to invalid value {} for device {}";
inline constexpr const char* LOG_SETTING_UPDATE = "{}: {}";
inline constexpr const char* LOG_SETTINGS_SAVE_TASK_ERROR = "Error occurred saving settings for device {}";
inline constexpr const char* LOG_SETTINGS_FILE_READ_ERROR =
    "Failed to read settings file for device {}. The settings file might be corrupt. ";
inline constexpr const char* LOG_SETTINGS_FILE_NO_HEADER =
    "The config file for device {} at path {} did not contain a DeviceSettings header. Nothing will be "
    "loaded "
    "from this file. ";
inline constexpr const char* LOG_SETTINGS_FILE_INVALID_SETTING =
    "Settings file for device {} contains invalid setting {}";
inline constexpr const char* LOG_SETTINGS_FILE_SAVE_ERROR =
    "Failed to save settings to settings file at path {} for serial {}";
inline constexpr const char* LOG_SETTINGS_FILE_OPEN_ERROR =
    "Failed to open file {} on device {}. Settings will not be saved.";
inline constexpr const char* LOG_SETTINGS_FILE_PUSH_ERROR =
    "Failed to save file {} to device {}. Settings will not persist.";
// A consumer-log entry that carries the description of the failure behind it.
inline constexpr const char* MESSAGE_WITH_DESCRIPTION = "{}: {}";
inline constexpr const char* RESPONSE_POSSIBLE_BAD_SETTING = "Possible bad setting {} with value {}.";
inline constexpr const char* RESPONSE_SETTING_SET = "Successfully set {} to value {}";
inline constexpr const char* RESPONSE_SETTING_NOT_SET = "Failed to set {} to value {}";
inline constexpr const char* HIDDEN_PASSWORD_TEXT = "********";
inline constexpr const char* LABEL_VNC_PORT = "vnc_port";
inline constexpr const char* LABEL_REMOTE_ADB_PORT = "remote adb port";
inline constexpr const char* LABEL_WEBDRIVER_PORT = "webdriver port";
inline constexpr const char* LABEL_REVERSE_CONNECTION_PORT = "reverse connection port";
inline constexpr const char* LABEL_SHELL_TIMEOUT = "shell_timeout";
inline constexpr const char* LABEL_AUTO_START = "auto start";
inline constexpr const char* LABEL_AUTO_ASSIGN_VNC_PORT = "auto assign vnc port";
inline constexpr const char* LABEL_AUTO_ASSIGN_WEBDRIVER_PORT = "auto assign webdriver port";
inline constexpr const char* LABEL_KEEP_CONNECTED = "keep connected";
inline constexpr const char* LABEL_ENABLE_REVERSE_CONNECTION = "enable reverse connection";
inline constexpr const char* LABEL_NICKNAME_DEFAULT = "nickname default";
// Consumer log: its first entry once older lines were dropped (how many, and how many it keeps).
inline constexpr const char* CONSUMER_LOG_DROPPED_TEXT =
    "Older lines dropped: {} (this log keeps its last {} lines)";
// Device log capture
inline constexpr const char* LOG_DEVICE_LOG_CAPTURE_ERROR = "Error occurred capturing the device log";

}  // namespace telvane::device
