// The net module's constants.
#pragma once

#include <cstddef>

namespace telvane::net {

inline constexpr int PORT_MAX = 65535;
// The most a port relay reads at once when it copies; it writes each read out before it reads again.
inline constexpr std::size_t RELAY_READ_SIZE = 2048;
// The most a port relay moves from a socket into its pipe at once (a pipe's default capacity, 16
// pages); it empties the pipe into the other socket before it moves more.
inline constexpr std::size_t RELAY_SPLICE_SIZE = 64 * 1024;
// The most connections one port relay holds open at once from one peer address (at all its
// listening addresses together); a connection beyond that is closed as it arrives, before it is
// passed on. (Every relayed connection arrives at its loopback server from a loopback address.)
inline constexpr std::size_t RELAY_MAX_CONNECTIONS_PER_PEER = 8;
// The most threads that move the port relays' data (fewer when the process may use fewer CPUs).
inline constexpr unsigned RELAY_THREADS = 4;

}  // namespace telvane::net
