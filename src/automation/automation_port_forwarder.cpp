#include "automation/automation_port_forwarder.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "automation/strings.hpp"

namespace telvane::automation {

namespace asio = boost::asio;

namespace {

// adb's answer as one line, cut to a bounded length (never inside a character).
std::string cause(std::string_view output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
        output.remove_suffix(1);
    if (output.empty()) return NO_ADB_OUTPUT_TEXT;
    std::string text;
    for (const char c : output.substr(0, PORT_FAILURE_CAUSE_LIMIT))
        text += (c == '\n' || c == '\r') ? ' ' : c;
    if (output.size() > PORT_FAILURE_CAUSE_LIMIT) {
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
            text.pop_back();
        if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
        text += "...";
    }
    return text;
}

}  // namespace

AutomationPortForwarder::AutomationPortForwarder(bool should_forward, std::string name, int port,
                                                 std::int64_t shell_timeout, std::string serial,
                                                 std::shared_ptr<adb::AdbInterface> adb_interface,
                                                 std::shared_ptr<spdlog::logger> logger,
                                                 std::shared_ptr<device::ConsumerLogger> consumer_logger,
                                                 net::RelayThreads& relay_threads, asio::any_io_executor loop,
                                                 net::PortForwarder::AddressSource addresses)
    : _should_forward(should_forward),
      _name(std::move(name)),
      _port(port),
      _shell_timeout(shell_timeout),
      _serial(std::move(serial)),
      _forwarder(logger, relay_threads, std::move(loop), std::move(addresses)),
      _adb_interface(std::move(adb_interface)),
      _logger(std::move(logger)),
      _consumer_logger(std::move(consumer_logger)) {}

asio::awaitable<adb::PortOpening> AutomationPortForwarder::_open() {
    co_return co_await _adb_interface->open_port(!_should_forward, _port, _port,
                                                 static_cast<double>(_shell_timeout));
}

asio::awaitable<void> AutomationPortForwarder::_close() {
    const auto timeout = static_cast<double>(_shell_timeout);
    if (_should_forward) {
        co_await _adb_interface->unforward(_port, timeout);
    } else {
        co_await _adb_interface->unreverse(_port, timeout);
    }
}

asio::awaitable<void> AutomationPortForwarder::start() {
    if (_state == State::created) _state = State::started;
    co_await _open();
    const bool forwarding = co_await _forwarder.forward_port(_port);
    if (forwarding) co_return;
    const std::string message = fmt::format(LOG_FAILED_TO_FORWARD_ERROR, _name, _port, _serial);
    _logger->error(message);
    _consumer_logger->log(message);
}

asio::awaitable<void> AutomationPortForwarder::stop() {
    _state = State::stopped;
    co_await _close();
    co_await _forwarder.stop_forward();
}

asio::awaitable<std::optional<std::string>> AutomationPortForwarder::set_up_again() {
    if (_state != State::started) co_return std::nullopt;
    const adb::PortOpening opening = co_await _open();
    if (_state == State::stopped) {
        // The stop's removal may have reached the server before this forward or reverse.
        co_await _close();
        co_return std::nullopt;
    }
    if (opening.opened) {
        const std::string message = fmt::format(LOG_PORT_SET_UP_AGAIN, _name, _port, _serial);
        _logger->info(message);
        _consumer_logger->log(message);
        co_return std::nullopt;
    }
    const std::string message =
        fmt::format(LOG_PORT_NOT_SET_UP_AGAIN, _name, _port, _serial, cause(opening.output));
    _logger->error(message);
    _consumer_logger->log(message);
    co_return message;
}

}  // namespace telvane::automation
