#include "automation/automation_port_forwarder.hpp"

#include <fmt/format.h>

#include <utility>

#include "automation/strings.hpp"

namespace telvane::automation {

namespace asio = boost::asio;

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

asio::awaitable<void> AutomationPortForwarder::start() {
    const auto timeout = static_cast<double>(_shell_timeout);
    if (_should_forward) {
        co_await _adb_interface->forward(_port, _port, timeout);
    } else {
        co_await _adb_interface->reverse(_port, _port, timeout);
    }
    const bool forwarding = co_await _forwarder.forward_port(_port);
    if (forwarding) co_return;
    const std::string message = fmt::format(LOG_FAILED_TO_FORWARD_ERROR, _name, _port, _serial);
    _logger->error(message);
    _consumer_logger->log(message);
}

asio::awaitable<void> AutomationPortForwarder::stop() {
    const auto timeout = static_cast<double>(_shell_timeout);
    if (_should_forward) {
        co_await _adb_interface->unforward(_port, timeout);
    } else {
        co_await _adb_interface->unreverse(_port, timeout);
    }
    co_await _forwarder.stop_forward();
}

}  // namespace telvane::automation
