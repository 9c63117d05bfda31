// Makes the VNC server app's input method the device's active input method.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "adb/adb_interface.hpp"
#include "automation/constants.hpp"
#include "device/consumer_logger.hpp"
#include "device/device_settings.hpp"

namespace telvane::automation {

// Owned by its Device; holds shared references to the device's consumer log, adb wrapper and
// settings, and keeps no state of its own. Runs on the loop of the coroutine that awaits it (the
// shared loop) and passes the device's shell time-out to each adb operation. Errors thrown by the
// adb wrapper end the retrying and reach the caller.
class VncKeyboardProvisioner {
  public:
    VncKeyboardProvisioner(std::shared_ptr<device::ConsumerLogger> consumer_logger,
                           std::shared_ptr<adb::AdbInterface> adb_interface,
                           std::shared_ptr<device::DeviceSettings> device_settings,
                           std::shared_ptr<spdlog::logger> logger);

    // The time limit in seconds of each retried stage; IME_MAX_ATTEMPTS unless changed. Set before
    // the operations are used (not synchronised with them).
    void set_retry_time_limit(double seconds);
    double retry_time_limit() const { return _retry_time_limit; }

    // Three stages, each retried back to back until it succeeds or the time limit passes: the
    // app's package is listed, its input method is enabled, its input method is selected. The
    // first stage that runs out of time reports its failure and the check answers false; then
    // `cause`, when given, gets what the device or adb said at its last attempt (AdbInterface).
    boost::asio::awaitable<bool> check_keyboard_requirements(std::string* cause = nullptr);

  private:
    // Each stage writes what the device or adb said of its failure to `cause`.
    boost::asio::awaitable<bool> _package_exists(std::string& cause);
    boost::asio::awaitable<bool> _enable_keyboard(std::string& cause);
    // Reports each refused selection.
    boost::asio::awaitable<bool> _set_keyboard(std::string& cause);

    // Logs `message` at ERROR and adds it to the consumer log.
    void _report_failure(const std::string& message);
    double _timeout() const;

    std::shared_ptr<device::ConsumerLogger> _consumer_logger;
    std::shared_ptr<adb::AdbInterface> _adb_interface;
    std::shared_ptr<device::DeviceSettings> _device_settings;
    std::shared_ptr<spdlog::logger> _logger;
    double _retry_time_limit = IME_MAX_ATTEMPTS;
};

}  // namespace telvane::automation
