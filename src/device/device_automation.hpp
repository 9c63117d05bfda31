// What runs automation for a device, as the device sees it: start, stop and reset. The automation
// module provides it; a device makes its own once its logger is set up, through the factory that
// its environment gives it.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "device/consumer_logger.hpp"
#include "device/device_settings.hpp"

namespace telvane::adb {
class AdbInterface;
}  // namespace telvane::adb

namespace telvane::net {
class PortRegistry;
}  // namespace telvane::net

namespace telvane::device {

// Owned by its Device, always held by shared_ptr. The three run on the shared loop; each ends
// when its sequence has ended, with the result in the settings' automation status.
class DeviceAutomation {
  public:
    virtual ~DeviceAutomation() = default;

    virtual boost::asio::awaitable<bool> start() = 0;
    virtual boost::asio::awaitable<bool> stop() = 0;
    virtual boost::asio::awaitable<bool> reset() = 0;

    // A new adb server lists the device again: sets up again what automation had the old server
    // hold (its forwards and reverses). Nothing by default.
    virtual boost::asio::awaitable<void> set_up_ports_again() { co_return; }
};

// The parts of a device that its automation works with. The shared ones are shared with the
// device; the port registry outlives both.
struct DeviceParts {
    std::shared_ptr<ConsumerLogger> consumer_logger;
    std::shared_ptr<DeviceSettings> settings;
    std::shared_ptr<adb::AdbInterface> adb_interface;
    net::PortRegistry& port_manager;
    std::shared_ptr<spdlog::logger> device_logger;  // its log file, or the process log without one
};

// Makes a device's automation; called once per device, on the loop.
using AutomationFactory = std::function<std::shared_ptr<DeviceAutomation>(const DeviceParts& parts)>;

}  // namespace telvane::device
