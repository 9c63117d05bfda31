// One phone that adb reports as attached: everything that belongs to that phone alone, brought
// up in a fixed order when the phone is added, and the device-level actions on it.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adb/adb_interface.hpp"
#include "device/constants.hpp"
#include "device/consumer_logger.hpp"
#include "device/device_automation.hpp"
#include "device/device_settings.hpp"

namespace telvane::net {
class PortRegistry;
}  // namespace telvane::net

namespace telvane::http {
class EventHub;
}  // namespace telvane::http

namespace telvane::device {

// What a device takes from its surroundings besides its serial, its log directory and the debug
// flag: the gateway's process log, loop, adb program and storage folder, where changes are
// published, and how its automation is made.
struct DeviceEnvironment {
    std::shared_ptr<spdlog::logger> logger;  // the process log
    boost::asio::any_io_executor loop;       // where the device's work runs
    std::string adb_command;
    std::filesystem::path storage_folder = {};  // where settings saves write their host copy
    http::EventHub* events = nullptr;           // where changes are published; none: not published
    // Makes the device's automation once its log is open; none: start, stop and reset do nothing.
    AutomationFactory automation = {};
    std::chrono::milliseconds auto_start_delay = START_AUTO_DELAY;
};

// Always held by shared_ptr (make it with `create`): the device manager holds one, and every task
// scheduled for the device holds one until it ends, so a removed device lives until its last task
// has finished and is then released with everything it owns.
//
// The synchronous operations are called from REST request threads and touch only the settings
// and the consumer log, which guard themselves. The asynchronous operations run on the shared
// loop; several may be in progress at once, interleaved at their waits. The device logger is set
// once, on the loop, by `init`, and read only there.
class Device : public std::enable_shared_from_this<Device> {
  public:
    // Builds the owned objects without talking to the phone and hands the settings their save
    // operation (a save of this device's settings file through its own adb wrapper).
    static std::shared_ptr<Device> create(std::string serial, std::filesystem::path logging_dir, bool debug,
                                          net::PortRegistry& port_manager, DeviceEnvironment environment);

    // Closes the device log file, so that a later Device of the same serial is the only writer.
    virtual ~Device();

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& get_serial() const { return _device_settings->serial(); }
    SettingValue get_all_settings() const { return _device_settings->get_visible_list(); }
    SettingValue get_mod_settings() const { return _device_settings->get_editable_list(); }
    SettingValue update_settings(const SettingValue& update) {
        return _device_settings->update_settings(update);
    }
    std::vector<std::string> get_consumer_log() const { return _consumer_logger->get_list(); }
    void clear_consumer_log() { _consumer_logger->clear(); }

    // Reads the device facts and loads and rewrites the settings file, opens the device log,
    // reports the log directory and, when the settings ask for it, starts automation after
    // `auto_start_delay`. Ends when that start has ended.
    boost::asio::awaitable<void> init();

    // Automation start, stop and reset: handed to the device's automation unchanged; nothing at
    // all before the device has one. Virtual so that a test can watch them from a subclass.
    virtual boost::asio::awaitable<void> start();
    virtual boost::asio::awaitable<void> stop();
    virtual boost::asio::awaitable<void> reset();
    // A new adb server lists the phone again: handed to the device's automation; nothing before
    // the device has one.
    boost::asio::awaitable<void> set_up_ports_again();

    // Stop, then the adb command, then the success message, whatever the command gave.
    boost::asio::awaitable<void> reboot();
    boost::asio::awaitable<void> shutdown();

    // Stops automation; the device manager has already dropped the device.
    boost::asio::awaitable<void> remove_device();

    // The device log file: `Telvane-Device-<serial>.log` in the log directory, the serial made
    // safe for a file name.
    const std::filesystem::path& log_store_file() const { return _log_store_file; }

    // The device's own logger, once `init` has set it up; nullptr before. Loop only.
    std::shared_ptr<spdlog::logger> device_logger() const { return _device_logger; }

    DeviceSettings& settings() { return *_device_settings; }
    adb::AdbInterface& adb_interface() { return *_adb_interface; }

  protected:
    // Without a save operation for the settings; `create` adds it.
    Device(std::string serial, std::filesystem::path logging_dir, bool debug, net::PortRegistry& port_manager,
           DeviceEnvironment environment);

  private:
    static boost::asio::awaitable<bool> _save_settings(std::weak_ptr<Device> device);
    // The device's logger on its log file or, when that cannot be opened (reported on the process
    // log and in the consumer log), on the process log.
    void _setup_device_logger();
    // The message on the process log at INFO and, with the same text, in the consumer log.
    void _tell(const std::string& message);

    const std::shared_ptr<spdlog::logger> _logger;
    const std::chrono::milliseconds _auto_start_delay;
    const AutomationFactory _make_automation;
    net::PortRegistry& _port_manager;  // handed to the automation
    // Shared with the automation, which the device owns too.
    const std::shared_ptr<adb::AdbInterface> _adb_interface;
    const std::shared_ptr<ConsumerLogger> _consumer_logger;
    const std::shared_ptr<DeviceSettings> _device_settings;
    const std::filesystem::path _logging_dir;
    const bool _debug;
    const std::filesystem::path _log_store_file;
    std::shared_ptr<spdlog::logger> _device_logger;
    // Made by `init` once the device's logger is set up; set once, on the loop, and read only there.
    std::shared_ptr<DeviceAutomation> _automation;
};

}  // namespace telvane::device
