// The message catalogue: every user-facing text and log format of the gateway.
// LOG_... texts are log formats whose {} are filled by the logger; the other texts carry {}
// placeholders filled with fmt::format before use.
#pragma once

namespace telvane {

// Gateway lifecycle
inline constexpr const char* LOG_STARTING_TELVANE =
    "Starting Telvane with version '{}' and build version '{}'";
// A fixed text with no slot, so it can be logged as it stands; the outcome of a failed sending has
// a text of its own, LOG_BEACON_SEND_ERROR.
inline constexpr const char* LOG_SENDING_BEACON = "Sending beacon data...";
inline constexpr const char* LOG_CHECKING_FOR_NEW_VERSION = "Checking for new version...";
inline constexpr const char* LOG_NEWEST_VERSION = "Newest version released was: {}";
inline constexpr const char* LOG_STARTING_TO_SERVE = "Starting to serve at address '{}' and port '{}'";
inline constexpr const char* LOG_ERROR_STARTING_TELVANE = "Error occurred starting Telvane";
// The port has to be put in before use: 8080 gives "Gateway port 8080 is not available".
inline constexpr const char* GATEWAY_PORT_NOT_AVAILABLE_ERROR = "Gateway port {} is not available";
inline constexpr const char* LOG_STARTING_TO_STOP = "Starting to stop Telvane";
inline constexpr const char* LOG_SHUTTING_DOWN_DEVICE_MANAGER = "Shutting down device manager";
// Has no slot for the device or the cause, so either has to be logged beside it.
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
// Adjacent literals are joined with nothing between them, so the space before the closing quote of
// the first line is what keeps "support" and "staff" apart. The same holds for the other texts
// split over lines.
inline constexpr const char* HELP_DEBUG =
    "Allows for advanced diagnostics and is only intended to be used at the direction of Orvasse support "
    "staff.";
inline constexpr const char* HELP_LOGLIMIT =
    "Limits the number of days Telvane keeps captured log files. A maximum size limit still exists and will "
    "override this setting.";
inline constexpr const char* HELP_LOGDIRECTORY =
    "Allows users to specify a directory for log file storage. The default is the user's application support "
    "directory.";
// An origin is a scheme, a host and perhaps a port, with no path; the square brackets mark the
// port as optional. HELP_ALLOWED_HOSTS asks for bare host names, so a value for one option does
// not fit the other.
inline constexpr const char* HELP_ALLOWED_ORIGINS =
    "Comma-separated web origins (scheme://host[:port]) whose pages may change devices and settings "
    "through the REST API, besides the gateway's own. May be given more than once.";
// The word "besides" says that the list adds to the names already answered to and does not replace
// them.
inline constexpr const char* HELP_ALLOWED_HOSTS =
    "Comma-separated host names the REST API answers to, besides localhost, this host's name and "
    "addresses. May be given more than once.";
// Upper bound first, then the value that was refused: 65535 and 70000 give "Expected 1 <= value <=
// 65535, got value = 70000". The lower bound 1 is fixed in the text, so it does not fit a range
// that starts elsewhere.
inline constexpr const char* RANGE_ERROR = "Expected 1 <= value <= {}, got value = {}";
inline constexpr const char* PATH_NOT_CREATABLE_ERROR = "Path {} is not creatable and doesn't exist.";
inline constexpr const char* UNSUPPORTED_SYSTEM_ERROR =
    "Currently {} only runs on Windows, Linux, and MacOS.";

// REST surface
inline constexpr const char* RESPONSE_POST_DOES_NOT_EXIST = "POST request does not exist";
inline constexpr const char* LOG_EXCEPTION_SHUTTING_DOWN = "Exception occurred shutting down Telvane: {}";
// Version first, build second: "2.1" and "345" give "2.1 (Build: 345)".
inline constexpr const char* RESPONSE_VERSION = "{} (Build: {})";

// Device manager
inline constexpr const char* LOG_ATTEMPTING_DEVICE_ACTION = "Attempting to take device {} action {}";
// Device first, then action: "A1" and "reboot" give "Attempting to get device A1 action reboot".
// Placeholders are filled by position, so two texts passed in the wrong order format without an
// error.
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
// Action first, then device, the reverse of LOG_ATTEMPTING_GET_DEVICE_ACTION: "reboot" and "A1"
// give "Error occurred taking action reboot for device A1".
inline constexpr const char* LOG_DEVICE_TASK_ERROR = "Error occurred taking action {} for device {}";
// Neither this text nor RESPONSE_ACTION_FAILED has a slot for the action; fmt ignores surplus
// arguments, so an action passed after the device would vanish silently.
inline constexpr const char* RESPONSE_ACTION_TAKEN = "Successfully took action for device {}";
inline constexpr const char* RESPONSE_ACTION_FAILED = "Failed to take action for device {}";
inline constexpr const char* RESPONSE_DEVICE_REMOVED = "Successfully removed device {}";
inline constexpr const char* RESPONSE_REBOOT_ATTEMPTED = "Successfully attempted to reboot device {}";
inline constexpr const char* RESPONSE_SHUTDOWN_ATTEMPTED = "Successfully attempted to shut down device {}";
// Reports an attempt, not its outcome. How a start ended is told by LOG_AUTOMATION_STARTED,
// LOG_FAILED_START and LOG_START_TIMED_OUT.
inline constexpr const char* RESPONSE_START_ATTEMPTED = "Attempted to start Vnc server for device {}";
inline constexpr const char* RESPONSE_STOP_ATTEMPTED = "Attempting to shutdown automation for device {}";
inline constexpr const char* RESPONSE_RESET_ATTEMPTED = "Attempting to reset device {}";
inline constexpr const char* RESPONSE_LOG_CLEARED = "Successfully cleared log for device {}";

// Device
inline constexpr const char* LOG_DEVICE_LOG_DIRECTORY = "Log directory for device {} is stored at {}";
// File first, then device, while LOG_DEVICE_LOG_DIRECTORY takes the device first.
inline constexpr const char* LOG_DEVICE_LOG_FILE_ERROR = "Failed to open log file {} for device {}";
inline constexpr const char* LOG_DEVICE_REBOOTED = "Successfully rebooted device {}";
inline constexpr const char* LOG_DEVICE_SHUT_DOWN = "Successfully shutdown device {}";

// Device settings
inline constexpr const char* LOG_SETTING_OUT_OF_RANGE =
    "Attempted to set {} on device {} to value {} outside of range. Must be between 0 and {}";
// Setting, device, value, as in LOG_SETTING_OUT_OF_RANGE, which takes the upper bound as a fourth
// argument. With "vnc_port", "A1" and "abc" it begins "Attempted to set vnc_port on device A1 to
// value abc".
inline constexpr const char* LOG_SETTING_WRONG_TYPE =
    "Attempted to set {} on device {} to value {} is of wrong type. Must be an integer value";
// Brackets and quotes are plain text to the formatter; just the three {} are filled. The twelve
// accepted words are written out here, so a change to what counts as a boolean has to be made in
// this list too.
inline constexpr const char* LOG_SETTING_NOT_BOOLEAN =
    "Attempt to set {} on device {} to value {} failed. Must be one of ['n', 'y', 'no', 'yes', 'f', 't', "
    "'false', 'true', 'off', 'on', '0', '1']";
// Value first, then device; the setting's name is part of the wording, so the text serves this one
// setting.
inline constexpr const char* LOG_INVALID_AUTOMATION_STATUS =
    "Attempting to set Automation Status to invalid value {} for device {}";
// Name, then value: "vnc_port" and 5901 give "vnc_port: 5901". The value appears as passed, so a
// secret has to be replaced before it gets here, for which HIDDEN_PASSWORD_TEXT is suited.
inline constexpr const char* LOG_SETTING_UPDATE = "{}: {}";
inline constexpr const char* LOG_SETTINGS_SAVE_TASK_ERROR = "Error occurred saving settings for device {}";
// The space at the end is part of the text, so a comparison with the logged message has to include
// it.
inline constexpr const char* LOG_SETTINGS_FILE_READ_ERROR =
    "Failed to read settings file for device {}. The settings file might be corrupt. ";
// Device, then path. The text spells out the header's name, so renaming that header means changing
// it here as well.
inline constexpr const char* LOG_SETTINGS_FILE_NO_HEADER =
    "The config file for device {} at path {} did not contain a DeviceSettings header. Nothing will be "
    "loaded "
    "from this file. ";
// Device first, then the setting, the other way round from LOG_SETTING_WRONG_TYPE.
inline constexpr const char* LOG_SETTINGS_FILE_INVALID_SETTING =
    "Settings file for device {} contains invalid setting {}";
inline constexpr const char* LOG_SETTINGS_FILE_SAVE_ERROR =
    "Failed to save settings to settings file at path {} for serial {}";
inline constexpr const char* LOG_SETTINGS_FILE_OPEN_ERROR =
    "Failed to open file {} on device {}. Settings will not be saved.";
// Tells a failed transfer to the device from a failed opening of the file, which is
// LOG_SETTINGS_FILE_OPEN_ERROR. Both take the file first and the device second.
inline constexpr const char* LOG_SETTINGS_FILE_PUSH_ERROR =
    "Failed to save file {} to device {}. Settings will not persist.";
// A consumer-log entry that carries the description of the failure behind it.
inline constexpr const char* MESSAGE_WITH_DESCRIPTION = "{}: {}";
// The full stop follows the value directly: 70000 reads as "value 70000.", and the stop is not
// part of the value.
inline constexpr const char* RESPONSE_POSSIBLE_BAD_SETTING = "Possible bad setting {} with value {}.";
inline constexpr const char* RESPONSE_SETTING_SET = "Successfully set {} to value {}";
inline constexpr const char* RESPONSE_SETTING_NOT_SET = "Failed to set {} to value {}";
// A fixed run of eight asterisks, so the text does not give away how long the password is, or that
// it is short.
inline constexpr const char* HIDDEN_PASSWORD_TEXT = "********";
// Written with an underscore, as LABEL_SHELL_TIMEOUT is, while the other labels use spaces. The
// spelling of a label therefore cannot be derived from its constant's name.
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

// Device log capture
inline constexpr const char* LOG_DEVICE_LOG_CAPTURE_ERROR = "Error occurred capturing the device log";

// Port manager
inline constexpr const char* LOG_START_GATEWAY_PORT_CONFLICT_ERROR =
    "Connection to http://{}:{} is denied. Port {} is greater than the maximum allowed {}. Unable to start "
    "the "
    "gateway.";

// VNC server app and keyboard provisioning
inline constexpr const char* LOG_FAILED_TO_INSTALL =
    "Failed to install {} onto device {}. Check logs for more details.";
inline constexpr const char* LOG_FAILED_TO_UNINSTALL = "Failed to uninstall {} on device {}";
// Three slots, from the narrowest to the widest: the op, the application it is set for, the
// device.
inline constexpr const char* LOG_FAILED_TO_SET_APP_OP =
    "Failed to set application op {} for application {} on device {}";
inline constexpr const char* LOG_FAILED_TO_SET_ACCESSIBILITY =
    "Failed to set accessibility service {} for device {}";
inline constexpr const char* LOG_FAILED_TO_FIND_PACKAGE =
    "Failed to find package {} onto device {}. Check logs for more details.";
inline constexpr const char* LOG_FAILED_TO_TAKE_ACTION = "Failed to take action {} on device {}";
// Once filled, this can itself stand in the action slot of LOG_FAILED_TO_TAKE_ACTION: "app" and
// "CAMERA" give "app: Grant CAMERA", and with "A1" the log reads "Failed to take action app: Grant
// CAMERA on device A1". Braces inside an argument are not expanded again, so the inner text must
// be formatted first.
inline constexpr const char* ACTION_GRANT_PERMISSION = "{}: Grant {}";
inline constexpr const char* ACTION_MOCK_LOCATION_ON = "{}: android:mock_location";
inline constexpr const char* ACTION_MOCK_LOCATION_OFF = "{}: disable mock location";
// Takes the number of attempts: 3 gives "enable ime after 3 attempts". ACTION_SET_IME has no slot
// and needs no formatting.
inline constexpr const char* ACTION_ENABLE_IME = "enable ime after {} attempts";
inline constexpr const char* ACTION_SET_IME = "set ime";

inline constexpr const char* LOG_EXECUTING_SEQUENCE_CALL = "Executing execution sequence call '{}'";
// The sequence, then the description of the exception. The last sentence announces the next step,
// so the text holds true just where the failure callback is then called.
inline constexpr const char* LOG_SEQUENCE_STEP_EXCEPTION =
    "Exception occurred running sequence {}: {}. Calling failure callback.";
// Start, stop and reset each have three texts for their end: timed out, failed and done. Keeping
// them apart lets the log show whether an operation reported a failure or gave no answer in time.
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
// Version first, then device: 24 and "A1" give "Failed to meet minimum api version 24 for device
// A1".
inline constexpr const char* LOG_MINIMUM_API_VERSION = "Failed to meet minimum api version {} for device {}";
// The quotes make an empty or blank value visible: an empty text gives "SDK level '' is not a
// whole number".
inline constexpr const char* SDK_LEVEL_NOT_A_NUMBER_ERROR = "SDK level '{}' is not a whole number";
inline constexpr const char* LOG_REVERSE_CONNECTION_WITHOUT_WIFI =
    "Unable to start automation as Reverse Connection is enabled yet the device is not connected to a valid "
    "network for device {}";
// Kind of port, port, serial. With PORT_KIND_VNC, 5901 and "A1" it reads "Failed to auto assign
// 'VncPort' port '5901' for device serial 'A1'".
inline constexpr const char* LOG_FAILED_AUTO_ASSIGN_PORT =
    "Failed to auto assign '{}' port '{}' for device serial '{}'";
// Opens with two slots in a row, the kind and the number: "VncPort", 5901 and "A1" give "VncPort
// 5901 taken for device A1".
inline constexpr const char* LOG_PORT_TAKEN = "{} {} taken for device {}";
inline constexpr const char* LOG_REQUIREMENTS_NOT_MET = "Requirements for {} on device {} not met";
// Sharing value, Keep Connected value, device. The text speaks of a change already made, so it
// belongs after the setting has been altered, not before.
inline constexpr const char* LOG_KEEP_CONNECTED_FORCED =
    "Sharing was set to {} which means Keep Connected must be {} for device {}. This change has happened "
    "automatically.";
// The number is in seconds, as in LOG_SCREEN_NOT_UNLOCKED; a duration held in another unit has to
// be converted first.
inline constexpr const char* LOG_SCREEN_NOT_ON = "Failed to turn on screen after {} seconds on device {}";
inline constexpr const char* LOG_SCREEN_NOT_UNLOCKED =
    "Failed to unlock screen after {} seconds on device {}";
// Counts attempts where the two screen texts above count seconds, so passing a waiting time here
// would mislead. The order is activity, attempts, device.
inline constexpr const char* LOG_ACTIVITY_NOT_VISIBLE =
    "Failed to wait for activity {} to be visible after {} attempts on device {}";
// Device first, then package, the reverse of LOG_FAILED_TO_FIND_PACKAGE.
inline constexpr const char* LOG_FAILED_TO_STOP_APK =
    "Failed to stop activity manager apk for device {} and package {}";
inline constexpr const char* LOG_VNC_SERVER_FAILED =
    "Vnc server failed for device {}. See logs for more information";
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
// Port, address, cause. This stands for a relay that could not begin to listen, and
// LOG_RELAY_ACCEPT_ERROR, with the same order, for one that cannot take a connection.
inline constexpr const char* LOG_RELAY_LISTEN_ERROR = "Cannot relay port {} at address {}: {}";
inline constexpr const char* LOG_RELAY_ACCEPT_ERROR = "Relay of port {} at address {} cannot accept: {}";
// Port, peer, open connections, limit: with 8 open and a limit of 8 it reads "8 connections are
// open from there (at most 8)". The closing words promise silence about further refusals, so it
// has to be logged once until a connection ends, not for each one closed.
inline constexpr const char* LOG_RELAY_PEER_LIMIT =
    "Relay of port {} closes a connection from {}: {} connections are open from there (at most {}); further "
    "ones are closed without a record until one of them ends";
inline constexpr const char* LOG_RELAY_TASK_ERROR = "Error occurred relaying port {}";
inline constexpr const char* LOG_RELAY_THREAD_ERROR = "Error occurred on a relay thread";

// Remote command server and remote ADB commands
inline constexpr const char* LOG_HTTP_FETCH_CONTENT_FAILED_ERROR =
    "Error occurred getting content-length or data from client: {}";
// This and the reasons after it start in lower case and have no full stop, so that they fit behind
// a colon: "Unreadable request to the remote command server: the request has no Content-Length".
inline constexpr const char* REQUEST_NO_CONTENT_LENGTH_ERROR = "the request has no Content-Length";
inline constexpr const char* REQUEST_BAD_CONTENT_LENGTH_ERROR = "the Content-Length is not a whole number";
// Takes the limit, not the size received: a cap of 1 MiB reads "larger than 1048576 bytes".
inline constexpr const char* REQUEST_BODY_TOO_LARGE_ERROR = "the body is larger than {} bytes";
inline constexpr const char* REQUEST_TIMED_OUT_ERROR = "the request did not arrive within {} seconds";
// The client closed its side too early, as opposed to REQUEST_TIMED_OUT_ERROR, where it merely
// took too long.
inline constexpr const char* REQUEST_BODY_SHORT_ERROR = "the client ended before sending the whole body";
inline constexpr const char* REQUEST_BODY_NOT_UTF8_ERROR = "the body is not UTF-8";
// Takes the limit. "Deeper than" makes the limit itself acceptable: with 512, a depth of 512
// passes and 513 does not.
inline constexpr const char* REQUEST_BODY_TOO_DEEP_ERROR =
    "the body nests arrays and objects deeper than {} levels";
inline constexpr const char* LOG_REMOTE_REQUEST_UNREADABLE =
    "Unreadable request to the remote command server: {}";
inline constexpr const char* LOG_REMOTE_SERVER_ERROR =
    "Error occurred in the remote command server on port {}";
inline constexpr const char* LOG_REMOTE_SERVER_ACCEPT_ERROR =
    "Remote command server on port {} cannot accept: {}";
// Six slots: port, peer, open from that peer, open in all, then the two limits in the same order.
// With 4 and 20 open under limits of 4 and 64 it reads "4 connections are open from there and 20
// in all (at most 4 and 64)", which shows that the peer's limit was the one reached.
inline constexpr const char* LOG_REMOTE_SERVER_CONNECTION_REFUSED =
    "Remote command server on port {} closes a connection from {}: {} connections are open from there and "
    "{} in all (at most {} and {}); further ones are closed without a record until one is served";
inline constexpr const char* LOG_FAILED_GENERATE_ADB_REMOTE_ERROR = "Failed to generate ADB Remote call: {}";
inline constexpr const char* REMOTE_MISSING_KEY_ERROR = "the request has no '{}'";
inline constexpr const char* REMOTE_NOT_AN_OBJECT_ERROR = "the request is not a JSON object";
// "Finite" rules out the infinities and NaN, which are numbers to a floating-point type but no
// usable waiting time.
inline constexpr const char* REMOTE_BAD_TIMEOUT_ERROR = "the timeout {} is not a finite number";
inline constexpr const char* REMOTE_COMMAND_NOT_TEXT_ERROR = "the command {} is not text";
// Command, then reason. The RAW_COMMAND_ texts below are worded as reasons and fit the second slot
// once they are filled.
inline constexpr const char* LOG_RAW_COMMAND_REFUSED_ERROR = "Refused raw adb command {}: {}";
inline constexpr const char* RAW_COMMAND_NOT_ALLOWED = "adb command '{}' is not allowed";
inline constexpr const char* RAW_COMMAND_OPTION_NOT_ALLOWED = "adb option '{}' is not allowed";
// The serial asked for comes first, the server's own device second. RAW_COMMAND_NO_DEVICE covers
// the case with nothing to compare against.
inline constexpr const char* RAW_COMMAND_OTHER_DEVICE = "the serial '{}' is not this server's device {}";
inline constexpr const char* RAW_COMMAND_NO_DEVICE = "this server has no device";
inline constexpr const char* RAW_COMMAND_BAD_WAIT_FOR = "'{}' is not a wait-for command of adb";
inline constexpr const char* RAW_COMMAND_FORM_NOT_ALLOWED = "adb {} with the arguments '{}' is not allowed";
// The host side, then the kind of command: "localabstract:x" and "forward" give "the host side
// 'localabstract:x' of a forward is not a tcp: port of this device".
inline constexpr const char* RAW_COMMAND_HOST_PORT_NOT_ALLOWED =
    "the host side '{}' of a {} is not a tcp: port of this device";
inline constexpr const char* LOG_SPLIT_HTTP_COMMAND_FAILED_ERROR =
    "Failed to split known http command. Returning failure with original command: {}.";
// Action, serial, timeout. The text names no unit for the timeout, so the number alone does not
// tell a reader which one applies.
inline constexpr const char* LOG_EXECUTING_HTTP_ACTION =
    "Executing http action {} for serial {} with timeout {}";
// The device named in the request comes second and the server's own device last; exchanging them
// would blame the wrong one.
inline constexpr const char* LOG_HTTP_ACTION_OTHER_DEVICE_ERROR =
    "Http action {} returning failure because device {} is not this server's device {}.";
inline constexpr const char* LOG_UNKNOWN_HTTP_ACTION_ERROR =
    "Unknown action {} received in known http request. Returning failure with original command: {}";
// Action first, then the name of the parameter that is absent.
inline constexpr const char* LOG_HTTP_ACTION_NO_PARAMS_ERROR =
    "Http action {} returning failure because {} was not provided.";
inline constexpr const char* LOG_HTTP_ACTION_INSTALL_NOT_EXIST_ERROR =
    "Http action install returning failure because path {} does not exist on device {}.";
// Source path, destination path, device.
inline constexpr const char* LOG_HTTP_ACTION_COPY_FAILED_ERROR =
    "Http action copy from path {} to path {} failed on device {}";
inline constexpr const char* LOG_HTTP_ACTION_INSTALL_FAILED_ERROR =
    "Http action install returning failure because install failed from path {} on device {}.";
// Takes the action as its first argument, so several actions can share it, while the install,
// uninstall, kill and launch texts name theirs in the wording.
inline constexpr const char* LOG_HTTP_ACTION_PACKAGE_EXIST_ERROR =
    "Http action {} returning failure because package {} does not exist on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_UNINSTALL_FAILED_ERROR =
    "Http action uninstall returning failure because uninstall failed for path {} on device {}.";
// Says that the app was not running at all; LOG_HTTP_ACTION_KILL_FAILED_ERROR is for one that
// could not be stopped. Both take package, then device.
inline constexpr const char* LOG_HTTP_ACTION_KILL_NOT_RUNNING_ERROR =
    "Http action kill app returning failure because package {} not running on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_KILL_FAILED_ERROR =
    "Http action kill app returning failure apk failed to be stopped for package {} on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_LAUNCH_FAILED_ERROR =
    "Http action launch app returning failure with activity {} on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_GET_PACKAGES_FAILED_ERROR =
    "Failed to fetch app list from device {}";

// Usage beacon and upgrade check
inline constexpr const char* LOG_BEACON_SEND_ERROR = "Error has occured sending beacon data";
// Without a slot, this can go straight to log_with_details, which writes its message as given and
// adds the cause on a second line. A text with {} has to be formatted before it is passed there.
inline constexpr const char* LOG_UPGRADE_CHECK_ERROR = "Error has occured checking for upgrade";

}  // namespace telvane
