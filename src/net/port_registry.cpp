#include "net/port_registry.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "net/constants.hpp"
#include "net/strings.hpp"

namespace telvane::net {

namespace {

constexpr std::chrono::milliseconds PROBE_TIMEOUT{1000};

// Closes the probe socket on every way out of the probe.
class SocketCloser {
  public:
    explicit SocketCloser(int fd) : _fd(fd) {}
    ~SocketCloser() { ::close(_fd); }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

  private:
    int _fd;
};

sockaddr_in probe_target(const std::string& ip_address, int port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    if (::inet_pton(AF_INET, ip_address.c_str(), &target.sin_addr) != 1) {
        throw std::invalid_argument("Not an IPv4 address: " + ip_address);
    }
    if (port < 0 || port > PORT_MAX) {
        throw std::out_of_range("Port must be 0-65535: " + std::to_string(port));
    }
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    return target;
}

// What a connection attempt to the target found within PROBE_TIMEOUT.
enum class Probe { listening, refused, unanswered };

// A TCP connection to the target: `listening` when it is established (it is closed at once without
// sending anything), `unanswered` when the time ran out, `refused` for every failure connect
// reports (refused, unreachable, ...). Only `listening` means something listens there.
Probe probe(const sockaddr_in& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open a probe socket");
    SocketCloser closer(fd);

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
        return Probe::listening;
    if (errno != EINPROGRESS && errno != EINTR) return Probe::refused;

    const auto deadline = std::chrono::steady_clock::now() + PROBE_TIMEOUT;
    pollfd waiting{fd, POLLOUT, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        int ready =
            ::poll(&waiting, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0) break;
        if (ready == 0) return Probe::unanswered;
        if (errno != EINTR) return Probe::refused;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Probe::refused;
    return error == 0 ? Probe::listening : Probe::refused;
}

// A socket bound to the target with address reuse, as the gateway's servers bind, and not
// listening; -1 with errno set when it cannot be bound. Outgoing connections are never given a
// port bound this way.
int bind_reusable(const sockaddr_in& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// False when a listening socket could not be bound to the target now because the port is taken
// there. A port on which nothing listens can still be taken: an outgoing connection of this host
// (adb's client sockets above all) may hold it as its local port, since the default ports lie in
// the kernel's range for those, and a server started on it would fail to bind. Other failures
// (an address that is not this host's, say) give no verdict.
bool taken_for_binding(const sockaddr_in& target) {
    const int fd = bind_reusable(target);
    if (fd < 0) return errno == EADDRINUSE;
    ::close(fd);
    return false;
}

}  // namespace

PortRegistry::~PortRegistry() {
    for (const auto& [port, fd] : _holds)
        ::close(fd);
}

PortRegistry::PortRegistry(std::string ip_address, std::shared_ptr<spdlog::logger> logger)
    : _logger(std::move(logger)), _ip_address(std::move(ip_address)) {}

boost::asio::awaitable<std::optional<int>> PortRegistry::auto_assign_and_store_port(std::string serial,
                                                                                    int port, bool hold) {
    // The scan and the store happen under one hold of the lock, so nobody takes the found port
    // in between.
    std::lock_guard lock(_lock);
    int candidate = port;
    while (!_is_available(candidate)) {
        ++candidate;
        if (candidate > PORT_MAX) {
            _logger->error(LOG_START_GATEWAY_PORT_CONFLICT_ERROR, _ip_address, candidate, candidate,
                           PORT_MAX);
            co_return std::nullopt;
        }
    }
    _used_ports[serial].push_back(candidate);
    // On the loopback address, where the gateway's servers bind it (port 0 names no port).
    if (hold && candidate != 0) {
        if (const int fd = bind_reusable(probe_target("127.0.0.1", candidate)); fd >= 0)
            _holds.emplace(candidate, fd);
    }
    co_return candidate;
}

boost::asio::awaitable<bool> PortRegistry::store_port(std::string serial, int port) {
    std::lock_guard lock(_lock);
    if (_is_held(port)) co_return false;
    _used_ports[serial].push_back(port);
    co_return true;
}

boost::asio::awaitable<bool> PortRegistry::remove_port(std::string serial, int port) {
    std::lock_guard lock(_lock);
    auto key = _used_ports.find(serial);
    if (!_is_held(port) || key == _used_ports.end()) co_return false;
    auto& ports = key->second;
    if (auto found = std::find(ports.begin(), ports.end(), port); found != ports.end()) ports.erase(found);
    if (auto held = _holds.find(port); held != _holds.end() && !_is_held(port)) {
        ::close(held->second);
        _holds.erase(held);
    }
    co_return true;
}

boost::asio::awaitable<bool> PortRegistry::check_port_available(int port) {
    std::lock_guard lock(_lock);
    co_return _is_available(port);
}

bool PortRegistry::sync_check_port_available(int port) {
    return _is_available(port);
}

std::map<std::string, std::vector<int>> PortRegistry::used_ports() const {
    std::lock_guard lock(_lock);
    return _used_ports;
}

bool PortRegistry::_is_held(int port) const {
    return std::any_of(_used_ports.begin(), _used_ports.end(), [port](const auto& entry) {
        return std::find(entry.second.begin(), entry.second.end(), port) != entry.second.end();
    });
}

bool PortRegistry::_is_available(int port) const {
    if (_is_held(port)) return false;
    const sockaddr_in target = probe_target(_ip_address, port);
    switch (probe(target)) {
        case Probe::listening:
            return false;
        case Probe::unanswered:
            return true;
        case Probe::refused:
            return !taken_for_binding(target);
    }
    return false;
}

}  // namespace telvane::net
