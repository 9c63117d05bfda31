#include "automation/vnc_app_provisioner.hpp"

#include <fmt/format.h>

#include <utility>

#include "automation/constants.hpp"
#include "automation/strings.hpp"

namespace telvane::automation {

namespace asio = boost::asio;

namespace {

// What the app is given, and what its removal takes back.
constexpr const char* PACKAGE = ZENTRIE_VNC_SERVER_PACKAGE_NAME;
constexpr const char* MEDIA_PROJECTION_OP = "PROJECT_MEDIA";
constexpr const char* MOCK_LOCATION_OP = "android:mock_location";
constexpr const char* WRITE_SECURE_SETTINGS = "android.permission.WRITE_SECURE_SETTINGS";
constexpr const char* WRITE_SETTINGS = "android.permission.WRITE_SETTINGS";
constexpr const char* COARSE_LOCATION = "android.permission.ACCESS_COARSE_LOCATION";
constexpr const char* FINE_LOCATION = "android.permission.ACCESS_FINE_LOCATION";

}  // namespace

VncAppProvisioner::VncAppProvisioner(std::shared_ptr<device::ConsumerLogger> consumer_logger,
                                     std::shared_ptr<adb::AdbInterface> adb_interface,
                                     std::shared_ptr<device::DeviceSettings> device_settings,
                                     std::shared_ptr<spdlog::logger> logger,
                                     std::filesystem::path apk_directory)
    : _consumer_logger(std::move(consumer_logger)),
      _adb_interface(std::move(adb_interface)),
      _device_settings(std::move(device_settings)),
      _logger(std::move(logger)),
      _apk_directory(std::move(apk_directory)) {}

void VncAppProvisioner::set_apk_directory(std::filesystem::path apk_directory) {
    _apk_directory = std::move(apk_directory);
}

// Each answer is held in a named value before it is tested: GCC 12 miscompiles a co_await in the
// condition of an `if` whose branch holds a co_return.
asio::awaitable<bool> VncAppProvisioner::install_vnc_app(std::string* cause) {
    std::string said;
    bool passed = co_await _install_apk(said);
    if (passed) passed = co_await _enable_media_projection(said);
    if (passed) passed = co_await _enable_accessibility(said);
    if (passed) passed = co_await _enable_write_secure_settings(said);
    if (passed) co_await _enable_write_settings();  // a refusal does not stop the check
    if (passed) passed = co_await _grant_coarse_props(said);
    if (passed) passed = co_await _grant_fine_props(said);
    if (passed) passed = co_await _turn_on_mock_location(said);
    if (cause) *cause = passed ? std::string() : said;
    co_return passed;
}

// The app's rights can be changed only while it is installed: the device refuses an app-op
// change for a package it does not have ("No UID for <package>"), so a device without the app
// has nothing to withdraw or remove.
asio::awaitable<bool> VncAppProvisioner::reset(std::string* cause) {
    std::string said;
    const bool installed = co_await _adb_interface->package_exists(PACKAGE, _timeout(), &said);
    if (!installed && said.empty()) {
        _logger->debug(LOG_APP_NOT_INSTALLED, PACKAGE, _device_settings->serial());
        if (cause) cause->clear();
        co_return true;
    }
    bool passed = co_await _disable_media_projection(said);
    if (passed) passed = co_await _turn_off_mock_location(said);
    if (passed) passed = co_await _uninstall_apk(said);
    if (cause) *cause = passed ? std::string() : said;
    co_return passed;
}

asio::awaitable<bool> VncAppProvisioner::_install_apk(std::string& cause) {
    const bool installed = co_await _adb_interface->install(_apk_directory.string(),
                                                            ZENTRIE_VNC_SERVER_APK_NAME, _timeout(), &cause);
    if (!installed) _report_failure(fmt::format(LOG_FAILED_TO_INSTALL, PACKAGE, _device_settings->serial()));
    co_return installed;
}

asio::awaitable<bool> VncAppProvisioner::_uninstall_apk(std::string& cause) {
    const bool uninstalled = co_await _adb_interface->uninstall(PACKAGE, _timeout(), &cause);
    if (!uninstalled)
        _report_failure(fmt::format(LOG_FAILED_TO_UNINSTALL, PACKAGE, _device_settings->serial()));
    co_return uninstalled;
}

asio::awaitable<bool> VncAppProvisioner::_enable_media_projection(std::string& cause) {
    const bool set =
        co_await _adb_interface->set_app_ops(MEDIA_PROJECTION_OP, PACKAGE, "allow", _timeout(), &cause);
    if (!set)
        _report_failure(
            fmt::format(LOG_FAILED_TO_SET_APP_OP, MEDIA_PROJECTION_OP, PACKAGE, _device_settings->serial()));
    co_return set;
}

asio::awaitable<bool> VncAppProvisioner::_disable_media_projection(std::string& cause) {
    const bool set =
        co_await _adb_interface->set_app_ops(MEDIA_PROJECTION_OP, PACKAGE, "ignore", _timeout(), &cause);
    if (!set)
        _report_failure(
            fmt::format(LOG_FAILED_TO_SET_APP_OP, MEDIA_PROJECTION_OP, PACKAGE, _device_settings->serial()));
    co_return set;
}

asio::awaitable<bool> VncAppProvisioner::_enable_accessibility(std::string& cause) {
    const bool set = co_await _adb_interface->set_accessibility_setting(ZENTRIE_VNC_SERVER_INPUT_SERVICE_NAME,
                                                                        _timeout(), &cause);
    if (!set)
        _report_failure(fmt::format(LOG_FAILED_TO_SET_ACCESSIBILITY, ZENTRIE_VNC_SERVER_INPUT_SERVICE_NAME,
                                    _device_settings->serial()));
    co_return set;
}

// Its failure shows only in the caller's "requirements not met" message.
asio::awaitable<bool> VncAppProvisioner::_enable_write_secure_settings(std::string& cause) {
    co_return co_await _adb_interface->grant_props(PACKAGE, WRITE_SECURE_SETTINGS, _timeout(), &cause);
}

// Many devices refuse this grant (it is not a changeable permission there); the app copes.
asio::awaitable<bool> VncAppProvisioner::_enable_write_settings() {
    co_await _adb_interface->grant_props(PACKAGE, WRITE_SETTINGS, _timeout());
    co_return true;
}

asio::awaitable<bool> VncAppProvisioner::_grant_coarse_props(std::string& cause) {
    const bool granted = co_await _adb_interface->grant_props(PACKAGE, COARSE_LOCATION, _timeout(), &cause);
    if (!granted)
        _report_failure(fmt::format(LOG_FAILED_TO_TAKE_ACTION,
                                    fmt::format(ACTION_GRANT_PERMISSION, PACKAGE, COARSE_LOCATION),
                                    _device_settings->serial()));
    co_return granted;
}

asio::awaitable<bool> VncAppProvisioner::_grant_fine_props(std::string& cause) {
    const bool granted = co_await _adb_interface->grant_props(PACKAGE, FINE_LOCATION, _timeout(), &cause);
    if (!granted)
        _report_failure(fmt::format(LOG_FAILED_TO_TAKE_ACTION,
                                    fmt::format(ACTION_GRANT_PERMISSION, PACKAGE, FINE_LOCATION),
                                    _device_settings->serial()));
    co_return granted;
}

asio::awaitable<bool> VncAppProvisioner::_turn_on_mock_location(std::string& cause) {
    const bool set =
        co_await _adb_interface->set_app_ops(MOCK_LOCATION_OP, PACKAGE, "allow", _timeout(), &cause);
    if (!set)
        _report_failure(fmt::format(LOG_FAILED_TO_TAKE_ACTION, fmt::format(ACTION_MOCK_LOCATION_ON, PACKAGE),
                                    _device_settings->serial()));
    co_return set;
}

asio::awaitable<bool> VncAppProvisioner::_turn_off_mock_location(std::string& cause) {
    const bool set =
        co_await _adb_interface->set_app_ops(MOCK_LOCATION_OP, PACKAGE, "deny", _timeout(), &cause);
    if (!set)
        _report_failure(fmt::format(LOG_FAILED_TO_TAKE_ACTION, fmt::format(ACTION_MOCK_LOCATION_OFF, PACKAGE),
                                    _device_settings->serial()));
    co_return set;
}

void VncAppProvisioner::_report_failure(const std::string& message) {
    _logger->error("{}", message);
    _consumer_logger->log(message);
}

double VncAppProvisioner::_timeout() const {
    return static_cast<double>(_device_settings->shell_timeout());
}

}  // namespace telvane::automation
