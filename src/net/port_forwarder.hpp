// A TCP relay that opens a loopback port to the network: it listens at the host's IPv4 addresses
// on a port and passes every connection on to the same port at "localhost".
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "net/constants.hpp"
#include "net/relay_threads.hpp"

namespace telvane::net {

namespace detail {
struct RelayState;
struct RelayBook;
}  // namespace detail

using Ipv4Addresses = std::vector<boost::asio::ip::address_v4>;

// How a relay moves a connection's bytes. `splice`: from socket to a pipe and from the pipe to the
// other socket, in the kernel (splice(2)), never through the relay's memory; where the kernel
// refuses to splice a socket, that relay copies instead. `copy`: read into the relay's buffer and
// written out again (what tests of the fallback ask for).
enum class RelayPath { splice, copy };

// The IPv4 addresses of the host's interfaces that are up, loopback addresses left out, in the
// order the system lists them, each once.
Ipv4Addresses host_ipv4_addresses();

// Listens at each address that `addresses` answers when the relay starts, not at the wildcard
// address: on Linux a wildcard listener cannot share its port with the loopback listener it
// relays to (adb's forward, the remote command server). A listener that cannot open is logged at
// error level with its address and port; the others work on.
//
// The relay connects to "localhost" at the port for each accepted connection and then runs two
// relay tasks, one per direction. A relay moves at most one pipe's worth (RELAY_SPLICE_SIZE) from
// its source into a pipe of its own and empties the pipe into its destination before it takes
// more; copying instead, it reads at most RELAY_READ_SIZE bytes at a time and writes them all out
// before it reads again. Either way it holds no more than one pipe or one read beside the
// sockets' own buffers, and a slow reader slows its writer. When it ends (end of stream, error,
// stop) it shuts down, both ways, the connection it writes to, having written out what it took
// from its source; so either end closing ends both connections: there is no half-close. A pair's
// sockets are closed once both of its relays have ended.
// A connection whose peer is one of the relay's own connections to "localhost" is closed at once,
// so a relay never relays itself (as it would if "localhost" reached one of its own listeners).
// A peer address holds at most RELAY_MAX_CONNECTIONS_PER_PEER connections at once (at all the
// listeners together): one more is closed before it is passed on, and logged at warning level once
// until one of that peer's connections ends. The servers behind the relay see every relayed
// connection come from a loopback address, so they cannot tell peers apart; this bound does.
//
// Owned by its AutomationPortForwarder. The listeners and the forwarder's state live on `loop` (the
// shared loop), where the bodies of forward_port, stop_forward and task_count hand themselves. Each
// accepted connection runs on two strands of its own of the RelayThreads (its connection to
// "localhost" and the relay from the client on one, the relay back on the other), so that many
// connections, and the two directions of one, use several CPUs; those tasks never touch the loop,
// and may end after it. The tasks share the forwarder's state (the connections only the
// part that is not the loop's), so they may outlive the object; its destruction stops them.
class PortForwarder {
  public:
    // Answers the addresses to listen at; called at each forward_port. Tests put their own in.
    using AddressSource = std::function<Ipv4Addresses()>;

    // The listeners live on `loop`; the relayed connections on strands of `relay_threads`, which
    // outlives the forwarder and its tasks.
    PortForwarder(std::shared_ptr<spdlog::logger> logger, RelayThreads& relay_threads,
                  boost::asio::any_io_executor loop, AddressSource addresses = host_ipv4_addresses,
                  RelayPath path = RelayPath::splice);
    ~PortForwarder();
    PortForwarder(const PortForwarder&) = delete;
    PortForwarder& operator=(const PortForwarder&) = delete;

    // False, doing nothing, when the forwarder holds tasks (a listener, running or failed, stays
    // recorded until stop_forward). Otherwise opens the listeners at `remote_port` before it
    // answers, records the listener task, and answers true, whether or not any listener opened.
    boost::asio::awaitable<bool> forward_port(int remote_port);

    // False when the forwarder holds no tasks. Otherwise closes the listeners at once (the port
    // can be listened at again right away), cancels every task, forgets them and answers true;
    // each relay then shuts down the connection it writes to, on its strand, soon after the answer.
    // A connection being set up is closed and starts no relay.
    boost::asio::awaitable<bool> stop_forward();

    // Tasks recorded: the listener's, and those of connections that have not ended. For tests.
    boost::asio::awaitable<std::size_t> task_count() const;

  private:
    std::shared_ptr<detail::RelayState> _state;
};

}  // namespace telvane::net
