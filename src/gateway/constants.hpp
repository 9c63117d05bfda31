// The gateway's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <chrono>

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

// The gateway's own key in the port registry.
inline constexpr const char* TELVANE_GATEWAY = "TELVANE_GATEWAY";

// Where the usage beacon and the version file live. The environment variables
// TELVANE_USAGE_URL, TELVANE_VERSION_URL and TELVANE_CA_BUNDLE override them and the
// trusted-root bundle (deployments and tests point them elsewhere).
inline constexpr const char* DEFAULT_USAGE_URL = "http://usage.telvane.dev/usage";
inline constexpr const char* DEFAULT_VERSION_URL =
    "https://downloads.telvane.dev/downloads/Lumvik/Telvane.txt";

}  // namespace telvane::gateway
