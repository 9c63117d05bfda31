// The REST module's constants. Times are in seconds unless the name says otherwise.
#pragma once

namespace telvane::rest {

inline constexpr double BEACON_TIMEOUT = 5.0;

}  // namespace telvane::rest
