#include "automation/vnc_keyboard_provisioner.hpp"

#include <fmt/format.h>

#include <utility>

#include "adb/process_runner.hpp"
#include "automation/constants.hpp"
#include "automation/strings.hpp"

namespace telvane::automation {

namespace asio = boost::asio;

VncKeyboardProvisioner::VncKeyboardProvisioner(std::shared_ptr<device::ConsumerLogger> consumer_logger,
                                               std::shared_ptr<adb::AdbInterface> adb_interface,
                                               std::shared_ptr<device::DeviceSettings> device_settings,
                                               std::shared_ptr<spdlog::logger> logger)
    : _consumer_logger(std::move(consumer_logger)),
      _adb_interface(std::move(adb_interface)),
      _device_settings(std::move(device_settings)),
      _logger(std::move(logger)) {}

void VncKeyboardProvisioner::set_retry_time_limit(double seconds) {
    _retry_time_limit = seconds;
}

// The app's package may be listed only a while after its installation, so every stage retries.
// Answers are held in named values before they are tested: GCC 12 miscompiles a co_await in the
// condition of an `if` whose branch holds a co_return.
asio::awaitable<bool> VncKeyboardProvisioner::check_keyboard_requirements(std::string* cause) {
    const std::string& serial = _device_settings->serial();
    std::string said;
    if (cause) cause->clear();
    const bool listed = co_await adb::run_command_for_time([this, &said] { return _package_exists(said); },
                                                           _retry_time_limit);
    if (!listed) {
        if (cause) *cause = said;
        _report_failure(fmt::format(LOG_FAILED_TO_FIND_PACKAGE, ZENTRIE_VNC_SERVER_PACKAGE_NAME, serial));
        co_return false;
    }
    const bool enabled = co_await adb::run_command_for_time([this, &said] { return _enable_keyboard(said); },
                                                            _retry_time_limit);
    if (!enabled) {
        if (cause) *cause = said;
        // The text names the limit in seconds as attempts.
        _report_failure(
            fmt::format(LOG_FAILED_TO_TAKE_ACTION, fmt::format(ACTION_ENABLE_IME, IME_MAX_ATTEMPTS), serial));
        co_return false;
    }
    const bool selected =
        co_await adb::run_command_for_time([this, &said] { return _set_keyboard(said); }, _retry_time_limit);
    if (!selected) {
        if (cause) *cause = said;
        _report_failure(fmt::format(LOG_FAILED_TO_TAKE_ACTION, ACTION_SET_IME, serial));
    }
    co_return selected;
}

asio::awaitable<bool> VncKeyboardProvisioner::_package_exists(std::string& cause) {
    co_return co_await _adb_interface->package_exists(ZENTRIE_VNC_SERVER_PACKAGE_NAME, _timeout(), &cause);
}

asio::awaitable<bool> VncKeyboardProvisioner::_enable_keyboard(std::string& cause) {
    co_return co_await _adb_interface->enable_ime(ZENTRIE_VNC_SERVER_KEYBOARD_NAME, _timeout(), &cause);
}

asio::awaitable<bool> VncKeyboardProvisioner::_set_keyboard(std::string& cause) {
    const bool selected =
        co_await _adb_interface->set_ime(ZENTRIE_VNC_SERVER_KEYBOARD_NAME, _timeout(), &cause);
    if (!selected)
        _report_failure(fmt::format(LOG_FAILED_TO_TAKE_ACTION, ACTION_SET_IME, _device_settings->serial()));
    co_return selected;
}

void VncKeyboardProvisioner::_report_failure(const std::string& message) {
    _logger->error("{}", message);
    _consumer_logger->log(message);
}

double VncKeyboardProvisioner::_timeout() const {
    return static_cast<double>(_device_settings->shell_timeout());
}

}  // namespace telvane::automation
