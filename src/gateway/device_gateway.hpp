// The gateway process: brings the system up in a fixed order, serves the REST API until told
// to end, and takes the system down in a fixed order.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "adb/process_runner.hpp"
#include "adb/run_canceller.hpp"
#include "gateway/command_line.hpp"
#include "gateway/doctor.hpp"
#include "gateway/logging_setup.hpp"

namespace telvane::net {
class PortRegistry;
}  // namespace telvane::net

namespace telvane::device {
class DeviceManager;
}  // namespace telvane::device

namespace telvane::adb {
class AdbListener;
}  // namespace telvane::adb

namespace telvane::workbench {
class HealthMonitor;
}  // namespace telvane::workbench

namespace telvane::http {
class HttpServer;
class Router;
}  // namespace telvane::http

namespace telvane::workbench {
class PhoneInput;
class Screenshot;
}  // namespace telvane::workbench

namespace telvane::rest {
class Devices;
class RestRoutes;
class Root;
}  // namespace telvane::rest

namespace telvane::screen {
struct ScreenDevice;
}  // namespace telvane::screen

namespace telvane::workbench {
class LogcatFanout;
struct LogcatServices;
}  // namespace telvane::workbench

namespace telvane::gateway {

// The address a browser on this host opens for a gateway on ip_address:port
// ("http://127.0.0.1:32000"): loopback for 0.0.0.0 and ::, IPv6 addresses in brackets.
std::string browse_url(const std::string& ip_address, int port);

class DeviceGateway {
  public:
    explicit DeviceGateway(const Options& options,
                           const std::shared_ptr<spdlog::logger>& logger = process_log());
    ~DeviceGateway();
    DeviceGateway(const DeviceGateway&) = delete;
    DeviceGateway& operator=(const DeviceGateway&) = delete;

    // Runs the start sequence and serves until the server ends, then runs stop. Answers the
    // process's exit status: 0 after an ordinary end, 1 when a start step or the stop failed.
    int start();

    // The stop sequence; synchronous. Safe to call from any thread and more than once: a later
    // call waits for the first to finish and does nothing else.
    void stop();

    // Asks the gateway that holds base_path to shut down. True when it is gone: the request ended
    // at the transport level (refused, reset or closed without an answer). False when any HTTP
    // answer came back or the request timed out: something else holds the port.
    static bool stop_processes_on_port(const std::string& base_path);

  private:
    void _start_background_thread();
    void _setup_gateway_port();
    boost::asio::awaitable<void> _check_adb_start();
    // The doctor's checks at the start: one WARNING for each that fails.
    void _warn_of_failing_checks();
    // The restart of the adb server, then the device listener: a listener that asked the server
    // first would start one of its own, which the restart's kill-server would end under it.
    boost::asio::awaitable<void> _restart_adb_then_listen();
    void _start_routes(bool upgrade_flag);
    void _wait_on_loop(boost::asio::awaitable<void> operation,
                       std::chrono::steady_clock::time_point deadline);
    std::string _base_url() const;
    // What the screen bridge needs of a registered device; nothing for an unknown serial.
    std::optional<screen::ScreenDevice> _screen_device(const std::string& serial) const;

    int _port;
    std::string _ip_address;
    bool _debug;
    int _loglimit;
    std::filesystem::path _logdirectory;
    bool _dev;
    bool _production;
    std::vector<std::string> _allowed_origins;
    std::vector<std::string> _allowed_hosts;
    bool _usage_beacon;
    bool _upgrade_check;
    std::shared_ptr<CallsOut> _calls_out;  // what the beacon and the upgrade check gave, for the doctor
    std::shared_ptr<Doctor> _doctor;
    std::thread _start_checks;  // the doctor's run at the start, which logs a WARNING per failing check
    adb::RunCanceller _start_checks_canceller;  // the stop's end of it
    std::shared_ptr<spdlog::logger> _logger;
    adb::ProcessRunner _shell;
    std::unique_ptr<net::PortRegistry> _port_manager;
    std::unique_ptr<adb::AdbListener> _adb_listener;
    std::unique_ptr<device::DeviceManager> _device_manager;
    std::shared_ptr<workbench::HealthMonitor> _health;
    std::unique_ptr<rest::Devices> _devices;
    std::unique_ptr<rest::Root> _root;
    std::unique_ptr<workbench::PhoneInput> _phone_input;
    std::unique_ptr<workbench::Screenshot> _screenshot;
    std::unique_ptr<rest::RestRoutes> _routes;
    std::shared_ptr<workbench::LogcatFanout> _logcat_fanout;
    std::unique_ptr<workbench::LogcatServices> _logcat;
    std::unique_ptr<http::Router> _router;
    std::unique_ptr<http::HttpServer> _server;
    bool _upgrade_answered = false;  // the upgrade check at the start got an answer
    // _restart_adb_then_listen, once scheduled; set before the threads that wait on it start, and
    // each of them waits on a copy of its own.
    std::shared_future<void> _adb_restart;

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _loop_work;
    std::thread _event_thread;

    std::mutex _stop_mutex;
    bool _stopped = false;  // guarded by _stop_mutex
};

}  // namespace telvane::gateway
