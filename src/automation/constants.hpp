// The automation module's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <chrono>
#include <cstddef>

namespace telvane::automation {

inline constexpr int BOOT_WAIT_TIME = 120;
inline constexpr int MAXIMUM_WAIT_ACTIVITY = 60;
inline constexpr int WAIT_FOR_APK_REGISTER = 30;
inline constexpr int WAIT_FOR_AUTOMATION_SLEEP = 10;
inline constexpr int DEVICE_MONITOR_TIME = 5;
// A start that failed for want of descriptors is tried again once they are free: looked for every
// DESCRIPTOR_RECOVERY_WAIT seconds, at most DESCRIPTOR_RECOVERY_ATTEMPTS starts in a row, and
// only when DESCRIPTORS_TO_SPARE of them can be opened at once.
inline constexpr int DESCRIPTOR_RECOVERY_WAIT = 10;
inline constexpr int DESCRIPTOR_RECOVERY_ATTEMPTS = 3;
inline constexpr int DESCRIPTORS_TO_SPARE = 32;
inline constexpr int IME_MAX_ATTEMPTS = 60;
inline constexpr int MINIMUM_SDK_VERSION = 24;
// A remote command port found in use when its server is created is tried again this often, for
// this long (an outgoing connection may hold it as its local port for a moment).
inline constexpr std::chrono::milliseconds STOPPABLE_SERVER_BIND_RETRY{100};
inline constexpr std::chrono::milliseconds STOPPABLE_SERVER_BIND_LIMIT{2000};
// The longest part of adb's answer that a failure to set up a port again quotes, in bytes.
inline constexpr std::size_t PORT_FAILURE_CAUSE_LIMIT = 500;
// The name the status `error` is published with when a port cannot be set up again.
inline constexpr const char* SET_UP_PORTS_AGAIN_STEP = "set up ports again on a new adb server";
inline constexpr const char* ZENTRIE_VNC_SERVER_PACKAGE_NAME = "com.zentrie.vncserverforandroid";
inline constexpr const char* ZENTRIE_VNC_SERVER_APK_NAME = "app-debug.apk";
inline constexpr const char* ZENTRIE_VNC_SERVER_INPUT_SERVICE_NAME =
    "com.zentrie.vncserverforandroid/.InputService";
inline constexpr const char* ZENTRIE_VNC_SERVER_KEYBOARD_NAME =
    "com.zentrie.vncserverforandroid/.KeyboardService";
inline constexpr const char* ZENTRIE_VNC_SERVER_ACTIVITY =
    "com.zentrie.vncserverforandroid/com.zentrie.vncserverforandroid.MainActivity";
// The multicast DNS announcement of a device's VNC server: "<prefix><serial>.<type>" at host
// "<serial>.local.". Starting it waits at most the given time for the name to be probed.
inline constexpr const char* ZERO_CONF_SERVICE_TYPE = "_rfb._tcp.local.";
inline constexpr const char* ZERO_CONF_INSTANCE_PREFIX = "Telvane:";
inline constexpr const char* ZERO_CONF_HOST_DOMAIN = ".local.";
inline constexpr int ZERO_CONF_REGISTRATION_WAIT = 5;

}  // namespace telvane::automation
