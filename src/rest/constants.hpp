// The REST module's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <chrono>

namespace telvane::rest {

// How long the beacon's POST and the version file's download may take.
inline constexpr std::chrono::seconds BEACON_TIMEOUT{5};

}  // namespace telvane::rest
