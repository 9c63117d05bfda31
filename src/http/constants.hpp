// The HTTP server's constants.
#pragma once

#include <cstddef>

namespace telvane::http {

// The REST server's connection bounds, from the process's descriptor limit: at most a quarter of
// the descriptors go to REST connections, so that adb sockets, relays, remote command servers
// and log files always have the rest; never more than the cap, never fewer than the floor.
inline constexpr std::size_t CONNECTIONS_SHARE_OF_DESCRIPTORS = 4;  // total = limit / 4
inline constexpr std::size_t MAX_CONNECTIONS_CAP = 4096;
inline constexpr std::size_t MIN_CONNECTIONS = 16;
// One peer address holds at most this many, and at most half of the total: a flood from one
// address leaves the other half to everyone else.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 256;

// How often, at most, the server logs that it closed or refused connections at its bounds.
inline constexpr int CONNECTION_BOUND_REPORT_SECONDS = 60;

}  // namespace telvane::http
