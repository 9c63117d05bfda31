#include "gateway/device_gateway.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "adb/adb_listener.hpp"
#include "adb/constants.hpp"
#include "adb/run_canceller.hpp"
#include "adb/strings.hpp"
#include "automation/automation_factory.hpp"
#include "automation/constants.hpp"
#include "device/device_manager.hpp"
#include "device/device_settings.hpp"
#include "gateway/command_line.hpp"
#include "gateway/constants.hpp"
#include "gateway/device_reports.hpp"
#include "gateway/doctor.hpp"
#include "gateway/logging_setup.hpp"
#include "gateway/process_values.hpp"
#include "gateway/strings.hpp"
#include "http/event_hub.hpp"
#include "http/event_stream.hpp"
#include "http/http_client.hpp"
#include "http/http_server.hpp"
#include "http/router.hpp"
#include "net/port_registry.hpp"
#include "net/relay_threads.hpp"
#include "rest/devices_resource.hpp"
#include "rest/rest_routes.hpp"
#include "rest/root_resource.hpp"
#include "rest/upgrade_check.hpp"
#include "screen/screen_bridge.hpp"
#include "screen/screen_bridges.hpp"
#include "util/log_details.hpp"
#include "util/metrics.hpp"
#include "util/rotating_file_sink.hpp"
#include "util/text_form.hpp"
#include "workbench/logcat_adb.hpp"
#include "workbench/logcat_fanout.hpp"
#include "workbench/logcat_stream.hpp"
#include "workbench/strings.hpp"
#include "workbench/health_monitor.hpp"
#include "workbench/phone_input.hpp"
#include "workbench/screenshot.hpp"

