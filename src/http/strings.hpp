// The HTTP server's texts: LOG_... texts are log formats whose {} are filled by the logger.
#pragma once

namespace telvane::http {

inline constexpr const char* LOG_CONNECTION_BOUNDS =
    "REST connections at their bounds ({} in all, {} per peer address): closed {} idle and refused {} new "
    "connections, the last from {} (reported at most every {} s)";

}  // namespace telvane::http
