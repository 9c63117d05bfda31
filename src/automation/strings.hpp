// The automation module's texts: LOG_... texts are log formats whose {} are filled by the logger;
// the other texts carry {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::automation {

// VNC server app and keyboard provisioning
inline constexpr const char* LOG_FAILED_TO_INSTALL =
    "Failed to install {} onto device {}. Check logs for more details.";
inline constexpr const char* LOG_FAILED_TO_UNINSTALL = "Failed to uninstall {} on device {}";
inline constexpr const char* LOG_FAILED_TO_SET_APP_OP =
    "Failed to set application op {} for application {} on device {}";
inline constexpr const char* LOG_FAILED_TO_SET_ACCESSIBILITY =
    "Failed to set accessibility service {} for device {}";
inline constexpr const char* LOG_APP_NOT_INSTALLED = "{} is not installed on device {}: nothing to remove";
// The line that follows a failure's message: what the device or adb said of it.
inline constexpr const char* LOG_FAILURE_CAUSE = "Cause: {}";
inline constexpr const char* LOG_FAILED_TO_FIND_PACKAGE =
    "Failed to find package {} onto device {}. Check logs for more details.";
inline constexpr const char* LOG_FAILED_TO_TAKE_ACTION = "Failed to take action {} on device {}";
inline constexpr const char* ACTION_GRANT_PERMISSION = "{}: Grant {}";
inline constexpr const char* ACTION_MOCK_LOCATION_ON = "{}: android:mock_location";
inline constexpr const char* ACTION_MOCK_LOCATION_OFF = "{}: disable mock location";
inline constexpr const char* ACTION_ENABLE_IME = "enable ime after {} attempts";
inline constexpr const char* ACTION_SET_IME = "set ime";
inline constexpr const char* LOG_EXECUTING_SEQUENCE_CALL = "Executing execution sequence call '{}'";
inline constexpr const char* LOG_SEQUENCE_STEP_EXCEPTION =
    "Exception occurred running sequence {}: {}. Calling failure callback.";
inline constexpr const char* LOG_START_TIMED_OUT = "Start for device {} timed out";
inline constexpr const char* LOG_STOP_TIMED_OUT = "Stop for device {} timed out";
inline constexpr const char* LOG_RESET_TIMED_OUT = "Reset for device {} timed out";
inline constexpr const char* LOG_FAILED_START = "Failed to start automation on device {}";
inline constexpr const char* LOG_FAILED_STOP = "Failed to stop automation for device {}";
inline constexpr const char* LOG_FAILED_RESET = "Failed to reset device {}";
inline constexpr const char* LOG_AUTOMATION_STARTED = "Vnc server started for device {}";
inline constexpr const char* LOG_AUTOMATION_SHUT_DOWN = "Device daemon shut down for device {}";
inline constexpr const char* LOG_AUTOMATION_RESET = "Successfully reset device {}";
inline constexpr const char* LOG_BOOT_TIMED_OUT = "Device {} timed out waiting for boot";
inline constexpr const char* LOG_MINIMUM_API_VERSION = "Failed to meet minimum api version {} for device {}";
inline constexpr const char* SDK_LEVEL_NOT_A_NUMBER_ERROR = "SDK level '{}' is not a whole number";
inline constexpr const char* LOG_REVERSE_CONNECTION_WITHOUT_WIFI =
    "Unable to start automation as Reverse Connection is enabled yet the device is not connected to a valid "
    "network for device {}";
inline constexpr const char* LOG_FAILED_AUTO_ASSIGN_PORT =
    "Failed to auto assign '{}' port '{}' for device serial '{}'";
inline constexpr const char* LOG_PORT_TAKEN = "{} {} taken for device {}";
inline constexpr const char* LOG_REQUIREMENTS_NOT_MET = "Requirements for {} on device {} not met";
inline constexpr const char* LOG_KEEP_CONNECTED_FORCED =
    "Sharing was set to {} which means Keep Connected must be {} for device {}. This change has happened "
    "automatically.";
inline constexpr const char* LOG_SCREEN_NOT_ON = "Failed to turn on screen after {} seconds on device {}";
inline constexpr const char* LOG_SCREEN_NOT_UNLOCKED =
    "Failed to unlock screen after {} seconds on device {}";
inline constexpr const char* LOG_ACTIVITY_NOT_VISIBLE =
    "Failed to wait for activity {} to be visible after {} attempts on device {}";
inline constexpr const char* LOG_FAILED_TO_STOP_APK =
    "Failed to stop activity manager apk for device {} and package {}";
inline constexpr const char* LOG_VNC_SERVER_FAILED =
    "Vnc server failed for device {}. See logs for more information";
inline constexpr const char* LOG_MONITOR_NO_DESCRIPTORS =
    "Could not ask device {} whether its VNC server runs: the gateway has no file descriptor left (too many "
    "open files). Automation stays on and asks again every {} s";
inline constexpr const char* LOG_MONITOR_DESCRIPTORS_BACK =
    "Device {} answers the VNC server check again: the gateway has file descriptors again";
inline constexpr const char* LOG_DESCRIPTORS_RAN_OUT =
    "The gateway ran out of file descriptors (too many open files) while automation ran on device {}; once "
    "it has descriptors again (fewer connections, or a higher open-file limit), stop and start automation on "
    "the device";
inline constexpr const char* LOG_START_WAITS_FOR_DESCRIPTORS =
    "The gateway ran out of file descriptors (too many open files) while automation started on device {}; "
    "it stops and starts automation again by itself once descriptors are free";
inline constexpr const char* LOG_START_AGAIN_AFTER_DESCRIPTORS =
    "The gateway has file descriptors again: stopping and starting automation on device {} again";
inline constexpr const char* LOG_MONITOR_ERROR = "Error occurred watching the VNC server app on device {}";
inline constexpr const char* REQUIREMENT_ANDROID_SERVER = "AndroidServer";
inline constexpr const char* REQUIREMENT_KEYBOARD = "Keyboard";
inline constexpr const char* REQUIREMENT_SETTINGS_FILE = "SettingsFile";
inline constexpr const char* REQUIREMENT_LOGCAT_ACCUMULATOR = "LogcatAccumulator";
inline constexpr const char* PORT_KIND_VNC = "VncPort";
inline constexpr const char* PORT_KIND_REMOTE = "RemotePort";
// Port forwarding
inline constexpr const char* LOG_FAILED_TO_FORWARD_ERROR =
    "Forward for {} port {} failed to forward to all interfaces on device {}";
inline constexpr const char* LOG_PORT_SET_UP_AGAIN =
    "The {} port {} of device {} is set up again on the new adb server";
inline constexpr const char* LOG_PORT_NOT_SET_UP_AGAIN =
    "Failed to set up the {} port {} again for device {} on the new adb server: {}";
inline constexpr const char* LOG_PORTS_SET_UP_AGAIN_ERROR =
    "Error occurred setting up the ports of device {} again on the new adb server: {}";
inline constexpr const char* NO_ADB_OUTPUT_TEXT = "adb printed nothing";

}  // namespace telvane::automation