namespace telvane::gateway {

namespace beast_http = boost::beast::http;

namespace asio = boost::asio;

namespace {

// The first log file (the gateway's or a device's) whose records do not reach it now, for the
// doctor's log folder check: its failure, and the file when it is a device's.
std::optional<std::string> failing_log_file() {
    for (const util::LogFileStatus& status : util::log_file_statuses()) {
        if (status.healthy) continue;
        if (status.log == "gateway") return status.first_failure;
        return fmt::format("{}: {}", status.file.string(), status.first_failure);
    }
    return std::nullopt;
}

// Counts a REST request by route template, method and status, with its duration.
void count_request(const http::Request& request, unsigned status,
                   std::chrono::steady_clock::time_point started) {
    static util::Counter& requests = util::MetricsRegistry::instance().counter(
        "telvane_http_requests_total", "REST requests answered, by route template, method and status.",
        {"route", "method", "status"});
    static util::Histogram& durations = util::MetricsRegistry::instance().histogram(
        "telvane_http_request_duration_seconds",
        "Time from a REST request's parse to its answer (the stream's hand-over for /events), by route "
        "template and method.",
        {"route", "method"});
    // Each server thread keeps the series it has used, so that a request takes no shared lock.
    struct Series {
        std::atomic<std::uint64_t>* count;
        util::Histogram::Series* duration;
    };
    thread_local std::unordered_map<std::string, Series> known;
    std::string_view method;
    switch (request.method()) {
        case beast_http::verb::get:
        case beast_http::verb::head:
        case beast_http::verb::post:
        case beast_http::verb::put:
        case beast_http::verb::delete_:
        case beast_http::verb::options:
        case beast_http::verb::patch:
            method = beast_http::to_string(request.method());
            break;
        default:
            method = "other";
    }
    const std::string route = rest::RestRoutes::route_template(request.target());
    std::string key = fmt::format("{} {} {}", route, method, status);
    auto found = known.find(key);
    if (found == known.end()) {
        const std::string method_text(method);
        Series series{&requests.with({route, method_text, std::to_string(status)}),
                      &durations.with({route, method_text})};
        found = known.emplace(std::move(key), series).first;
    }
    found->second.count->fetch_add(1, std::memory_order_relaxed);
    durations.observe(*found->second.duration,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// The figures read at each scrape: devices by automation status, screen viewers, event
// subscribers, the process's own.
void add_collectors(std::function<std::vector<device::AutomationStatus>()> statuses,
                    const http::HttpServer& server) {
    auto& registry = util::MetricsRegistry::instance();
    registry.add_collector([statuses = std::move(statuses), &server](util::MetricsWriter& out) {
        std::map<std::string, int> counts;
        for (const device::AutomationStatus status :
             {device::AutomationStatus::error, device::AutomationStatus::on, device::AutomationStatus::off,
              device::AutomationStatus::starting, device::AutomationStatus::stopping,
              device::AutomationStatus::resetting})
            counts[device::text_form(status)] = 0;
        for (const device::AutomationStatus status : statuses())
            ++counts[device::text_form(status)];
        out.family("telvane_devices", "gauge", "Registered devices, by automation status.");
        for (const auto& [status, count] : counts)
            out.sample("telvane_devices", {{"status", status}}, count);
        out.family("telvane_screen_viewers", "gauge",
                   "Open screen bridges (browser viewers of a phone's screen).");
        out.sample("telvane_screen_viewers", {},
                   static_cast<double>(screen::ScreenBridges::instance().total()));
        out.family("telvane_event_subscribers", "gauge", "Open event streams.");
        out.sample("telvane_event_subscribers", {},
                   static_cast<double>(http::EventHub::instance().subscriber_count()));
        out.family("telvane_event_subscribers_dropped_total", "counter",
                   "Event stream subscribers dropped because they did not read their events in time.");
        out.sample("telvane_event_subscribers_dropped_total", {},
                   static_cast<double>(http::EventHub::instance().dropped_count()));
        out.family("telvane_http_connections", "gauge",
                   "Open REST connections, and of them those waiting for their next request (idle).");
        out.sample("telvane_http_connections", {{"state", "open"}},
                   static_cast<double>(server.open_connections()));
        out.sample("telvane_http_connections", {{"state", "idle"}},
                   static_cast<double>(server.idle_connections()));
        util::write_process_metrics(out);
    });
}

}  // namespace

// The address a browser on this host opens: the listening address, or loopback for an address
// that listens everywhere; IPv6 in brackets.
std::string browse_url(const std::string& ip_address, int port) {
    std::string host = ip_address;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return fmt::format("http://{}:{}", host, port);
}

namespace {

// Fire and forget on the shared loop, with any escaping failure logged.
template <typename Awaitable>
void schedule(Awaitable operation, const std::shared_ptr<spdlog::logger>& logger, const std::string& what) {
    asio::co_spawn(shared_loop(), std::move(operation),
                   [logger, what](const std::exception_ptr& error, auto&&...) {
                       if (error) util::log_with_details(*logger, what, error);
                   });
}

}  // namespace

DeviceGateway::DeviceGateway(const Options& options, const std::shared_ptr<spdlog::logger>& logger)
    : _port(options.port),
      _ip_address(options.ip_address),
      _debug(options.debug),
      _loglimit(options.loglimit),
      _logdirectory(options.logdirectory),
      _dev(options.dev),
      _production(options.production),
      _allowed_origins(options.allowed_origins),
      _allowed_hosts(options.allowed_hosts),
      _usage_beacon(options.usage_beacon),
      _upgrade_check(options.upgrade_check),
      _calls_out(std::make_shared<CallsOut>()),
      _logger(logger),
      _shell(logger),
      _loop_work(asio::make_work_guard(shared_loop())) {}

DeviceGateway::~DeviceGateway() {
    if (_event_thread.joinable()) _event_thread.detach();
    if (_start_checks.joinable()) _start_checks.detach();
}

std::string DeviceGateway::_base_url() const {
    return fmt::format("http://{}:{}", _ip_address, _port);
}

void DeviceGateway::_start_background_thread() {
    _event_thread = std::thread([] {
        for (;;) {
            try {
                shared_loop().run();
                return;
            } catch (...) {
                // A handler that throws must not end the loop for everyone else.
                util::log_with_details(*process_log(), "Error occurred on the event loop");
            }
        }
    });
}

int DeviceGateway::start() {
    int status = 0;
    // Before anything holds a descriptor: the REST server's connection bounds follow the limit.
    const DescriptorLimit descriptors = raise_descriptor_limit();
    // Built first, so that Ctrl+C or SIGTERM during the start ends serving at once.
    _server = std::make_unique<http::HttpServer>(
        [this](const http::Request& request, const http::Client& client) {
            const auto started = std::chrono::steady_clock::now();
            http::Response response = _router->handle(request, client);
            count_request(request, response.result_int(), started);
            return response;
        },
        _debug, _logger, 4, http::HttpServer::IDLE_TIMEOUT,
        [this](const http::Request& request, const http::Client&,
               asio::ip::tcp::socket& socket) -> http::UpgradeOutcome {
            if (!boost::beast::websocket::is_upgrade(request)) {
                if (_router && _logcat && request.target().starts_with("/devices/")) {
                    const auto started = std::chrono::steady_clock::now();
                    auto outcome = workbench::take_logcat(request, socket, _router->guard(), *_logcat);
                    if (outcome.taken || outcome.response)
                        count_request(request, outcome.response ? outcome.response->result_int() : 200,
                                      started);
                    return outcome;
                }
                if (!_router || !request.target().starts_with("/events")) return {};
                const auto started = std::chrono::steady_clock::now();
                auto outcome =
                    http::take_event_stream(request, socket, http::EventHub::instance(), _router->guard(),
                                            net::RelayThreads::instance().strand(), _logger);
                if (outcome.taken || outcome.response)
                    count_request(request, outcome.response ? outcome.response->result_int() : 200, started);
                return outcome;
            }
            return screen::upgrade_to_screen(
                request, socket, [this](const std::string& serial) { return _screen_device(serial); },
                [this](const http::Request& r) {
                    // The router's Host and Origin checks; a browser always sends an Origin
                    // with a WebSocket upgrade, and it must be one of the allowed ones.
                    const auto origin = r.find(beast_http::field::origin);
                    return _router && _router->guard().host_allowed(r) &&
                           !http::RequestGuard::origin_repeated(r) &&
                           (origin == r.end() || _router->guard().origin_allowed(origin->value()));
                },
                screen::ScreenServices{screen::ScreenBridges::instance(), net::RelayThreads::instance(),
                                       _logger});
        });
    // The doctor's report runs programs, and a screenshot waits on its phone: not on a worker's
    // loop.
    _server->set_may_block([](const http::Request& request) {
        return request.target().starts_with("/diagnostics") || rest::RestRoutes::waits_on_phone(request);
    });
    try {
        const ProcessValues& values = process_values();
        _logger->info(LOG_STARTING_TELVANE, values.VERSION, values.BUILD_VERSION);
        _logger->info(LOG_DESCRIPTOR_LIMIT, descriptors.soft, descriptors.before, descriptors.hard,
                      _server->connection_limits().total, _server->connection_limits().per_address);
        net::RelayThreads::instance().set_logger(_logger);
        _start_background_thread();

        bool upgrade_flag = true;
        {
            rest::UpgradeCheck upgrade_check(upgrade_check_config(), _logger);
            if (_usage_beacon) {
                _logger->info(LOG_SENDING_BEACON);
                upgrade_check.send_beacon_data(
                    shared_loop(),
                    [calls = _calls_out](const std::string& failure) { calls->beacon_done(failure); });
            } else {
                _logger->info(LOG_BEACON_OFF);
            }
            if (_upgrade_check) {
                _logger->info(LOG_CHECKING_FOR_NEW_VERSION);
                const rest::UpgradeCheckResult upgrade = upgrade_check.check(shared_loop());
                upgrade_flag = upgrade.new_version;
                _upgrade_answered = upgrade.answered;
                _calls_out->upgrade_done(upgrade.answered, upgrade.new_version);
                _logger->info(LOG_NEWEST_VERSION, util::text_form(upgrade_flag));
            } else {
                // Not run: no claim of a newer build (check-for-upgrade says checkRan false).
                upgrade_flag = false;
                _logger->info(LOG_UPGRADE_CHECK_OFF);
            }
        }

        _port_manager = std::make_unique<net::PortRegistry>(_ip_address, _logger);
        _setup_gateway_port();
        // The earlier gateway on this port has let go; no device has been taken in yet.
        device::DeviceSettings::remove_stale_host_copies(values.TEMP_STORAGE_PATH);
        _adb_listener = std::make_unique<adb::AdbListener>(
            post_device_updates(_base_url(), std::chrono::seconds(adb::ADB_LISTENER_POST_TIMEOUT)),
            get_adb_command(), _logger);
        _device_manager = std::make_unique<device::DeviceManager>(
            _logdirectory, _debug, *_port_manager,
            device::DeviceEnvironment{
                .logger = _logger,
                .loop = shared_loop().get_executor(),
                .adb_command = get_adb_command(),
                .storage_folder = values.TEMP_STORAGE_PATH,
                .events = &http::EventHub::instance(),
                .automation = automation::make_automation_factory(
                    automation::AutomationEnvironment{.logger = _logger,
                                                      .host_ip = values.HOST_IP,
                                                      .allowed_hosts = _allowed_hosts,
                                                      .relay_threads = net::RelayThreads::instance(),
                                                      .screen_bridges = screen::ScreenBridges::instance(),
                                                      .apk_directory = zentrie_vnc_server_dist_path()})});
        // A new adb server has none of the forwards and reverses that the old one held for the
        // phones under automation: each phone's automation sets its own up again.
        _adb_listener->on_back_on_new_server(
            [this](const std::string& serial) { _device_manager->set_up_ports_again(serial); });
        // After the device manager, which the listener hands phones to. Kept, so that the stop's
        // kill-server comes after this restart's start-server.
        _adb_restart = asio::co_spawn(shared_loop(), _restart_adb_then_listen(), asio::use_future).share();
        _doctor = std::make_shared<Doctor>(
            DoctorSetup{.adb_command = get_adb_command(),
                        .gateway_running = true,
                        .apk_path = zentrie_vnc_server_dist_path() / automation::ZENTRIE_VNC_SERVER_APK_NAME,
                        .expected_package = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME,
                        .storage_folder = values.TEMP_STORAGE_PATH,
                        .log_directory = _logdirectory,
                        .ip_address = _ip_address,
                        .port = _port,
                        .usage_beacon = _usage_beacon,
                        .upgrade_check = _upgrade_check,
                        .usage_url = usage_url(),
                        .version_url = version_url(),
                        .calls_out = _calls_out,
                        .log_sink_fault = failing_log_file},
            _logger);
        _start_routes(upgrade_flag);
        _start_checks = std::thread(&DeviceGateway::_warn_of_failing_checks, this);

        _logger->info(LOG_STARTING_TO_SERVE, _ip_address, _port);
        _server->run(_ip_address, _port, [this] {
            const std::string pages = browse_url(_ip_address, _port);
            _logger->info(LOG_SERVING_PAGES, pages, pages);
        });
    } catch (...) {
        util::log_with_details(*_logger, LOG_ERROR_STARTING_TELVANE);
        status = 1;
    }
    try {
        stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", util::describe_exception(std::current_exception()).c_str());
        status = 1;
    }
    return status;
}

void DeviceGateway::_setup_gateway_port() {
    if (!_port_manager->sync_check_port_available(_port)) {
        if (!stop_processes_on_port(_base_url())) {
            throw std::runtime_error(fmt::format(GATEWAY_PORT_NOT_AVAILABLE_ERROR, _port));
        }
        const auto deadline = std::chrono::steady_clock::now() + TAKEOVER_RELEASE_TIMEOUT;
        while (!_port_manager->sync_check_port_available(_port) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    schedule(_port_manager->store_port(TELVANE_GATEWAY, _port), _logger,
             "Error occurred registering the gateway port");
}

bool DeviceGateway::stop_processes_on_port(const std::string& base_path) {
    http::HttpRequestSpec request;
    request.method = "POST";
    request.url = base_path + "/shutdown";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = "\"\"";
    request.timeout = TAKEOVER_TIMEOUT;
    request.follow_redirects = false;
    try {
        http::http_request(request);
    } catch (const std::exception& error) {
        // Refused, reset or closed without an answer: the earlier gateway is gone. A time-out
        // means something holds the port and does not let go.
        const std::string what = error.what();
        return what.find("timed out") == std::string::npos && what.find("timeout") == std::string::npos;
    }
    return false;
}

void DeviceGateway::_warn_of_failing_checks() {
    // The stop cancels what this thread runs (adb, aapt) and waits for it to end.
    const adb::RunCanceller::Scope scope(_start_checks_canceller);
    // The adb server is checked once the start's restart of it has ended, and the beacon once
    // it has an outcome; both waits end early when the gateway stops.
    const auto deadline = std::chrono::steady_clock::now() + DOCTOR_START_WAIT;
    const auto waiting = [&] {
        return !_start_checks_canceller.cancelled() && std::chrono::steady_clock::now() < deadline;
    };
    // A copy of its own: the stop may wait on the same restart at the same time.
    const std::shared_future<void> restart = _adb_restart;
    while (restart.valid() && waiting() &&
           restart.wait_for(DOCTOR_STOP_LOOK) == std::future_status::timeout) {
    }
    while (_usage_beacon && waiting() && !_calls_out->beacon())
        _calls_out->wait_for_beacon(DOCTOR_STOP_LOOK);
    if (_start_checks_canceller.cancelled()) return;
    try {
        const std::vector<Check> checks = _doctor->report();
        if (_start_checks_canceller.cancelled()) return;
        for (const Check& check : checks) {
            if (!check.ok)
                _logger->warn(LOG_DOCTOR_CHECK_FAILED, check.name, check.summary, check.fix.value_or(""));
        }
    } catch (...) {
        util::log_with_details(*_logger, "Error occurred checking the installation");
    }
}

asio::awaitable<void> DeviceGateway::_check_adb_start() {
    // Commands are built outside co_await expressions: GCC 12 miscompiles braced lists there.
    std::vector<std::string> kill_server{get_adb_command(), "kill-server"};
    std::vector<std::string> start_server{get_adb_command(), "start-server"};
    try {
        co_await _shell.async_run_command(std::move(kill_server));
        co_await _shell.async_run_command(std::move(start_server));
    } catch (...) {
        util::log_with_details(*_logger, "Error occurred restarting the adb server");
    }
}

asio::awaitable<void> DeviceGateway::_restart_adb_then_listen() {
    co_await _check_adb_start();
    // A listener stopped meanwhile ends at once.
    schedule(_adb_listener->start(), _logger, adb::LOG_ADB_LISTENER_ERROR);
}

std::optional<screen::ScreenDevice> DeviceGateway::_screen_device(const std::string& serial) const {
    if (!_device_manager) return std::nullopt;
    const auto device = _device_manager->find_device(serial);
    if (!device) return std::nullopt;
    return screen::ScreenDevice{device->settings().automation_status() == device::AutomationStatus::on,
                                device->settings().vnc_port()};
}

void DeviceGateway::_start_routes(bool upgrade_flag) {
    _health =
        workbench::HealthMonitor::create([this] { return _device_manager->devices(); },
                                         shared_loop().get_executor(), &http::EventHub::instance(), _logger);
    _health->start();
    util::MetricsRegistry::instance().add_collector(
        [health = _health](util::MetricsWriter& out) { health->write_metrics(out); });
    _devices = std::make_unique<rest::Devices>(*_device_manager, _health.get());
    const ProcessValues& values = process_values();
    _root =
        std::make_unique<rest::Root>([this] { stop(); }, upgrade_flag, _debug,
                                     rest::GatewayFacts{values.TEMP_STORAGE_PATH, _logdirectory,
                                                        values.HOST_IP, values.VERSION, values.BUILD_VERSION},
                                     _logger, static_directory(), template_directory());
    _root->set_upgrade_answered(_upgrade_answered);
    _root->set_upgrade_ran(_upgrade_check);
    _root->set_diagnostics([doctor = _doctor] { return Doctor::to_json(doctor->report()); });
    add_collectors([this] { return _device_manager->automation_statuses(); }, *_server);
    _phone_input = std::make_unique<workbench::PhoneInput>(*_device_manager, shared_loop().get_executor());
    _screenshot = std::make_unique<workbench::Screenshot>(*_device_manager, shared_loop().get_executor());
    _routes = std::make_unique<rest::RestRoutes>(*_devices, *_root, _debug, static_directory(),
                                                 rest::Workbench{_phone_input.get(), _screenshot.get()});
    _logcat_fanout = workbench::LogcatFanout::make(
        shared_loop().get_executor(), workbench::adb_logcat_opener(workbench::LOGCAT_STREAM_COMMAND),
        [this](const std::string& serial) { return _device_manager->find_device(serial) != nullptr; });
    _logcat = std::make_unique<workbench::LogcatServices>(workbench::LogcatServices{
        .fanout = _logcat_fanout,
        .registered =
            [this](const std::string& serial) { return _device_manager->find_device(serial) != nullptr; },
        .dump_opener = workbench::adb_logcat_opener(workbench::LOGCAT_DUMP_COMMAND),
        .strand = [] { return net::RelayThreads::instance().strand(); },
        .logger = _logger});
    _router = std::make_unique<http::Router>(
        *_routes, _debug, http::RequestGuard(_port, _ip_address, _allowed_origins, _allowed_hosts));
}

void DeviceGateway::_wait_on_loop(asio::awaitable<void> operation,
                                  std::chrono::steady_clock::time_point deadline) {
    auto done = asio::co_spawn(shared_loop(), std::move(operation), asio::use_future);
    if (done.wait_until(deadline) == std::future_status::timeout) {
        util::log_with_details(*_logger, LOG_ERROR_SHUTTING_DOWN_DEVICES,
                               std::make_exception_ptr(std::runtime_error("Timed out after 10 seconds")));
        return;
    }
    done.get();
}

void DeviceGateway::stop() {
    std::lock_guard lock(_stop_mutex);
    if (_stopped) return;
    _stopped = true;

    _logger->info(LOG_STARTING_TO_STOP);
    // Every event stream gets this last event and ends; they are waited for (briefly) before the
    // relay threads they run on stop.
    http::EventHub::instance().publish(http::EVENT_GATEWAY_STOPPING, nlohmann::ordered_json::object());
    http::EventHub::instance().close_all();
    screen::ScreenBridges::instance().close_all();
    if (_logcat_fanout) _logcat_fanout->close_all();
    if (_health) _health->stop();
    if (_device_manager) {
        _logger->info(LOG_SHUTTING_DOWN_DEVICE_MANAGER);
        _wait_on_loop(_device_manager->shutdown_manager(), std::chrono::steady_clock::now() + STOP_TIMEOUT);
    }
    if (_port_manager) {
        _logger->info(LOG_SHUTTING_DOWN_PORT_MANAGER);
        schedule(_port_manager->remove_port(TELVANE_GATEWAY, _port), _logger,
                 "Error occurred releasing the gateway port");
    }
    if (_adb_listener) {
        _logger->info(LOG_STOPPING_ADB_LISTENER);
        _adb_listener->stop();
    }
    // The start's checks end before the adb server is killed: their `adb version` must not meet it.
    _start_checks_canceller.cancel();
    if (_start_checks.joinable() && _start_checks.get_id() != std::this_thread::get_id())
        _start_checks.join();
    // An adb restart still running when the start ended is waited for within the same bound:
    // its start-server must not come after this kill-server.
    const auto kill_deadline = std::chrono::steady_clock::now() + STOP_TIMEOUT;
    const std::shared_future<void> restart = _adb_restart;
    if (restart.valid()) restart.wait_until(kill_deadline);
    _wait_on_loop(
        [](adb::ProcessRunner& shell) -> asio::awaitable<void> {
            std::vector<std::string> kill_server{get_adb_command(), "kill-server"};
            co_await shell.async_run_command(std::move(kill_server));
        }(_shell),
        kill_deadline);
    http::EventHub::instance().wait_until_empty(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    close_process_log();
    _loop_work.reset();
    shared_loop().stop();
    // The relays were stopped with the devices; their threads end with the loop.
    net::RelayThreads::instance().stop();
}

}  // namespace telvane::gateway
