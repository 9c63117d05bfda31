#include "device/device_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "device/setting_value.hpp"
#include "device/strings.hpp"
#include "http/event_hub.hpp"
#include "util/constants.hpp"
#include "util/log_details.hpp"

namespace telvane::device {

namespace asio = boost::asio;

namespace {

// The task of one scheduled device operation. Its parameters live in the coroutine's frame, so
// the device stays alive until the operation has ended.
asio::awaitable<void> run_device_operation(std::shared_ptr<Device> device,
                                           asio::awaitable<void> (Device::*operation)()) {
    co_await ((*device).*operation)();
}

}  // namespace

DeviceManager::DeviceManager(const std::filesystem::path& logging_dir, bool debug,
                             net::PortRegistry& port_manager, const DeviceEnvironment& environment)
    : DeviceManager(
          [logging_dir, debug, &port_manager, environment](const std::string& serial) {
              return Device::create(serial, logging_dir, debug, port_manager, environment);
          },
          environment.logger, environment.loop, environment.events) {}

DeviceManager::DeviceManager(DeviceFactory make_device, std::shared_ptr<spdlog::logger> logger,
                             asio::any_io_executor loop, http::EventHub* events)
    : _make_device(std::move(make_device)),
      _logger(std::move(logger)),
      _loop(std::move(loop)),
      _events(events),
      _post_actions{
          {"add", &DeviceManager::_add_device},       {"remove", &DeviceManager::_remove_device},
          {"reboot", &DeviceManager::_reboot_device}, {"shutdown", &DeviceManager::_shutdown_device},
          {"start", &DeviceManager::_start},          {"stop", &DeviceManager::_stop},
          {"reset", &DeviceManager::_reset},          {"clear", &DeviceManager::_clear},
      },
      _get_actions{
          {"editable", &DeviceManager::_get_editable_list},
          {"visible", &DeviceManager::_get_visible_list},
          {"log", &DeviceManager::_get_consumer_log},
      } {}

std::shared_ptr<Device> DeviceManager::_find_locked(const std::string& serial) const {
    const auto found =
        std::find_if(_devices.begin(), _devices.end(),
                     [&](const std::shared_ptr<Device>& device) { return device->get_serial() == serial; });
    return found == _devices.end() ? nullptr : *found;
}

std::shared_ptr<Device> DeviceManager::_find(const std::string& serial) const {
    std::lock_guard lock(_lock);
    return _find_locked(serial);
}

void DeviceManager::_schedule(const std::shared_ptr<Device>& device, DeviceOperation operation,
                              const char* action) const {
    asio::co_spawn(
        _loop, run_device_operation(device, operation),
        [logger = _logger, serial = device->get_serial(), action](const std::exception_ptr& error) {
            if (error)
                util::log_with_details(*logger, fmt::format(LOG_DEVICE_TASK_ERROR, action, serial), error);
        });
}

// Dispatch

util::ResultPair DeviceManager::post_device_action(const std::string& serial, const std::string& action) {
    _logger->info(LOG_ATTEMPTING_DEVICE_ACTION, serial, action);
    const std::string word = ascii_lower(action);
    if (!_find(serial) && word != "add")
        return {fmt::format(DEVICE_NOT_FOUND_ERROR, serial), util::NOT_FOUND_CODE};
    const auto handler = _post_actions.find(word);
    if (handler == _post_actions.end())
        return {fmt::format(ACTION_NOT_FOUND_ERROR, action), util::SUCCESS_CODE};
    return {(this->*handler->second)(serial), util::SUCCESS_CODE};
}

util::ResultPair DeviceManager::get_device_action(const std::string& serial,
                                                  const std::string& action) const {
    _logger->info(LOG_ATTEMPTING_GET_DEVICE_ACTION, serial, action);
    if (!_find(serial)) return {fmt::format(DEVICE_NOT_FOUND_ERROR, serial), util::NOT_FOUND_CODE};
    const auto handler = _get_actions.find(ascii_lower(action));
    if (handler == _get_actions.end()) return {fmt::format(ACTION_NOT_FOUND_ERROR, action), util::FAIL_CODE};
    return {(this->*handler->second)(serial), util::SUCCESS_CODE};
}

util::ResultPair DeviceManager::get_device(const std::string& serial) const {
    _logger->info(LOG_ATTEMPTING_GET_DEVICE, serial);
    if (const auto device = _find(serial)) return {device->get_all_settings(), util::SUCCESS_CODE};
    return {nlohmann::ordered_json::object(), util::NOT_FOUND_CODE};
}

void DeviceManager::set_up_ports_again(const std::string& serial) {
    if (const auto device = _find(serial))
        _schedule(device, &Device::set_up_ports_again, "set up ports again");
}

std::vector<AutomationStatus> DeviceManager::automation_statuses() const {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(_lock);
        devices = _devices;
    }
    std::vector<AutomationStatus> statuses;
    statuses.reserve(devices.size());
    for (const auto& device : devices)
        statuses.push_back(device->settings().automation_status());
    return statuses;
}

util::ResultPair DeviceManager::get_devices() const {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(_lock);
        devices = _devices;
    }
    nlohmann::ordered_json maps = nlohmann::ordered_json::array();
    for (const auto& device : devices)
        maps.push_back(device->get_all_settings());
    return {std::move(maps), util::SUCCESS_CODE};
}

