// The gateway's one registry of the host TCP ports it has handed out: its own REST port (under
// TELVANE_GATEWAY) and each automated device's VNC and remote command ports (under the serial).
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/constants.hpp"

namespace telvane::net {

// Owned by the gateway for the life of the process; the device manager, the devices and their
// automation managers hold references to the same instance.
//
// Invariants: a port occurs at most once across all keys; a key, once created by its first
// store, is never deleted (it may be left with an empty list); each key's list keeps store order.
//
// The asynchronous operations run on the shared event loop and hold `_lock` for their whole run.
// None of them suspends: the availability probe is a blocking connect of at most one second on
// the calling thread, so registry operations never interleave.
class PortRegistry {
  public:
    // `ip_address` is the dotted IPv4 address at which availability is probed. Any other text is
    // accepted here but makes every probe throw std::invalid_argument.
    PortRegistry(std::string ip_address, std::shared_ptr<spdlog::logger> logger);
    ~PortRegistry();
    PortRegistry(const PortRegistry&) = delete;
    PortRegistry& operator=(const PortRegistry&) = delete;

    // Stores and returns the first available port from `port` up to PORT_MAX under `serial`;
    // no value (and an error logged, nothing stored) when none is available.
    //
    // With `hold`, the port found is also kept bound (with address reuse, never listening) until
    // it is removed, for a server of the gateway that binds it later: a port on which nothing
    // listens may otherwise become the local port of an outgoing connection of the host in the
    // meantime (the default ports lie in the kernel's range for those), and the server could not
    // bind it for as long as that connection lasts. The kernel gives outgoing connections no
    // port that is bound this way, while a server that binds with address reuse (as the gateway's
    // do) can bind and listen on it.
    boost::asio::awaitable<std::optional<int>> auto_assign_and_store_port(std::string serial, int port,
                                                                          bool hold = false);

    // Appends `port` under `serial` unless some key holds it (then false, nothing changes).
    // Does not probe: a port with a listener can be stored.
    boost::asio::awaitable<bool> store_port(std::string serial, int port);

    // True when some key holds `port` and `serial` is a known key; the port is then taken out of
    // `serial`'s list if it is there (a port held by another key stays), and its hold released
    // once no key has it. False otherwise.
    boost::asio::awaitable<bool> remove_port(std::string serial, int port);

    // True when no key holds `port` and nothing accepts a connection at the address and port.
    boost::asio::awaitable<bool> check_port_available(int port);

    // The same test on the caller's thread without the lock: for the gateway's start only, before
    // any task touches the registry. Throws std::invalid_argument for an address that is not IPv4
    // and std::out_of_range for a port outside 0..65535.
    bool sync_check_port_available(int port);

    // A copy of the registry, for tests and diagnostics.
    std::map<std::string, std::vector<int>> used_ports() const;

  private:
    // Callers hold `_lock`, or are the only user of the registry.
    bool _is_held(int port) const;
    bool _is_available(int port) const;

    std::shared_ptr<spdlog::logger> _logger;
    std::string _ip_address;
    std::map<std::string, std::vector<int>> _used_ports;
    // The bound sockets of the held ports, by port.
    std::map<int, int> _holds;
    mutable std::mutex _lock;
};

}  // namespace telvane::net
