// The gateway's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace telvane::gateway {

inline constexpr const char* API_TITLE = "Telvane";

// Each of the stop's two waits: the devices' stops, and adb kill-server.
inline constexpr std::chrono::seconds STOP_TIMEOUT{10};
// How long a takeover request waits for the earlier gateway: it answers only when its own stop
// has ended, which takes at most its two bounded waits.
inline constexpr std::chrono::seconds TAKEOVER_TIMEOUT{30};
// How long, after a takeover, the earlier gateway may take to let go of the port: its process
// ends the takeover connection a moment before its listening socket is gone.
inline constexpr std::chrono::seconds TAKEOVER_RELEASE_TIMEOUT{2};
inline constexpr int LOG_TIME_LIMIT = 30;
inline constexpr const char* ADB_VERSION = "1.0.41";

// The doctor: how long adb and aapt may run, the adb server's answer, aapt's memory, file and
// output bounds, the free space a folder needs, and how long a report is reused.
inline constexpr double DOCTOR_PROGRAM_TIMEOUT = 10;
inline constexpr std::chrono::seconds DOCTOR_ADB_SERVER_TIMEOUT{3};
inline constexpr std::uint64_t DOCTOR_AAPT_ADDRESS_SPACE = std::uint64_t{1} << 30;
inline constexpr std::uint64_t DOCTOR_AAPT_FILE_SIZE = std::uint64_t{16} << 20;
inline constexpr std::size_t DOCTOR_AAPT_OUTPUT_LIMIT = std::size_t{1} << 20;
inline constexpr std::uintmax_t DOCTOR_MIN_FREE_BYTES = std::uintmax_t{100} << 20;
inline constexpr std::chrono::seconds DOCTOR_REPORT_MAX_AGE{2};
// How long the start's checks wait for the adb server's restart and for the beacon's outcome.
inline constexpr std::chrono::seconds DOCTOR_START_WAIT{20};
// How often those waits look whether the gateway is stopping.
inline constexpr std::chrono::milliseconds DOCTOR_STOP_LOOK{50};

// The gateway's own key in the port registry.
inline constexpr const char* TELVANE_GATEWAY = "TELVANE_GATEWAY";

// Where the usage beacon and the version file live. The environment variables
// TELVANE_USAGE_URL, TELVANE_VERSION_URL and TELVANE_CA_BUNDLE override them and the
// trusted-root bundle (deployments and tests point them elsewhere).
inline constexpr const char* DEFAULT_USAGE_URL = "http://usage.telvane.dev/usage";
inline constexpr const char* DEFAULT_VERSION_URL =
    "https://downloads.telvane.dev/downloads/Lumvik/Telvane.txt";

}  // namespace telvane::gateway
