#include "device/device.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "device/strings.hpp"
#include "util/file_names.hpp"
#include "util/log_details.hpp"
#include "util/log_format.hpp"
#include "util/rotating_file_sink.hpp"

namespace telvane::device {

namespace asio = boost::asio;

namespace {

// A logger with one sink that also hands each record it writes on to a parent logger, the way a
// child logger passes its records up to the process log. Never registered by name anywhere: two
// Devices of one serial may briefly live side by side, each with a logger of its own.
class PropagatingLogger final : public spdlog::logger {
  public:
    // Without a sink (null), the records go to the parent only.
    PropagatingLogger(std::string name, spdlog::sink_ptr sink, std::shared_ptr<spdlog::logger> parent)
        : spdlog::logger(std::move(name)), _parent(std::move(parent)) {
        if (sink) sinks().push_back(std::move(sink));
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::logger::sink_it_(msg);
        _parent->log(msg.time, msg.source, msg.level, msg.payload);
    }

  private:
    const std::shared_ptr<spdlog::logger> _parent;
};

}  // namespace

std::shared_ptr<Device> Device::create(std::string serial, std::filesystem::path logging_dir, bool debug,
                                       net::PortRegistry& port_manager, DeviceEnvironment environment) {
    std::shared_ptr<Device> device(
        new Device(std::move(serial), std::move(logging_dir), debug, port_manager, std::move(environment)));
    // A weak reference: the settings belong to the device and must not keep it alive. A save
    // that has begun holds the device until it ends.
    device->_device_settings->set_save_operation(
        [weak = std::weak_ptr<Device>(device)] { return _save_settings(weak); });
    return device;
}

Device::Device(std::string serial, std::filesystem::path logging_dir, bool debug,
               net::PortRegistry& port_manager, DeviceEnvironment environment)
    : _logger(std::move(environment.logger)),
      _auto_start_delay(environment.auto_start_delay),
      _make_automation(std::move(environment.automation)),
      _port_manager(port_manager),
      _adb_interface(
          std::make_shared<adb::AdbInterface>(serial, std::move(environment.adb_command), _logger)),
      _consumer_logger(std::make_shared<ConsumerLogger>(serial, environment.events)),
      _device_settings(std::make_shared<DeviceSettings>(serial, _consumer_logger, _logger, environment.loop,
                                                        std::move(environment.storage_folder),
                                                        environment.events)),
      _logging_dir(std::move(logging_dir)),
      _debug(debug),
      _log_store_file(_logging_dir / ("Telvane-Device-" + util::safe_file_name_part(serial) + ".log")) {}

Device::~Device() {
    if (!_device_logger) return;
    for (const spdlog::sink_ptr& sink : _device_logger->sinks()) {
        if (auto file = std::dynamic_pointer_cast<util::RotatingFileSink>(sink)) file->close();
    }
}

asio::awaitable<bool> Device::_save_settings(std::weak_ptr<Device> device) {
    const std::shared_ptr<Device> self = device.lock();
    if (!self) co_return false;  // released before the save began: there is nothing to save
    co_return co_await self->_device_settings->save_settings(*self->_adb_interface);
}

asio::awaitable<void> Device::init() {
    co_await _device_settings->init(*_adb_interface);
    _setup_device_logger();
    if (_make_automation)
        _automation = _make_automation(
            DeviceParts{_consumer_logger, _device_settings, _adb_interface, _port_manager, _device_logger});
    _tell(fmt::format(LOG_DEVICE_LOG_DIRECTORY, get_serial(), _logging_dir.string()));

    // Both conditions are tested before the wait, not after it.
    if (_device_settings->auto_start() && _device_settings->automation_status() == AutomationStatus::off) {
        asio::steady_timer timer(co_await asio::this_coro::executor, _auto_start_delay);
        co_await timer.async_wait(asio::use_awaitable);
        co_await start();
    }
}

void Device::_setup_device_logger() {
    const auto level = _debug ? spdlog::level::debug : spdlog::level::info;
    const std::string name = "device-" + get_serial();
    std::shared_ptr<util::RotatingFileSink> sink;
    try {
        sink = std::dynamic_pointer_cast<util::RotatingFileSink>(
            util::create_rotating_file_handler(_log_store_file));
    } catch (const util::RotatingFileSink::OpenError& error) {
        // Without its own file the device's log goes to the process log, and the phone starts as
        // usual.
        const std::string message =
            fmt::format(LOG_DEVICE_LOG_FILE_ERROR, _log_store_file.string(), get_serial(), error.reason());
        _logger->error(message);
        _consumer_logger->log(message);
        _device_logger = std::make_shared<PropagatingLogger>(name, nullptr, _logger);
        _device_logger->set_level(level);
        return;
    }
    sink->set_log_name("device");
    sink->set_formatter(util::make_log_formatter());
    sink->set_level(level);
    if (_debug) {
        _device_logger = std::make_shared<PropagatingLogger>(name, std::move(sink), _logger);
    } else {
        _device_logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    }
    _device_logger->set_level(level);
    _device_logger->flush_on(spdlog::level::trace);
}

// Each holds the automation while its sequence runs; the result shows in the status and the logs.
asio::awaitable<void> Device::start() {
    const auto automation = _automation;
    if (automation) co_await automation->start();
}

asio::awaitable<void> Device::stop() {
    const auto automation = _automation;
    if (automation) co_await automation->stop();
}

asio::awaitable<void> Device::reset() {
    const auto automation = _automation;
    if (automation) co_await automation->reset();
}

asio::awaitable<void> Device::set_up_ports_again() {
    const auto automation = _automation;
    if (automation) co_await automation->set_up_ports_again();
}

asio::awaitable<void> Device::reboot() {
    co_await stop();
    co_await _adb_interface->reboot_device();
    _tell(fmt::format(LOG_DEVICE_REBOOTED, get_serial()));
}

asio::awaitable<void> Device::shutdown() {
    co_await stop();
    co_await _adb_interface->shutdown_device();
    _tell(fmt::format(LOG_DEVICE_SHUT_DOWN, get_serial()));
}

asio::awaitable<void> Device::remove_device() {
    co_await stop();
}

void Device::_tell(const std::string& message) {
    _logger->info(message);
    _consumer_logger->log(message);
}

}  // namespace telvane::device
