// The automation service that opens one port of a device to the network: the adb forward (host
// to device) or adb reverse (device to host) of the port, and a relay of it at the host's network
// addresses.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "adb/adb_interface.hpp"
#include "automation/constants.hpp"
#include "device/automation_service.hpp"
#include "device/consumer_logger.hpp"
#include "net/port_forwarder.hpp"

namespace telvane::automation {

// Owned by the AutomationManager's list of the run's services; one object serves one automation
// run. It owns its relay and shares the device's adb wrapper and consumer log. The same port
// number is used on the host and on the device. Everything runs on the shared loop.
class AutomationPortForwarder : public device::AutomationService {
  public:
    // `should_forward`: adb forward when true (the VNC port), adb reverse when false (the remote
    // command port). `name` labels the port in messages ("VncPort", "RemotePort");
    // `shell_timeout` (seconds) is the time limit of each adb command. `relay_threads`, `loop`
    // and `addresses` go to the relay.
    AutomationPortForwarder(bool should_forward, std::string name, int port, std::int64_t shell_timeout,
                            std::string serial, std::shared_ptr<adb::AdbInterface> adb_interface,
                            std::shared_ptr<spdlog::logger> logger,
                            std::shared_ptr<device::ConsumerLogger> consumer_logger,
                            net::RelayThreads& relay_threads, boost::asio::any_io_executor loop,
                            net::PortForwarder::AddressSource addresses = net::host_ipv4_addresses);

    // Sets up the adb forward or reverse (its answer is not looked at), then starts the relay.
    // When the relay is already running, reports that at error level in the process log and the
    // consumer log. Errors of the adb runner itself (adb cannot be started) reach the caller.
    boost::asio::awaitable<void> start() override;

    // Removes the adb forward or reverse (its answer is not looked at) and stops the relay.
    // Works without `start`.
    boost::asio::awaitable<void> stop() override;

    // Sets up the adb forward or reverse again, on a new adb server, when `start` has begun and
    // `stop` has not; the relay keeps running. Logs the outcome in the process log and the
    // consumer log; answers the failure's message, or none. A `stop` that comes meanwhile wins:
    // what was set up again is removed again.
    boost::asio::awaitable<std::optional<std::string>> set_up_again() override;

  private:
    enum class State { created, started, stopped };
    boost::asio::awaitable<adb::PortOpening> _open();
    boost::asio::awaitable<void> _close();

    const bool _should_forward;
    const std::string _name;
    const int _port;
    const std::int64_t _shell_timeout;
    const std::string _serial;
    net::PortForwarder _forwarder;
    const std::shared_ptr<adb::AdbInterface> _adb_interface;
    const std::shared_ptr<spdlog::logger> _logger;
    const std::shared_ptr<device::ConsumerLogger> _consumer_logger;
    State _state = State::created;
};

}  // namespace telvane::automation
