// Automation of one device: the fixed, named start, stop and reset sequences, the runner that
// carries them out under a time limit, their steps, and the monitor that watches the VNC server
// app while automation is on.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adb/adb_interface.hpp"
#include "automation/constants.hpp"
#include "automation/vnc_app_provisioner.hpp"
#include "automation/vnc_keyboard_provisioner.hpp"
#include "device/automation_service.hpp"
#include "device/consumer_logger.hpp"
#include "device/device_automation.hpp"
#include "device/device_settings.hpp"
#include "util/strict_ordered_dict.hpp"

namespace telvane::net {
class PortRegistry;
class RelayThreads;
}  // namespace telvane::net

namespace telvane::screen {
class ScreenBridges;
}  // namespace telvane::screen

namespace telvane::automation {

// The error a sequence's time limit produces. Its text is empty, so the consumer-log entry of a
// time-out ends with ": ".
class SequenceTimeoutError : public std::runtime_error {
  public:
    SequenceTimeoutError() : std::runtime_error("") {}
};

// The waits of automation. The defaults are the gateway's; tests shorten them.
struct AutomationTimings {
    // The monitor's wait before its first look at the app, and between looks.
    std::chrono::milliseconds first_look = std::chrono::seconds(WAIT_FOR_AUTOMATION_SLEEP);
    std::chrono::milliseconds monitor_period = std::chrono::seconds(DEVICE_MONITOR_TIME);
    // Time limits, in seconds, of the retried steps; the failure messages name them.
    double boot_wait = BOOT_WAIT_TIME;
    double activity_wait = MAXIMUM_WAIT_ACTIVITY;  // screen wake, screen unlock, window waits
    double apk_register_wait = WAIT_FOR_APK_REGISTER;
    // How long one second of `shell_timeout` lasts in a sequence's time limit (steps times
    // shell_timeout). The adb operations still get `shell_timeout` in real seconds.
    std::chrono::duration<double> time_limit_second{1.0};
    // After a start that failed for want of descriptors: the wait before the first look for free
    // ones, and between looks.
    std::chrono::milliseconds descriptor_recovery_wait = std::chrono::seconds(DESCRIPTOR_RECOVERY_WAIT);
};

// What automation takes from the gateway: the process log, the host address that zero-conf
// announces, the threads that move relayed data, the screen bridges that a stop closes, where the
// VNC server app's APK lies, how long the keyboard's provisioning retries, and the waits. The
// threads and the bridges outlive every automation.
struct AutomationEnvironment {
    std::shared_ptr<spdlog::logger> logger;  // the process log
    std::string host_ip;
    // The names that --allowed_hosts adds to this host's own: the Host headers that the remote
    // command servers accept besides this host's names and addresses.
    std::vector<std::string> allowed_hosts = {};
    net::RelayThreads& relay_threads;
    screen::ScreenBridges& screen_bridges;
    std::filesystem::path apk_directory;
    double keyboard_retry_limit = IME_MAX_ATTEMPTS;  // seconds each keyboard provisioning stage retries
    AutomationTimings timings = {};
};

// Owned by its Device, and always held by shared_ptr: the monitor task holds the manager until
// it ends. Holds shared references to the device's consumer log, settings, adb wrapper, device
// logger and provisioners, and a reference to the gateway's port manager, which outlives it.
//
// Everything runs on the shared loop: the sequences, their steps, their failure callbacks and the
// monitor, interleaved at their waits. No lock is taken, and nothing serialises two sequences of
// one device: the status checks at the head of start and stop are the only guard. After the
// settings are created, this class is the only writer of the device's automation status.
//
// A monitor belongs to the start that launched it: it ends when a stop reaches its stop-flag step
// or a later start clears the flag, so an old monitor never stops a newer run.
class AutomationManager : public device::DeviceAutomation,
                          public std::enable_shared_from_this<AutomationManager> {
  public:
    // A step answers true to go on and false to end the sequence; it reports its own failure.
    using Step = boost::asio::awaitable<bool> (AutomationManager::*)();
    using FailureCallback = boost::asio::awaitable<void> (AutomationManager::*)();
    using Sequence = util::StrictOrderedDict<std::string, Step>;
    // Test seam: when set, the runner calls hook(step name, the step) instead of the step.
    using StepHook = std::function<boost::asio::awaitable<bool>(
        const std::string&, std::function<boost::asio::awaitable<bool>()>)>;

    AutomationManager(std::shared_ptr<device::ConsumerLogger> consumer_logger,
                      std::shared_ptr<device::DeviceSettings> device_settings,
                      std::shared_ptr<adb::AdbInterface> adb_interface, net::PortRegistry& port_manager,
                      std::shared_ptr<spdlog::logger> device_logger,
                      std::shared_ptr<VncKeyboardProvisioner> keyboard,
                      std::shared_ptr<VncAppProvisioner> vnc_app, const AutomationEnvironment& environment);

    AutomationManager(const AutomationManager&) = delete;
    AutomationManager& operator=(const AutomationManager&) = delete;

    // Each runs its sequence within (number of steps) x shell_timeout seconds and answers true
    // when every step answered true in time. A failed step, an error or the time limit ends the
    // run with false, the status `error` and the failure message; neither errors nor the time-out
    // leave these operations. At the time limit the step in progress is cancelled where it waits
    // (a host process it started is killed).
    boost::asio::awaitable<bool> start() override;
    boost::asio::awaitable<bool> stop() override;
    boost::asio::awaitable<bool> reset() override;

    // A new adb server lists the device again: with automation on or starting, every service of
    // the run that has started sets up again what the old server held (the port forwarders their
    // forward or reverse), each reporting its outcome. Where that fails the status becomes
    // `error` with the failure's message; during a start, the start fails at its status step
    // instead. A stop that begins meanwhile wins: nothing more is set up, nothing is changed.
    boost::asio::awaitable<void> set_up_ports_again() override;

    const Sequence& start_sequence() const { return _start_sequence; }
    const Sequence& stop_sequence() const { return _stop_sequence; }
    const Sequence& reset_sequence() const { return _reset_sequence; }

    bool should_stop() const { return _should_stop; }
    // The current run's services, in the order they were created. The service-creating steps
    // append to it; start and stop take them in this order.
    std::vector<std::shared_ptr<device::AutomationService>>& stoppable_automation_services() {
        return _stoppable_automation_services;
    }

    void set_step_hook(StepHook hook) { _step_hook = std::move(hook); }

  private:
    static Sequence _make_start_sequence();
    static Sequence _make_stop_sequence();
    static Sequence _make_reset_sequence();

    // The runner (automation_manager.cpp).
    boost::asio::awaitable<bool> _run_within_time_limit(const Sequence& sequence,
                                                        FailureCallback failure_callback,
                                                        const char* timed_out_message,
                                                        bool failure_callback_on_timeout);
    boost::asio::awaitable<bool> _internal_call(const Sequence& sequence, FailureCallback failure_callback);
    // _run_within_time_limit, counted in the metrics of the sequence `name` (runs, and failures by
    // the step that failed or was in progress at the time limit).
    boost::asio::awaitable<bool> _run_counted(const char* name, const Sequence& sequence,
                                              FailureCallback failure_callback, const char* timed_out_message,
                                              bool failure_callback_on_timeout);
    // A start that failed while the gateway was out of descriptors: once they are free again,
    // stop and start once more, unless another sequence has begun meanwhile; at most
    // DESCRIPTOR_RECOVERY_ATTEMPTS times in a row. Holds the manager only while it acts.
    static boost::asio::awaitable<void> _recover_start(std::weak_ptr<AutomationManager> manager,
                                                       std::uint64_t sequence);
    boost::asio::awaitable<void> _failed_start();
    boost::asio::awaitable<void> _failed_stop();
    boost::asio::awaitable<void> _failed_reset();

    // Status and stop-flag steps (automation_manager.cpp).
    boost::asio::awaitable<bool> _ensure_automation_status_off();
    boost::asio::awaitable<bool> _ensure_automation_status_not_off();
    boost::asio::awaitable<bool> _set_automation_status_starting();
    boost::asio::awaitable<bool> _set_automation_status_stopping();
    boost::asio::awaitable<bool> _set_automation_status_resetting();
    boost::asio::awaitable<bool> _set_automation_status_on();
    boost::asio::awaitable<bool> _set_automation_status_off();
    boost::asio::awaitable<bool> _set_automation_status_error();
    boost::asio::awaitable<bool> _set_stop_off();
    boost::asio::awaitable<bool> _set_stop();

    // Checks, ports, provisioning, settings, services, closing messages (automation_steps.cpp).
    boost::asio::awaitable<bool> _check_startup_conditions();
    boost::asio::awaitable<bool> _check_old_device();
    boost::asio::awaitable<bool> _ensure_reverse_connection_has_wifi();
    boost::asio::awaitable<bool> _reset_vnc_server();
    boost::asio::awaitable<bool> _remove_vnc_port();
    boost::asio::awaitable<bool> _remove_remote_adb_port();
    boost::asio::awaitable<bool> _assign_vnc_port();
    boost::asio::awaitable<bool> _assign_remote_adb_port();
    boost::asio::awaitable<bool> _check_vnc_server_requirements();
    boost::asio::awaitable<bool> _check_keyboard_requirements();
    boost::asio::awaitable<bool> _ensure_keep_connected_never_share();
    boost::asio::awaitable<bool> _save_settings();
    boost::asio::awaitable<bool> _create_log_accumulator_service();
    boost::asio::awaitable<bool> _create_zero_conf_service();
    boost::asio::awaitable<bool> _create_stoppable_server_service();
    boost::asio::awaitable<bool> _forward_vnc_port();
    boost::asio::awaitable<bool> _forward_remote_adb_port();
    // A port forwarder whose relay runs on the caller's loop.
    boost::asio::awaitable<std::shared_ptr<device::AutomationService>> _make_port_forwarder(bool forward,
                                                                                            const char* kind,
                                                                                            int port);
    boost::asio::awaitable<bool> _start_stoppable_services();
    boost::asio::awaitable<bool> _stop_stoppable_services();
    boost::asio::awaitable<bool> _log_start();
    boost::asio::awaitable<bool> _log_shutdown();
    boost::asio::awaitable<bool> _log_reset();
    // 0 when no port was found (and then reported, unless the requested port was 0).
    boost::asio::awaitable<int> _auto_assign_port(int port, const char* kind, bool hold = false);
    boost::asio::awaitable<bool> _check_and_store_port(int port, const char* kind);

    // Screen, launch, windows, keyboard, monitor, force-stop (automation_screen_steps.cpp).
    boost::asio::awaitable<bool> _turn_on_screen();
    boost::asio::awaitable<bool> _unlock_screen();
    boost::asio::awaitable<bool> _go_to_home();
    boost::asio::awaitable<bool> _move_to_homescreen();
    boost::asio::awaitable<bool> _start_vnc_server_on_device();
    boost::asio::awaitable<bool> _wait_for_input_activity();
    boost::asio::awaitable<bool> _toggle_keyboard_visibility_on();
    boost::asio::awaitable<bool> _wait_for_keyboard_visible();
    boost::asio::awaitable<bool> _toggle_keyboard_visibility_off();
    boost::asio::awaitable<bool> _start_async_loop();
    boost::asio::awaitable<bool> _stop_vnc_server();
    boost::asio::awaitable<bool> _run_activity_check(std::string keyword);
    // Sends the key once; its failure's cause is kept.
    boost::asio::awaitable<bool> _send_key(const char* key);
    // The monitor of the run numbered `run`; ends quietly when `cancel` is emitted.
    boost::asio::awaitable<void> _run_checks(std::uint64_t run,
                                             std::shared_ptr<boost::asio::cancellation_signal> cancel);
    // Ends the monitor of the current run, if there is one.
    void _end_monitor();

    // The message at `level` on the process log and, with the same text, in the consumer log.
    void _report(spdlog::level::level_enum level, const std::string& message);
    // The failure's cause, when there is one, as the line after the failure's message.
    void _report_cause();
    // Keeps `cause` as the run's failure cause unless one is kept already; answers `ok`.
    bool _noted(bool ok, const std::string& cause);
    const std::string& _serial() const { return _device_settings->serial(); }
    double _shell_timeout() const { return static_cast<double>(_device_settings->shell_timeout()); }

    const std::shared_ptr<device::ConsumerLogger> _consumer_logger;
    const std::shared_ptr<device::DeviceSettings> _device_settings;
    const std::shared_ptr<adb::AdbInterface> _adb_interface;
    net::PortRegistry& _port_manager;
    const std::shared_ptr<spdlog::logger> _device_logger;  // for the log capture service; may be null
    const std::shared_ptr<VncKeyboardProvisioner> _keyboard;
    const std::shared_ptr<VncAppProvisioner> _vnc_app;
    const std::shared_ptr<spdlog::logger> _logger;
    const std::string _host_ip;
    const std::vector<std::string> _allowed_hosts;
    net::RelayThreads& _relay_threads;
    screen::ScreenBridges& _screen_bridges;
    const AutomationTimings _timings;
    const Sequence _start_sequence;
    const Sequence _stop_sequence;
    const Sequence _reset_sequence;

    // Shared with a sequence that may be suspended in a service's start or stop: each holds the
    // services it is working on until it is done with them.
    std::vector<std::shared_ptr<device::AutomationService>> _stoppable_automation_services;
    // True from a stop's stop-flag step until the next start's; read by the monitor.
    bool _should_stop = false;
    // Counts the starts that have cleared the stop flag: the number of the current run.
    std::uint64_t _run_number = 0;
    // Counts the sequences begun (start, stop, reset): a recovery acts only if none began since
    // the failed start it follows.
    std::uint64_t _sequences_begun = 0;
    // The recoveries in a row so far; 0 once a start is not a recovery's.
    int _recovery_attempts = 0;
    bool _recovering = false;  // the start running is a recovery's
    // Ends the current run's monitor; null when none runs or it has taken itself out.
    std::shared_ptr<boost::asio::cancellation_signal> _monitor_cancel;
    StepHook _step_hook;
    // The step the current run is in (a name from the sequence tables), the text that the
    // status `error` is published with, and what the device or adb said of the failure (empty
    // when nothing was said); all set on the loop by the run.
    std::string _current_step;
    std::string _failure_message;
    std::string _failure_cause;
    // Why a port could not be set up again for a new adb server while the run was starting; the
    // start fails at its status step `on` with it. Cleared when a run begins.
    std::string _ports_failure;
};

}  // namespace telvane::automation
