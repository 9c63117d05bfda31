// Provisioning of the VNC server app on one device: install it, give it every right it needs,
// and take the rights back and remove it again.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "adb/adb_interface.hpp"
#include "automation/constants.hpp"
#include "device/consumer_logger.hpp"
#include "device/device_settings.hpp"

namespace telvane::automation {

// Owned by its Device; holds shared references to the device's consumer log, adb wrapper and
// settings, and keeps no state of its own. Every operation runs on the loop of the coroutine that
// awaits it (the shared loop) and passes the device's shell time-out to each adb operation.
// Failures are reported (process log at ERROR and consumer log, same text) before answering false;
// errors thrown by the adb wrapper are not caught here and reach the caller. Nothing already
// applied is undone when a later stage fails.
class VncAppProvisioner {
  public:
    VncAppProvisioner(std::shared_ptr<device::ConsumerLogger> consumer_logger,
                      std::shared_ptr<adb::AdbInterface> adb_interface,
                      std::shared_ptr<device::DeviceSettings> device_settings,
                      std::shared_ptr<spdlog::logger> logger, std::filesystem::path apk_directory);

    // The host folder that holds the app's APK.
    // Set before the operations are used (not synchronised with them).
    void set_apk_directory(std::filesystem::path apk_directory);
    const std::filesystem::path& apk_directory() const { return _apk_directory; }

    // Installs the app (replacing an installed copy) and applies, in order: media projection,
    // the accessibility service, WRITE_SECURE_SETTINGS, WRITE_SETTINGS (a refusal is tolerated),
    // coarse and fine location, mock location. Stops at the first failure with false, and then
    // `cause`, when given, gets what the device or adb said of it (AdbInterface).
    boost::asio::awaitable<bool> install_vnc_app(std::string* cause = nullptr);

    // Withdraws media projection and mock location, then uninstalls the app for user 0. Stops at
    // the first failure with false (with `cause` as above). True at once, changing nothing, when
    // the device does not have the app.
    boost::asio::awaitable<bool> reset(std::string* cause = nullptr);

  private:
    // Each stage writes what the device or adb said of its failure to `cause`.
    boost::asio::awaitable<bool> _install_apk(std::string& cause);
    boost::asio::awaitable<bool> _uninstall_apk(std::string& cause);
    boost::asio::awaitable<bool> _enable_media_projection(std::string& cause);
    boost::asio::awaitable<bool> _disable_media_projection(std::string& cause);
    boost::asio::awaitable<bool> _enable_accessibility(std::string& cause);
    boost::asio::awaitable<bool> _enable_write_secure_settings(std::string& cause);
    boost::asio::awaitable<bool> _enable_write_settings();
    boost::asio::awaitable<bool> _grant_coarse_props(std::string& cause);
    boost::asio::awaitable<bool> _grant_fine_props(std::string& cause);
    boost::asio::awaitable<bool> _turn_on_mock_location(std::string& cause);
    boost::asio::awaitable<bool> _turn_off_mock_location(std::string& cause);

    // Logs `message` at ERROR and adds it to the consumer log.
    void _report_failure(const std::string& message);
    double _timeout() const;

    std::shared_ptr<device::ConsumerLogger> _consumer_logger;
    std::shared_ptr<adb::AdbInterface> _adb_interface;
    std::shared_ptr<device::DeviceSettings> _device_settings;
    std::shared_ptr<spdlog::logger> _logger;
    std::filesystem::path _apk_directory;
};

}  // namespace telvane::automation
