// The automation steps that prepare and tear down what surrounds the VNC server app: device
// checks, host ports, provisioning, the settings file, the services list, closing messages.
#include "automation/automation_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "adb/process_runner.hpp"
#include "automation/automation_port_forwarder.hpp"
#include "automation/constants.hpp"
#include "automation/strings.hpp"
#include "automation/zero_conf.hpp"
#include "device/device_log_accumulator.hpp"
#include "http/request_guard.hpp"
#include "net/port_registry.hpp"
#include "remote_command/adb_remote.hpp"
#include "remote_command/constants.hpp"
#include "remote_command/remote_command_handler.hpp"
#include "remote_command/remote_command_server.hpp"
#include "util/text_form.hpp"

namespace telvane::automation {

namespace asio = boost::asio;
using AM = AutomationManager;

namespace {

constexpr std::string_view NEVER_SHARE = "never_share";

// The whole-number value of `text`, blanks around it allowed, as the device reports its SDK level.
// Throws std::invalid_argument for anything else.
long long whole_number(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    std::string_view digits = first == std::string_view::npos ? "" : text.substr(first, last - first + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        throw std::invalid_argument(fmt::format(SDK_LEVEL_NOT_A_NUMBER_ERROR, text));
    return value;
}

}  // namespace

asio::awaitable<bool> AM::_check_startup_conditions() {
    std::string cause;
    const bool booted = co_await adb::run_command_for_time(
        [this, &cause](double timeout) { return _adb_interface->check_device_booted(timeout, &cause); },
        _timings.boot_wait, _shell_timeout());
    if (!booted) _logger->error(LOG_BOOT_TIMED_OUT, _serial());
    co_return _noted(booted, cause);
}

asio::awaitable<bool> AM::_check_old_device() {
    const std::string sdk = _device_settings->sdk();
    if (sdk.empty() || whole_number(sdk) < MINIMUM_SDK_VERSION) {
        _report(spdlog::level::err, fmt::format(LOG_MINIMUM_API_VERSION, MINIMUM_SDK_VERSION, _serial()));
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> AM::_ensure_reverse_connection_has_wifi() {
    if (!_device_settings->enable_reverse_connection()) co_return true;
    std::string cause;
    const bool wifi = co_await _adb_interface->check_for_wifi(_shell_timeout(), &cause);
    if (wifi) co_return true;
    _report(spdlog::level::err, fmt::format(LOG_REVERSE_CONNECTION_WITHOUT_WIFI, _serial()));
    co_return _noted(false, cause);
}

asio::awaitable<bool> AM::_reset_vnc_server() {
    co_await _vnc_app->reset();
    co_return true;
}

asio::awaitable<bool> AM::_remove_vnc_port() {
    co_await _port_manager.remove_port(_serial(), _device_settings->vnc_port());
    co_return true;
}

asio::awaitable<bool> AM::_remove_remote_adb_port() {
    co_await _port_manager.remove_port(_serial(), _device_settings->remote_adb_port());
    co_return true;
}

asio::awaitable<int> AM::_auto_assign_port(int port, const char* kind, bool hold) {
    const std::optional<int> found = co_await _port_manager.auto_assign_and_store_port(_serial(), port, hold);
    if (!found) {
        _report(spdlog::level::err, fmt::format(LOG_FAILED_AUTO_ASSIGN_PORT, kind, port, _serial()));
        co_return 0;
    }
    co_return *found;
}

asio::awaitable<bool> AM::_check_and_store_port(int port, const char* kind) {
    const bool available = co_await _port_manager.check_port_available(port);
    if (!available) {
        _report(spdlog::level::err, fmt::format(LOG_PORT_TAKEN, kind, port, _serial()));
        co_return false;
    }
    co_await _port_manager.store_port(_serial(), port);
    co_return true;
}

// The port found replaces the configured one and is saved to the device with the settings, so
// the next start searches upward from it.
asio::awaitable<bool> AM::_assign_vnc_port() {
    if (!_device_settings->auto_assign_vnc_port())
        co_return co_await _check_and_store_port(_device_settings->vnc_port(), PORT_KIND_VNC);
    const int port = co_await _auto_assign_port(_device_settings->vnc_port(), PORT_KIND_VNC);
    if (port == 0) co_return false;
    _device_settings->set_vnc_port(port);
    co_return true;
}

asio::awaitable<bool> AM::_assign_remote_adb_port() {
    // Held until the remote command server binds it, a few steps later.
    const int port = co_await _auto_assign_port(_device_settings->remote_adb_port(), PORT_KIND_REMOTE, true);
    if (port == 0) co_return false;
    _device_settings->set_remote_adb_port(port);
    co_return true;
}

asio::awaitable<bool> AM::_check_vnc_server_requirements() {
    std::string cause;
    const bool met = co_await _vnc_app->install_vnc_app(&cause);
    if (met) co_return true;
    _report(spdlog::level::err, fmt::format(LOG_REQUIREMENTS_NOT_MET, REQUIREMENT_ANDROID_SERVER, _serial()));
    co_return _noted(false, cause);
}

asio::awaitable<bool> AM::_check_keyboard_requirements() {
    std::string cause;
    const bool met = co_await _keyboard->check_keyboard_requirements(&cause);
    if (met) co_return true;
    _report(spdlog::level::err, fmt::format(LOG_REQUIREMENTS_NOT_MET, REQUIREMENT_KEYBOARD, _serial()));
    co_return _noted(false, cause);
}

asio::awaitable<bool> AM::_ensure_keep_connected_never_share() {
    const std::string sharing = _device_settings->sharing();
    if (sharing == NEVER_SHARE && !_device_settings->keep_connected()) {
        _report(spdlog::level::err,
                fmt::format(LOG_KEEP_CONNECTED_FORCED, sharing, util::text_form(true), _serial()));
        _device_settings->set_keep_connected(true);
    }
    co_return true;
}

// After the ports are assigned and keep_connected is corrected, before the app is launched: the
// settings file is how the app receives its configuration.
asio::awaitable<bool> AM::_save_settings() {
    std::string cause;
    const bool saved = co_await _device_settings->save_settings(*_adb_interface, &cause);
    if (saved) co_return true;
    _report(spdlog::level::err, fmt::format(LOG_REQUIREMENTS_NOT_MET, REQUIREMENT_SETTINGS_FILE, _serial()));
    co_return _noted(false, cause);
}

// Each service's start runs to its end before the next begins; an error ends the step there.
// The log stream starts at once; its lines are kept from when the service starts.
asio::awaitable<bool> AM::_create_log_accumulator_service() {
    auto stream = co_await _adb_interface->stream_logcat();
    if (!stream) {
        _report(spdlog::level::err,
                fmt::format(LOG_REQUIREMENTS_NOT_MET, REQUIREMENT_LOGCAT_ACCUMULATOR, _serial()));
        co_return false;
    }
    if (_device_logger) {
        _stoppable_automation_services.push_back(
            std::make_shared<device::DeviceLogAccumulator>(_device_logger, std::move(stream)));
    }
    co_return true;
}

asio::awaitable<bool> AM::_create_zero_conf_service() {
    _stoppable_automation_services.push_back(
        std::make_shared<ZeroConf>(_serial(), _host_ip, _device_settings->vnc_port()));
    co_return true;
}

// Listens on loopback at once (a port that cannot be bound fails the step); serves from step 29.
// The port was found free when it was reserved, but its default range lies in the kernel's range
// for the local ports of outgoing connections: one of the host's many short adb client
// connections may hold it for a moment since. A port in use is therefore tried again for a while.
//
// The server's commands reach this device alone: its serial, the host ports that the registry
// holds for it when a request comes (for forward and reverse), and its shell_timeout as the
// longest time limit a request may set.
asio::awaitable<bool> AM::_create_stoppable_server_service() {
    const std::pair<std::string, int> address("localhost", _device_settings->remote_adb_port());
    remote_command::RemoteCommandScope scope;
    scope.serial = _serial();
    scope.time_limit = _shell_timeout();
    scope.holds_host_port = [&port_manager = _port_manager, serial = scope.serial](int port) {
        const auto ports = port_manager.used_ports();
        const auto found = ports.find(serial);
        return found != ports.end() &&
               std::find(found->second.begin(), found->second.end(), port) != found->second.end();
    };
    const remote_command::RemoteCommandHandler::Command command =
        [scope = std::move(scope), adb_command = _adb_interface->adb_command(), logger = _logger](
            const nlohmann::json& request, const remote_command::CommandContext& context) {
            remote_command::AdbRemote remote(scope, logger);
            adb::AdbInterface adb_interface(std::nullopt, adb_command, logger);
            return remote.handle_adb_remote(request, adb_interface, context);
        };
    // The names a request may give in its Host header: this host's and the allowed hosts, as the
    // REST API takes them.
    const auto guard = std::make_shared<const http::RequestGuard>(address.second, "",
                                                                  std::vector<std::string>{}, _allowed_hosts);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + STOPPABLE_SERVER_BIND_LIMIT;
    for (;;) {
        std::shared_ptr<remote_command::RemoteCommandServer> server;
        try {
            server = std::make_shared<remote_command::RemoteCommandServer>(
                address,
                remote_command::handler_factory(
                    command, std::chrono::seconds(remote_command::REMOTE_REQUEST_TIMEOUT), _logger, guard),
                _logger);
        } catch (const boost::system::system_error& error) {
            if (error.code() != asio::error::address_in_use || std::chrono::steady_clock::now() >= give_up)
                throw;
        }
        if (server) {
            _stoppable_automation_services.push_back(std::move(server));
            co_return true;
        }
        pause.expires_after(STOPPABLE_SERVER_BIND_RETRY);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// The host port reaches the same port on the phone (adb forward) and is relayed on the host's
// addresses.
asio::awaitable<bool> AM::_forward_vnc_port() {
    _stoppable_automation_services.push_back(
        co_await _make_port_forwarder(true, PORT_KIND_VNC, _device_settings->vnc_port()));
    co_return true;
}

// The phone's port reaches the remote command server on the host (adb reverse), whose port is
// relayed on the host's addresses as well.
asio::awaitable<bool> AM::_forward_remote_adb_port() {
    _stoppable_automation_services.push_back(
        co_await _make_port_forwarder(false, PORT_KIND_REMOTE, _device_settings->remote_adb_port()));
    co_return true;
}

asio::awaitable<std::shared_ptr<device::AutomationService>> AM::_make_port_forwarder(bool forward,
                                                                                     const char* kind,
                                                                                     int port) {
    const auto executor = co_await asio::this_coro::executor;
    co_return std::make_shared<AutomationPortForwarder>(
        forward, kind, port, _device_settings->shell_timeout(), _serial(), _adb_interface, _logger,
        _consumer_logger, _relay_threads, executor);
}

asio::awaitable<bool> AM::_start_stoppable_services() {
    const auto services = _stoppable_automation_services;
    for (const auto& service : services)
        co_await service->start();
    co_return true;
}

// An error from a service's stop ends the step with the list untouched. The services stopped
// here are then forgotten; one that another sequence appended meanwhile stays listed for the
// next stop rather than being dropped unstopped.
asio::awaitable<bool> AM::_stop_stoppable_services() {
    const auto services = _stoppable_automation_services;
    for (const auto& service : services)
        co_await service->stop();
    std::erase_if(_stoppable_automation_services,
                  [&](const std::shared_ptr<device::AutomationService>& service) {
                      return std::find(services.begin(), services.end(), service) != services.end();
                  });
    co_return true;
}

asio::awaitable<bool> AM::_log_start() {
    _report(spdlog::level::info, fmt::format(LOG_AUTOMATION_STARTED, _serial()));
    co_return true;
}

asio::awaitable<bool> AM::_log_shutdown() {
    _report(spdlog::level::info, fmt::format(LOG_AUTOMATION_SHUT_DOWN, _serial()));
    co_return true;
}

asio::awaitable<bool> AM::_log_reset() {
    _report(spdlog::level::info, fmt::format(LOG_AUTOMATION_RESET, _serial()));
    co_return true;
}

}  // namespace telvane::automation
