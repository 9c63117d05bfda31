// The REST module's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <chrono>

namespace telvane::rest {

// How long the beacon's POST and the version file's download may take.
inline constexpr std::chrono::seconds BEACON_TIMEOUT{5};

// The device action that reads a phone's health: GET /devices/{serial}/health.
inline constexpr const char* HEALTH_ACTION = "health";

}  // namespace telvane::rest
