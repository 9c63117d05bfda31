// The message catalogue: every user-facing text and log format of the gateway.
// LOG_... texts are log formats whose {} are filled by the logger; the other texts carry {}
// placeholders filled with fmt::format before use.
#pragma once

namespace telvane {

// Gateway lifecycle
inline constexpr const char* LOG_STARTING_TELVANE = "Starting Telvane with version '{}' and build version '{}'";
inline constexpr const char* LOG_SENDING_BEACON = "Sending beacon data...";
inline constexpr const char* LOG_CHECKING_FOR_NEW_VERSION = "Checking for new version...";
inline constexpr const char* LOG_NEWEST_VERSION = "Newest version released was: {}";
inline constexpr const char* LOG_STARTING_TO_SERVE = "Starting to serve at address '{}' and port '{}'";
inline constexpr const char* LOG_ERROR_STARTING_TELVANE = "Error occurred starting Telvane";
inline constexpr const char* GATEWAY_PORT_NOT_AVAILABLE_ERROR = "Gateway port {} is not available";
inline constexpr const char* LOG_STARTING_TO_STOP = "Starting to stop Telvane";
inline constexpr const char* LOG_SHUTTING_DOWN_DEVICE_MANAGER = "Shutting down device manager";
inline constexpr const char* LOG_ERROR_SHUTTING_DOWN_DEVICES = "Error occurred shutting down devices";
inline constexpr const char* LOG_SHUTTING_DOWN_PORT_MANAGER = "Shutting down port manager";
inline constexpr const char* LOG_STOPPING_ADB_LISTENER = "Stopping ADB server listener";

// Command line and paths
inline constexpr const char* ARGS_DESCRIPTION =
    "Telvane is a back-end service that allows you to automate Android devices through various connection "
    "methods.";
inline constexpr const char* HELP_PORT =
    "Sets the port that Telvane will use to receive/send REST API commands. Can be any valid port number.";
inline constexpr const char* HELP_IP_ADDRESS =
    "Sets the IP address that Telvane will run its main server on. Can be any valid accessible IP address.";
inline constexpr const char* HELP_DEBUG =
    "Allows for advanced diagnostics and is only intended to be used at the direction of Orvasse support staff.";
inline constexpr const char* HELP_LOGLIMIT =
    "Limits the number of days Telvane keeps captured log files. A maximum size limit still exists and will "
    "override this setting.";
inline constexpr const char* HELP_LOGDIRECTORY =
    "Allows users to specify a directory for log file storage. The default is the user's application support "
    "directory.";
inline constexpr const char* RANGE_ERROR = "Expected 1 <= value <= {}, got value = {}";
inline constexpr const char* PATH_NOT_CREATABLE_ERROR = "Path {} is not creatable and doesn't exist.";
inline constexpr const char* UNSUPPORTED_SYSTEM_ERROR = "Currently {} only runs on Windows, Linux, and MacOS.";

// REST surface
inline constexpr const char* RESPONSE_POST_DOES_NOT_EXIST = "POST request does not exist";
inline constexpr const char* LOG_EXCEPTION_SHUTTING_DOWN = "Exception occurred shutting down Telvane: {}";
inline constexpr const char* RESPONSE_VERSION = "{} (Build: {})";

// Device manager
inline constexpr const char* LOG_ATTEMPTING_DEVICE_ACTION = "Attempting to take device {} action {}";
inline constexpr const char* LOG_ATTEMPTING_GET_DEVICE_ACTION = "Attempting to get device {} action {}";
inline constexpr const char* LOG_ATTEMPTING_GET_DEVICE = "Attempting to get device {} from the device list";
inline constexpr const char* DEVICE_NOT_FOUND_ERROR = "Device {} not found.";
inline constexpr const char* ACTION_NOT_FOUND_ERROR = "Action {} not found.";

// Device settings
inline constexpr const char* LOG_SETTING_OUT_OF_RANGE =
    "Attempted to set {} on device {} to value {} outside of range. Must be between 0 and {}";
inline constexpr const char* LOG_SETTING_WRONG_TYPE =
    "Attempted to set {} on device {} to value {} is of wrong type. Must be an integer value";
inline constexpr const char* LOG_SETTING_NOT_BOOLEAN =
    "Attempt to set {} on device {} to value {} failed. Must be one of ['n', 'y', 'no', 'yes', 'f', 't', "
    "'false', 'true', 'off', 'on', '0', '1']";
inline constexpr const char* LOG_INVALID_AUTOMATION_STATUS =
    "Attempting to set Automation Status to invalid value {} for device {}";
inline constexpr const char* LOG_SETTING_UPDATE = "{}: {}";
inline constexpr const char* LOG_SETTINGS_SAVE_TASK_ERROR = "Error occurred saving settings for device {}";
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

// Shell command runner
inline constexpr const char* LOG_COMMAND_TIMEOUT = "Timeout occurred running command {}: \n{}\n{}";
inline constexpr const char* LOG_COMMAND_UNKNOWN_ERROR =
    "An unknown error occurred after timeout running command {}:\nStdout: {}\nStderr: {}\n Error Code: {}";
inline constexpr const char* LOG_COMMAND_START_ERROR = "An error occurred running command {}: \n{}\n{}";
inline constexpr const char* LOG_SAFE_COMMAND_ERROR = "Exception occurred attempting to safely run command: {}";

// ADB command interface
inline constexpr const char* LOG_ADB_COMMAND_RESULT = "Result of running command({}) {}: {}";
inline constexpr const char* LOG_ADB_COMMAND_RESULT_WITHOUT_OUTPUT = "Result of running command({}) {}";
inline constexpr const char* HIDDEN_OUTPUT_TEXT = "(output not logged)";

// ADB device listener
inline constexpr const char* LOG_ADB_LISTENER_DEVICES_ERROR = "Error occurred listing the attached devices";
inline constexpr const char* LOG_ADB_LISTENER_REPORT_ERROR = "Error occurred reporting device {} action {}";
inline constexpr const char* LOG_ADB_LISTENER_ERROR = "Error occurred in the ADB server listener";

// Port manager
inline constexpr const char* LOG_START_GATEWAY_PORT_CONFLICT_ERROR =
    "Connection to http://{}:{} is denied. Port {} is greater than the maximum allowed {}. Unable to start the "
    "gateway.";

// Usage beacon and upgrade check
inline constexpr const char* LOG_BEACON_SEND_ERROR = "Error has occured sending beacon data";
inline constexpr const char* LOG_UPGRADE_CHECK_ERROR = "Error has occured checking for upgrade";

}  // namespace telvane
