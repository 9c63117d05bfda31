// The automation service that opens one port of a device to the network: the adb forward (host
// to device) or adb reverse (device to host) of the port, and a relay of it at the host's network
// addresses.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "adb/adb_interface.hpp"
#include "device/automation_service.hpp"
#include "device/consumer_logger.hpp"
#include "net/port_forwarder.hpp"
#include "settings.hpp"

namespace telvane {

// Owned by the AutomationManager's list of the run's services; one object serves one automation
// run. It owns its relay and shares the device's adb wrapper and consumer log. The same port
// number is used on the host and on the device. Everything runs on the shared loop.
class AutomationPortForwarder : public AutomationService {
  public:
    // `should_forward`: adb forward when true (the VNC port), adb reverse when false (the remote
    // command port). `name` labels the port in messages ("VncPort", "RemotePort");
    // `shell_timeout` (seconds) is the time limit of each adb command. `addresses` and `loop` go
    // to the relay.
    AutomationPortForwarder(bool should_forward, std::string name, int port, std::int64_t shell_timeout,
                            std::string serial, std::shared_ptr<adb::AdbInterface> adb_interface,
                            std::shared_ptr<spdlog::logger> logger,
                            std::shared_ptr<ConsumerLogger> consumer_logger,
                            PortForwarder::AddressSource addresses = host_ipv4_addresses,
                            boost::asio::any_io_executor loop = shared_loop().get_executor());

    // Sets up the adb forward or reverse (its answer is not looked at), then starts the relay.
    // When the relay is already running, reports that at error level in the process log and the
    // consumer log. Errors of the adb runner itself (adb cannot be started) reach the caller.
    boost::asio::awaitable<void> start() override;

    // Removes the adb forward or reverse (its answer is not looked at) and stops the relay.
    // Works without `start`.
    boost::asio::awaitable<void> stop() override;

  private:
    const bool _should_forward;
    const std::string _name;
    const int _port;
    const std::int64_t _shell_timeout;
    const std::string _serial;
    PortForwarder _forwarder;
    const std::shared_ptr<adb::AdbInterface> _adb_interface;
    const std::shared_ptr<spdlog::logger> _logger;
    const std::shared_ptr<ConsumerLogger> _consumer_logger;
};

}  // namespace telvane
