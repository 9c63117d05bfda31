// The remote command server's texts: LOG_... texts are log formats whose {} are filled by the
// logger; the other texts carry {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::remote_command {

// Remote command server and remote ADB commands
inline constexpr const char* LOG_HTTP_FETCH_CONTENT_FAILED_ERROR =
    "Error occurred getting content-length or data from client: {}";
inline constexpr const char* REQUEST_NO_CONTENT_LENGTH_ERROR = "the request has no Content-Length";
inline constexpr const char* REQUEST_BAD_CONTENT_LENGTH_ERROR = "the Content-Length is not a whole number";
inline constexpr const char* REQUEST_BODY_TOO_LARGE_ERROR = "the body is larger than {} bytes";
inline constexpr const char* REQUEST_TIMED_OUT_ERROR = "the request did not arrive within {} seconds";
inline constexpr const char* REQUEST_BODY_SHORT_ERROR = "the client ended before sending the whole body";
inline constexpr const char* REQUEST_BODY_NOT_UTF8_ERROR = "the body is not UTF-8";
inline constexpr const char* REQUEST_BODY_TOO_DEEP_ERROR =
    "the body nests arrays and objects deeper than {} levels";
inline constexpr const char* LOG_REMOTE_REQUEST_UNREADABLE =
    "Unreadable request to the remote command server: {}";
inline constexpr const char* LOG_REMOTE_SERVER_ERROR =
    "Error occurred in the remote command server on port {}";
inline constexpr const char* LOG_REMOTE_SERVER_ACCEPT_ERROR =
    "Remote command server on port {} cannot accept: {}";
inline constexpr const char* LOG_REMOTE_SERVER_CONNECTION_REFUSED =
    "Remote command server on port {} closes a connection from {}: {} connections are open from there and "
    "{} in all (at most {} and {}); further ones are closed without a record until one is served";
inline constexpr const char* LOG_REMOTE_MORE_REFUSALS =
    "Remote command server: {} more refusals from {} in the {} s after the one logged";
inline constexpr const char* LOGGED_TEXT_CUT = "{}... [cut, {} bytes in all]";
inline constexpr const char* LOG_REMOTE_HOST_REFUSED =
    "Remote command server on port {} refuses a request from {} for the host '{}': not a name of this host";
inline constexpr const char* LOG_REMOTE_ORIGIN_REFUSED =
    "Remote command server on port {} refuses a request from {} sent by the web page of '{}'";
inline constexpr const char* RESPONSE_REMOTE_HOST_REFUSED =
    "The Host header names neither this host nor a name given with --allowed_hosts.\n";
inline constexpr const char* RESPONSE_REMOTE_ORIGIN_REFUSED =
    "The remote command server takes no requests from web pages (this request carries an Origin header).\n";
inline constexpr const char* REMOTE_ANSWER_CUT =
    "\n[Telvane: the output is cut here: it reached the answer's limit of {} bytes]\n";
inline constexpr const char* REMOTE_OUTPUT_TIMED_OUT_CUT =
    "\n[Telvane: the output is cut here: the command ran out of its {} s]\n";
inline constexpr const char* REMOTE_OUTPUT_NOT_UTF8_CUT =
    "\n[Telvane: the output is cut here: what follows is not UTF-8]\n";
inline constexpr const char* REMOTE_OUTPUT_NOT_UTF8_ERROR = "the output of adb {} is not UTF-8";
inline constexpr const char* LOG_REMOTE_ANSWER_CUT =
    "Remote command server on port {} cut the answer to {} at {} bytes: {}";
inline constexpr const char* REMOTE_ANSWER_CUT_LIMIT = "the output reached the answer's limit";
inline constexpr const char* REMOTE_ANSWER_CUT_CLIENT = "the client did not take it";
inline constexpr const char* LOG_REMOTE_COMMAND_RUNS = "Remote command server of {} runs for {}: {}";
inline constexpr const char* LOG_FAILED_GENERATE_ADB_REMOTE_ERROR = "Failed to generate ADB Remote call: {}";
inline constexpr const char* REMOTE_MISSING_KEY_ERROR = "the request has no '{}'";
inline constexpr const char* REMOTE_NOT_AN_OBJECT_ERROR = "the request is not a JSON object";
inline constexpr const char* REMOTE_BAD_TIMEOUT_ERROR = "the timeout {} is not a finite number";
inline constexpr const char* REMOTE_COMMAND_NOT_TEXT_ERROR = "the command {} is not text";
inline constexpr const char* LOG_RAW_COMMAND_REFUSED_ERROR = "Refused raw adb command {}: {}";
inline constexpr const char* RAW_COMMAND_NOT_ALLOWED = "adb command '{}' is not allowed";
inline constexpr const char* RAW_COMMAND_OPTION_NOT_ALLOWED = "adb option '{}' is not allowed";
inline constexpr const char* RAW_COMMAND_OTHER_DEVICE = "the serial '{}' is not this server's device {}";
inline constexpr const char* RAW_COMMAND_NO_DEVICE = "this server has no device";
inline constexpr const char* RAW_COMMAND_BAD_WAIT_FOR = "'{}' is not a wait-for command of adb";
inline constexpr const char* RAW_COMMAND_FORM_NOT_ALLOWED = "adb {} with the arguments '{}' is not allowed";
inline constexpr const char* RAW_COMMAND_HOST_PORT_NOT_ALLOWED =
    "the host side '{}' of a {} is not a tcp: port of this device";
inline constexpr const char* LOG_SPLIT_HTTP_COMMAND_FAILED_ERROR =
    "Failed to split known http command. Returning failure with original command: {}.";
inline constexpr const char* LOG_EXECUTING_HTTP_ACTION =
    "Executing http action {} for serial {} with timeout {}";
inline constexpr const char* LOG_HTTP_ACTION_OTHER_DEVICE_ERROR =
    "Http action {} returning failure because device {} is not this server's device {}.";
inline constexpr const char* LOG_UNKNOWN_HTTP_ACTION_ERROR =
    "Unknown action {} received in known http request. Returning failure with original command: {}";
inline constexpr const char* LOG_HTTP_ACTION_NO_PARAMS_ERROR =
    "Http action {} returning failure because {} was not provided.";
inline constexpr const char* LOG_HTTP_ACTION_INSTALL_NOT_EXIST_ERROR =
    "Http action install returning failure because path {} does not exist on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_COPY_FAILED_ERROR =
    "Http action copy from path {} to path {} failed on device {}";
inline constexpr const char* LOG_HTTP_ACTION_INSTALL_FAILED_ERROR =
    "Http action install returning failure because install failed from path {} on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_PACKAGE_EXIST_ERROR =
    "Http action {} returning failure because package {} does not exist on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_UNINSTALL_FAILED_ERROR =
    "Http action uninstall returning failure because uninstall failed for path {} on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_KILL_NOT_RUNNING_ERROR =
    "Http action kill app returning failure because package {} not running on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_KILL_FAILED_ERROR =
    "Http action kill app returning failure apk failed to be stopped for package {} on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_LAUNCH_FAILED_ERROR =
    "Http action launch app returning failure with activity {} on device {}.";
inline constexpr const char* LOG_HTTP_ACTION_GET_PACKAGES_FAILED_ERROR =
    "Failed to fetch app list from device {}";

}  // namespace telvane::remote_command
