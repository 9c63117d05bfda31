// The registry of attached devices and the one entry point through which the REST API reaches
// a device. Every operation answers at once with a result pair.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device.hpp"
#include "util/result_pair.hpp"

namespace telvane::net {
class PortRegistry;
}  // namespace telvane::net

namespace telvane::device {

// Owns the registered devices, at most one per serial, in the order they were added. Serials are
// compared exactly (case-sensitive, whole text).
//
// Every operation but shutdown_manager is called from REST request threads, several at once, and
// returns without waiting for device work: that work is scheduled on the loop, and each task holds
// its device until it ends, so a removed device lives on until its last task has finished.
// `_lock` guards the list only, and is held only for list operations: the check-then-append of an
// add and the find-then-erase of a remove each happen under one hold of it.
class DeviceManager {
  public:
    // Makes the Device of a serial that is added; it does not talk to the phone.
    using DeviceFactory = std::function<std::shared_ptr<Device>(const std::string& serial)>;

    // Every new Device gets `environment`: the process log, the loop its tasks run on, the adb,
    // where events go, how automation is made. Devices added and removed are published there too.
    DeviceManager(const std::filesystem::path& logging_dir, bool debug, net::PortRegistry& port_manager,
                  const DeviceEnvironment& environment);
    // Devices come from `make_device`; their tasks run on `loop`; additions and removals are
    // published to `events` when there is one.
    DeviceManager(DeviceFactory make_device, std::shared_ptr<spdlog::logger> logger,
                  boost::asio::any_io_executor loop, http::EventHub* events = nullptr);

    util::ResultPair get_devices() const;
    util::ResultPair get_device(const std::string& serial) const;
    util::ResultPair get_device_action(const std::string& serial, const std::string& action) const;
    util::ResultPair post_device_action(const std::string& serial, const std::string& action);
    util::ResultPair update_settings(const std::string& serial, const nlohmann::ordered_json& settings);

    // The registered device of the serial; nullptr when there is none.
    std::shared_ptr<Device> find_device(const std::string& serial) const { return _find(serial); }

    // The registered devices, in registration order.
    std::vector<std::shared_ptr<Device>> devices() const {
        std::lock_guard lock(_lock);
        return _devices;
    }

    // A new adb server lists the device again: schedules its automation's setting up again of
    // its forwards and reverses on the loop. Nothing for a serial that is not registered.
    void set_up_ports_again(const std::string& serial);

    // The automation status of every registered device, in registration order.
    std::vector<AutomationStatus> automation_statuses() const;

    // Stops automation on every registered device whose automation is not off, one after another
    // in registration order, each awaited before the next; the devices stay registered. Runs on
    // the loop.
    boost::asio::awaitable<void> shutdown_manager();

  private:
    using PostAction = std::string (DeviceManager::*)(const std::string& serial);
    using GetAction = nlohmann::ordered_json (DeviceManager::*)(const std::string& serial) const;
    using DeviceOperation = boost::asio::awaitable<void> (Device::*)();

    std::shared_ptr<Device> _find(const std::string& serial) const;
    std::shared_ptr<Device> _find_locked(const std::string& serial) const;  // callers hold `_lock`
    // Fire and forget on the loop; the task holds the device, and a failure that escapes it is
    // logged with details.
    void _schedule(const std::shared_ptr<Device>& device, DeviceOperation operation,
                   const char* action) const;
    std::string _schedule_action(const std::string& serial, const char* log_line, DeviceOperation operation,
                                 const char* action, const char* response);

    std::string _add_device(const std::string& serial);
    std::string _remove_device(const std::string& serial);
    std::string _reboot_device(const std::string& serial);
    std::string _shutdown_device(const std::string& serial);
    std::string _start(const std::string& serial);
    std::string _stop(const std::string& serial);
    std::string _reset(const std::string& serial);
    std::string _clear(const std::string& serial);
    nlohmann::ordered_json _get_editable_list(const std::string& serial) const;
    nlohmann::ordered_json _get_visible_list(const std::string& serial) const;
    nlohmann::ordered_json _get_consumer_log(const std::string& serial) const;

    // Builds each Device from the log directory, the debug flag and the port manager.
    const DeviceFactory _make_device;
    const std::shared_ptr<spdlog::logger> _logger;
    const boost::asio::any_io_executor _loop;
    http::EventHub* const _events;
    const std::map<std::string, PostAction> _post_actions;
    const std::map<std::string, GetAction> _get_actions;

    mutable std::mutex _lock;
    std::vector<std::shared_ptr<Device>> _devices;  // guarded by `_lock`
};

}  // namespace telvane::device
