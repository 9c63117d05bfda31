// The net module's constants.
#pragma once

#include <cstddef>

namespace telvane::net {

inline constexpr int PORT_MAX = 65535;
// The most a port relay reads at once when it copies; it writes each read out before it reads again.
inline constexpr std::size_t RELAY_READ_SIZE = 2048;
// The most a port relay moves from a socket into its pipe at once, and the size it asks for its
// pipe (each direction of a relayed connection has one). Against a pipe's default 64 KiB it halves
// the splices and wake-ups per byte (bench/relay.sh: one connection 0.38x the direct connection's
// speed at 64 KiB, 0.45x at 256 KiB, 0.64x at 1 MiB); it stays at 256 KiB because an unprivileged
// user's pipes share a quota (fs.pipe-user-pages-soft, 64 MiB by default): past it, new pipes get
// 8 KiB and cannot grow. A pipe that cannot grow keeps its default size.
inline constexpr std::size_t RELAY_SPLICE_SIZE = std::size_t{256} * 1024;
// The most connections one port relay holds open at once from one peer address (at all its
// listening addresses together); a connection beyond that is closed as it arrives, before it is
// passed on. (Every relayed connection arrives at its loopback server from a loopback address.)
inline constexpr std::size_t RELAY_MAX_CONNECTIONS_PER_PEER = 8;
// The most threads that move the port relays' data (fewer when the process may use fewer CPUs).
inline constexpr unsigned RELAY_THREADS = 4;

}  // namespace telvane::net
