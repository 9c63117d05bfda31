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
inline constexpr const char* LOG_BEACON_OFF = "The usage beacon is off (--usage_beacon false)";
inline constexpr const char* LOG_UPGRADE_CHECK_OFF = "The upgrade check is off (--upgrade_check false)";
inline constexpr const char* LOG_NEWEST_VERSION = "Newest version released was: {}";
inline constexpr const char* LOG_STARTING_TO_SERVE = "Starting to serve at address '{}' and port '{}'";
inline constexpr const char* LOG_SERVING_PAGES = "Dashboard: {}/dashboard - API reference: {}/docs/";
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
    "Comma-separated host names the REST API and the remote command ports answer to, besides localhost, "
    "this host's name and addresses. May be given more than once.";
inline constexpr const char* HELP_USAGE_BEACON =
    "Whether Telvane sends its usage beacon (product, operating system and version, no serial number) at "
    "start: a truth word such as true or false. On by default.";
inline constexpr const char* HELP_UPGRADE_CHECK =
    "Whether Telvane asks the download server for a newer build at start: a truth word such as true or "
    "false. "
    "On by default.";
inline constexpr const char* HELP_CHECK =
    "Checks the installation (adb, the VNC server app, the storage and log folders, multicast DNS, the "
    "listening address, the beacon and the upgrade check), prints one line per check and exits with 0 when "
    "all are well, 1 otherwise, without starting the gateway.";
inline constexpr const char* RANGE_ERROR = "Expected 1 <= value <= {}, got value = {}";
inline constexpr const char* PATH_NOT_CREATABLE_ERROR = "Path {} is not creatable and doesn't exist.";
inline constexpr const char* UNSUPPORTED_SYSTEM_ERROR =
    "Currently {} only runs on Windows, Linux, and MacOS.";

// The doctor (--check, GET /diagnostics, the start's warnings)
inline constexpr const char* LOG_DOCTOR_CHECK_FAILED = "Check {} failed: {} Fix: {}";
inline constexpr const char* DOCTOR_ADB_MISSING = "No adb program at {}: {}";
inline constexpr const char* DOCTOR_ADB_MISSING_FIX =
    "Install Debian's adb package (apt install adb); the build links it at {}";
inline constexpr const char* DOCTOR_ADB_NO_VERSION = "The adb program at {} did not say its version: {}";
inline constexpr const char* DOCTOR_ADB_NOT_RUN = "The adb program at {} cannot be run: {}";
inline constexpr const char* DOCTOR_ADB_SERVER = "server on 127.0.0.1:{} (protocol {})";
inline constexpr const char* DOCTOR_ADB_SERVER_LATER =
    "no server on 127.0.0.1:{} yet (the gateway starts one at its start)";
inline constexpr const char* DOCTOR_ADB_NO_SERVER = "adb {} at {}, but no adb server answers on 127.0.0.1:{}";
inline constexpr const char* DOCTOR_ADB_SERVER_ERROR = "adb {} at {}, but its server cannot be asked: {}";
inline constexpr const char* DOCTOR_ADB_NO_SERVER_FIX =
    "Look in Telvane.log for why the adb server did not start (restarting the gateway starts it again); "
    "ANDROID_ADB_SERVER_PORT must name a free port";
inline constexpr const char* DOCTOR_APK_MISSING = "The VNC server app is missing: {}";
inline constexpr const char* DOCTOR_APK_MISSING_FIX =
    "Put the VNC server app's APK at {} (see README, 'The VNC server app')";
inline constexpr const char* DOCTOR_APK_REPLACE_FIX =
    "Replace {} with the VNC server app's APK (see README, 'The VNC server app')";
inline constexpr const char* DOCTOR_APK_UNREADABLE = "{} is no APK that aapt can read: {}";
inline constexpr const char* DOCTOR_APK_OTHER_PACKAGE =
    "{} holds the package {} (version {}), not {}, which automation installs and starts";
