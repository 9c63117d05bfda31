// The gateway's texts: LOG_... texts are log formats whose {} are filled by the logger; the other
// texts carry {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::gateway {

// Gateway lifecycle
inline constexpr const char* LOG_STARTING_TELVANE =
    "Starting Telvane with version '{}' and build version '{}'";
inline constexpr const char* LOG_DESCRIPTOR_LIMIT =
    "Open file limit: {} (soft limit found: {}, hard limit: {}); REST connections: at most {} in all and {} "
    "per peer address";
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
    "Allows for advanced diagnostics and is only intended to be used at the direction of Orvasse support "
    "staff.";
inline constexpr const char* HELP_LOGLIMIT =
    "Limits the number of days Telvane keeps captured log files. A maximum size limit still exists and will "
    "override this setting.";
inline constexpr const char* HELP_LOGDIRECTORY =
    "Allows users to specify a directory for log file storage. The default is the user's application support "
    "directory.";
inline constexpr const char* HELP_ALLOWED_ORIGINS =
    "Comma-separated web origins (scheme://host[:port]) whose pages may change devices and settings "
    "through the REST API, besides the gateway's own. May be given more than once.";
inline constexpr const char* HELP_ALLOWED_HOSTS =
    "Comma-separated host names the REST API answers to, besides localhost, this host's name and "
    "addresses. May be given more than once.";
inline constexpr const char* RANGE_ERROR = "Expected 1 <= value <= {}, got value = {}";
inline constexpr const char* PATH_NOT_CREATABLE_ERROR = "Path {} is not creatable and doesn't exist.";
inline constexpr const char* UNSUPPORTED_SYSTEM_ERROR =
    "Currently {} only runs on Windows, Linux, and MacOS.";

}  // namespace telvane::gateway