util::ResultPair DeviceManager::update_settings(const std::string& serial,
                                                const nlohmann::ordered_json& settings) {
    if (const auto device = _find(serial)) return {device->update_settings(settings), util::SUCCESS_CODE};
    return {nlohmann::ordered_json::object(), util::NOT_FOUND_CODE};
}

asio::awaitable<void> DeviceManager::shutdown_manager() {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(_lock);
        devices = _devices;
    }
    for (const auto& device : devices) {
        // A device whose automation is off has nothing to stop: its stop would only fail and
        // report so.
        if (device->settings().automation_status() == AutomationStatus::off) continue;
        // One device's failure must not leave the devices after it running.
        try {
            co_await device->stop();
        } catch (...) {
            util::log_with_details(*_logger,
                                   fmt::format(LOG_DEVICE_TASK_ERROR, "stop", device->get_serial()));
        }
    }
}

// POST actions

std::string DeviceManager::_add_device(const std::string& serial) {
    _logger->info(LOG_ATTEMPTING_ADD_DEVICE, serial);
    if (_find(serial)) return fmt::format(RESPONSE_ACTION_FAILED, serial);
    // Built outside the lock; only the check and the append need it.
    auto device = _make_device(serial);
    {
        std::lock_guard lock(_lock);
        if (_find_locked(serial)) return fmt::format(RESPONSE_ACTION_FAILED, serial);
        _schedule(device, &Device::init, "add");
        _devices.push_back(device);
        // Under the lock: an add and a remove of the same serial publish in the order they happen.
        if (_events)
            _events->publish(http::EVENT_DEVICE_ADDED,
                             {{"serial", serial}, {"settings", device->get_all_settings()}});
    }
    return fmt::format(RESPONSE_ACTION_TAKEN, serial);
}

std::string DeviceManager::_remove_device(const std::string& serial) {
    _logger->info(LOG_ATTEMPTING_REMOVE_DEVICE, serial);
    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(_lock);
        const auto found =
            std::find_if(_devices.begin(), _devices.end(),
                         [&](const std::shared_ptr<Device>& each) { return each->get_serial() == serial; });
        if (found == _devices.end()) return fmt::format(RESPONSE_ACTION_FAILED, serial);
        device = *found;
        _devices.erase(found);
        if (_events) _events->publish(http::EVENT_DEVICE_REMOVED, {{"serial", serial}});
    }
    _schedule(device, &Device::remove_device, "remove");
    return fmt::format(RESPONSE_DEVICE_REMOVED, serial);
}

std::string DeviceManager::_schedule_action(const std::string& serial, const char* log_line,
                                            DeviceOperation operation, const char* action,
                                            const char* response) {
    _logger->info(fmt::runtime(log_line), serial);
    auto device = _find(serial);
    if (!device) return fmt::format(RESPONSE_ACTION_FAILED, serial);
    _schedule(device, operation, action);
    return fmt::format(fmt::runtime(response), serial);
}

std::string DeviceManager::_reboot_device(const std::string& serial) {
    return _schedule_action(serial, LOG_ATTEMPTING_REBOOT_DEVICE, &Device::reboot, "reboot",
                            RESPONSE_REBOOT_ATTEMPTED);
}

std::string DeviceManager::_shutdown_device(const std::string& serial) {
    return _schedule_action(serial, LOG_ATTEMPTING_SHUT_DOWN_DEVICE, &Device::shutdown, "shutdown",
                            RESPONSE_SHUTDOWN_ATTEMPTED);
}

std::string DeviceManager::_start(const std::string& serial) {
    return _schedule_action(serial, LOG_ATTEMPTING_START_DEVICE, &Device::start, "start",
                            RESPONSE_START_ATTEMPTED);
}

std::string DeviceManager::_stop(const std::string& serial) {
    return _schedule_action(serial, LOG_ATTEMPTING_STOP_DEVICE, &Device::stop, "stop",
                            RESPONSE_STOP_ATTEMPTED);
}

std::string DeviceManager::_reset(const std::string& serial) {
    return _schedule_action(serial, LOG_ATTEMPTING_RESET_DEVICE, &Device::reset, "reset",
                            RESPONSE_RESET_ATTEMPTED);
}

std::string DeviceManager::_clear(const std::string& serial) {
    _logger->info(LOG_ATTEMPTING_CLEAR_LOG, serial);
    const auto device = _find(serial);
    if (!device) return fmt::format(RESPONSE_ACTION_FAILED, serial);
    device->clear_consumer_log();
    return fmt::format(RESPONSE_LOG_CLEARED, serial);
}

// GET actions

nlohmann::ordered_json DeviceManager::_get_editable_list(const std::string& serial) const {
    _logger->info(LOG_ATTEMPTING_GET_EDITABLE, serial);
    const auto device = _find(serial);
    if (!device) return fmt::format(RESPONSE_ACTION_FAILED, serial);
    return device->get_mod_settings();
}

nlohmann::ordered_json DeviceManager::_get_visible_list(const std::string& serial) const {
    _logger->info(LOG_ATTEMPTING_GET_VISIBLE, serial);
    const auto device = _find(serial);
    if (!device) return fmt::format(RESPONSE_ACTION_FAILED, serial);
    return device->get_all_settings();
}

nlohmann::ordered_json DeviceManager::_get_consumer_log(const std::string& serial) const {
    _logger->info(LOG_ATTEMPTING_GET_LOG, serial);
    const auto device = _find(serial);
    if (!device) return fmt::format(RESPONSE_ACTION_FAILED, serial);
    return device->get_consumer_log();
}

}  // namespace telvane::device