inline constexpr const char* DOCTOR_APK_FOUND = "{} version {} (code {}) at {}";
inline constexpr const char* DOCTOR_APK_NOT_READ = "{} is there ({}); its package was not read: {}";
inline constexpr const char* DOCTOR_FOLDER_WRITABLE = "{} is writable, {} free";
inline constexpr const char* DOCTOR_FOLDER_LATER =
    "{} does not exist yet; the first settings save creates it";
inline constexpr const char* DOCTOR_LOG_FOLDER_LATER =
    "{} does not exist yet; the gateway creates it at its start";
inline constexpr const char* DOCTOR_FOLDER_MISSING = "{} does not exist and cannot be created";
inline constexpr const char* DOCTOR_FOLDER_NOT_FOLDER = "{} is not a folder";
inline constexpr const char* DOCTOR_FOLDER_UNWRITABLE = "No file can be written in {}: {}";
inline constexpr const char* DOCTOR_LOG_FILE_UNWRITABLE = "The log file {} cannot be written: {}";
inline constexpr const char* DOCTOR_LOG_SINK_FAULT = "Records do not reach the log file {}: {}";
inline constexpr const char* DOCTOR_FOLDER_LOW_SPACE = "{} has only {} free";
inline constexpr const char* DOCTOR_FOLDER_FIX =
    "Make {} a folder the gateway's user may write (the settings files are staged there)";
inline constexpr const char* DOCTOR_LOG_FOLDER_FIX =
    "Make {} a folder the gateway's user may write, or name another with --logdirectory";
inline constexpr const char* DOCTOR_FOLDER_SPACE_FIX = "Free at least {} on the disk of {}";
inline constexpr const char* DOCTOR_MDNS_REACHABLE = "{} reachable over D-Bus";
inline constexpr const char* DOCTOR_MDNS_UNREACHABLE =
    "The mDNS daemon is not reachable ({}): no phone under automation is announced on the network";
inline constexpr const char* DOCTOR_MDNS_FIX =
    "Install and start avahi-daemon (apt install avahi-daemon; systemctl start avahi-daemon)";
inline constexpr const char* DOCTOR_LISTEN_LOOPBACK =
    "The REST API listens on {}, loopback: only this host's processes (and, within the Host and Origin "
    "rules, its browsers' pages) reach it";
inline constexpr const char* DOCTOR_LISTEN_EXPOSED =
    "The REST API listens on {}, not loopback: everyone who reaches that address drives every phone, "
    "without a login";
inline constexpr const char* DOCTOR_LISTEN_FIX =
    "Keep --ip_address 127.0.0.1 and reach the gateway through an SSH tunnel or an authenticating proxy "
    "(README, 'Security'), or bind it only to a network you trust";
inline constexpr const char* DOCTOR_BEACON_OFF = "off (--usage_beacon false)";
inline constexpr const char* DOCTOR_BEACON_ON =
    "on: sent to {} at each start (--usage_beacon false turns it off)";
inline constexpr const char* DOCTOR_BEACON_SENDING = "on: being sent to {}";
inline constexpr const char* DOCTOR_BEACON_SENT = "on: sent to {} at this start";
inline constexpr const char* DOCTOR_BEACON_FAILED = "on: sending it to {} at this start failed: {}";
inline constexpr const char* DOCTOR_BEACON_FIX =
    "Let this host reach the usage service, or turn the beacon off with --usage_beacon false";
inline constexpr const char* DOCTOR_UPGRADE_OFF = "off (--upgrade_check false)";
inline constexpr const char* DOCTOR_UPGRADE_ON =
    "on: asks {} at each start (--upgrade_check false turns it off)";
inline constexpr const char* DOCTOR_UPGRADE_NO_ANSWER = "on: {} gave no answer at this start";
inline constexpr const char* DOCTOR_UPGRADE_FIX =
    "Let this host reach the download server, or turn the check off with --upgrade_check false";
inline constexpr const char* DOCTOR_UPGRADE_NEWER = "on: {} names a newer build";
inline constexpr const char* DOCTOR_UPGRADE_CURRENT = "on: {} names this build; it is the newest";

}  // namespace telvane::gateway
