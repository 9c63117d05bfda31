// The sequences, the runner with its time limit and failure callbacks, and the status and
// stop-flag steps. The other steps are in automation_steps.cpp and automation_screen_steps.cpp.
#include "automation/automation_manager.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "automation/strings.hpp"
#include "net/port_registry.hpp"
#include "screen/screen_bridges.hpp"
#include "util/log_details.hpp"
#include "util/metrics.hpp"

namespace telvane::automation {

namespace asio = boost::asio;
using AM = AutomationManager;

AM::Sequence AM::_make_start_sequence() {
    return {
        {"ensure automation is off", &AM::_ensure_automation_status_off},
        {"set automation status to starting", &AM::_set_automation_status_starting},
        {"set stop off", &AM::_set_stop_off},
        {"check device booted correctly", &AM::_check_startup_conditions},
        {"check if device is incompatible with Telvane", &AM::_check_old_device},
        {"check for reverse connection wifi", &AM::_ensure_reverse_connection_has_wifi},
        {"remove vnc server from device", &AM::_reset_vnc_server},
        {"remove vnc port", &AM::_remove_vnc_port},
        {"remove remote adb port", &AM::_remove_remote_adb_port},
        {"assign vnc port", &AM::_assign_vnc_port},
        {"assign remote adb port", &AM::_assign_remote_adb_port},
        {"check android vnc server", &AM::_check_vnc_server_requirements},
        {"check vnc server keyboard", &AM::_check_keyboard_requirements},
        {"ensure keep connected is true if never_share", &AM::_ensure_keep_connected_never_share},
        {"save settings to device", &AM::_save_settings},
        {"create service to log vnc logs to file", &AM::_create_log_accumulator_service},
        {"create zero conf service", &AM::_create_zero_conf_service},
        {"create stoppable server", &AM::_create_stoppable_server_service},
        {"create forward for vnc port", &AM::_forward_vnc_port},
        {"create forward for remote adb port", &AM::_forward_remote_adb_port},
        {"turn on screen to check for keyboard", &AM::_turn_on_screen},
        {"unlock screen to check for keyboard", &AM::_unlock_screen},
        {"move phone to home page", &AM::_go_to_home},
        {"start vnc server running on device", &AM::_start_vnc_server_on_device},
        {"wait for input activity", &AM::_wait_for_input_activity},
        {"toggle keyboard on", &AM::_toggle_keyboard_visibility_on},
        {"wait for keyboard to be visible", &AM::_wait_for_keyboard_visible},
        {"toggle keyboard visibility", &AM::_toggle_keyboard_visibility_off},
        {"start all stoppable services", &AM::_start_stoppable_services},
        {"start looping for service shutdown", &AM::_start_async_loop},
        {"move screen on device to homescreen", &AM::_move_to_homescreen},
        {"set automation status to on", &AM::_set_automation_status_on},
        {"log that we have started automation", &AM::_log_start},
    };
}

AM::Sequence AM::_make_stop_sequence() {
    return {
        {"ensure automation is not off", &AM::_ensure_automation_status_not_off},
        {"set automation status to stopping", &AM::_set_automation_status_stopping},
        {"set_stop", &AM::_set_stop},
        {"stop vnc server running on device", &AM::_stop_vnc_server},
        {"stop all stoppable services", &AM::_stop_stoppable_services},
        {"check if device is incompatible with Telvane", &AM::_check_old_device},
        {"remove vnc server from device", &AM::_reset_vnc_server},
        {"remove vnc port", &AM::_remove_vnc_port},
        {"remove remote adb port", &AM::_remove_remote_adb_port},
        {"set automation status to off", &AM::_set_automation_status_off},
        {"log that we have shutdown", &AM::_log_shutdown},
    };
}

AM::Sequence AM::_make_reset_sequence() {
    return {
        {"check if device is incompatible with Telvane", &AM::_check_old_device},
        {"set automation status to resetting", &AM::_set_automation_status_resetting},
        {"remove vnc server from device", &AM::_reset_vnc_server},
        {"remove vnc port", &AM::_remove_vnc_port},
        {"remove remote adb port", &AM::_remove_remote_adb_port},
        {"set automation status to off", &AM::_set_automation_status_off},
        {"log that we have reset device", &AM::_log_reset},
    };
}

namespace {

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

asio::awaitable<bool> is_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Far beyond any real run; keeps the conversion to the timer's clock from overflowing.
constexpr double LONGEST_TIME_LIMIT = 1e9;

}  // namespace

AutomationManager::AutomationManager(std::shared_ptr<device::ConsumerLogger> consumer_logger,
                                     std::shared_ptr<device::DeviceSettings> device_settings,
                                     std::shared_ptr<adb::AdbInterface> adb_interface,
                                     net::PortRegistry& port_manager,
                                     std::shared_ptr<spdlog::logger> device_logger,
                                     std::shared_ptr<VncKeyboardProvisioner> keyboard,
                                     std::shared_ptr<VncAppProvisioner> vnc_app,
                                     const AutomationEnvironment& environment)
    : _consumer_logger(std::move(consumer_logger)),
      _device_settings(std::move(device_settings)),
      _adb_interface(std::move(adb_interface)),
      _port_manager(port_manager),
      _device_logger(std::move(device_logger)),
      _keyboard(std::move(keyboard)),
      _vnc_app(std::move(vnc_app)),
      _logger(environment.logger),
      _host_ip(environment.host_ip),
      _allowed_hosts(environment.allowed_hosts),
      _relay_threads(environment.relay_threads),
      _screen_bridges(environment.screen_bridges),
      _timings(environment.timings),
      _start_sequence(_make_start_sequence()),
      _stop_sequence(_make_stop_sequence()),
      _reset_sequence(_make_reset_sequence()) {}

namespace {

// True when `count` descriptors can be opened at once (they are closed again at once).
bool descriptors_to_spare(int count) {
    std::vector<int> opened;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        opened.push_back(fd);
    }
    for (const int fd : opened)
        ::close(fd);
    return static_cast<int>(opened.size()) == count;
}

}  // namespace

asio::awaitable<bool> AM::start() {
    co_return co_await _run_counted("start", _start_sequence, &AM::_failed_start, LOG_START_TIMED_OUT, true);
}

asio::awaitable<bool> AM::stop() {
    co_return co_await _run_counted("stop", _stop_sequence, &AM::_failed_stop, LOG_STOP_TIMED_OUT, true);
}

asio::awaitable<bool> AM::reset() {
    co_return co_await _run_counted("reset", _reset_sequence, &AM::_failed_reset, LOG_RESET_TIMED_OUT, false);
}

asio::awaitable<bool> AM::_run_counted(const char* name, const Sequence& sequence,
                                       FailureCallback failure_callback, const char* timed_out_message,
                                       bool failure_callback_on_timeout) {
    static util::Counter& runs = util::MetricsRegistry::instance().counter(
        "telvane_sequences_total", "Automation sequences run, by sequence.", {"sequence"});
    static util::Counter& failures = util::MetricsRegistry::instance().counter(
        "telvane_sequence_failures_total",
        "Automation sequences that failed, by sequence and the step that failed or was cut off by the time "
        "limit.",
        {"sequence", "step"});
    runs.add({name});
    _current_step.clear();
    _failure_message.clear();
    _failure_cause.clear();
    const std::uint64_t sequence_number = ++_sequences_begun;
    const bool start = &sequence == &_start_sequence;
    if (start && !std::exchange(_recovering, false)) _recovery_attempts = 0;
    const std::uint64_t shortages = _adb_interface->descriptor_shortages();
    const bool done = co_await _run_within_time_limit(sequence, failure_callback, timed_out_message,
                                                      failure_callback_on_timeout);
    if (!done) failures.add({name, _current_step.empty() ? "none" : _current_step});
    // The run may have failed for want of a descriptor rather than on the device: an adb
    // conversation could not be opened, or the process has none to spare now (a socket, a file or
    // a pipe of a step could not be opened). A start is tried again once descriptors are free (a
    // few times); otherwise the log says what to do.
    if (!done && (_adb_interface->descriptor_shortages() != shortages ||
                  !descriptors_to_spare(DESCRIPTORS_TO_SPARE))) {
        if (start && _recovery_attempts < DESCRIPTOR_RECOVERY_ATTEMPTS) {
            ++_recovery_attempts;
            _report(spdlog::level::err, fmt::format(LOG_START_WAITS_FOR_DESCRIPTORS, _serial()));
            // Named before they meet a co_await: GCC 12 destroys a lambda converted in an
            // expression that awaits twice.
            const auto executor = co_await asio::this_coro::executor;
            auto report_failure = [logger = _logger, serial = _serial()](const std::exception_ptr& error) {
                if (error) util::log_with_details(*logger, fmt::format(LOG_MONITOR_ERROR, serial), error);
            };
            asio::co_spawn(executor, _recover_start(weak_from_this(), sequence_number),
                           std::move(report_failure));
        } else {
            _report(spdlog::level::err, fmt::format(LOG_DESCRIPTORS_RAN_OUT, _serial()));
        }
    }
    co_return done;
}

asio::awaitable<bool> AM::_run_within_time_limit(const Sequence& sequence, FailureCallback failure_callback,
                                                 const char* timed_out_message,
                                                 bool failure_callback_on_timeout) {
    // Read once: a change of shell_timeout during the run does not move its limit.
    const double limit =
        static_cast<double>(sequence.size()) * _shell_timeout() * _timings.time_limit_second.count();
    if (limit > 0) {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor,
                                 std::chrono::duration_cast<asio::steady_timer::duration>(
                                     std::chrono::duration<double>(std::min(limit, LONGEST_TIME_LIMIT))));
        // The first to finish wins; the other is cancelled and awaited. A cancelled run stops in
        // the step in progress, where it waits, and runs no further step and no failure callback.
        auto [order, run_error, result, timer_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, _internal_call(sequence, failure_callback), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (run_error) std::rethrow_exception(run_error);
            co_return result;
        }
    }
    // A limit of 0 or less has passed before the first step.
    const std::string message = fmt::format(fmt::runtime(timed_out_message), _serial());
    const SequenceTimeoutError timeout;
    util::log_with_details(*_logger, message, std::make_exception_ptr(timeout));
    _failure_message = message + ": " + timeout.what();
    _consumer_logger->log(_failure_message);
    if (failure_callback_on_timeout) {
        co_await (this->*failure_callback)();
    } else {
        co_await _set_automation_status_error();
        _report_cause();
    }
    co_return false;
}

asio::awaitable<bool> AM::_internal_call(const Sequence& sequence, FailureCallback failure_callback) {
    for (const auto& [name, step] : sequence) {
        _current_step = name;
        _logger->info(LOG_EXECUTING_SEQUENCE_CALL, name);
        bool result = false;
        std::exception_ptr error;
        try {
            if (_step_hook) {
                result = co_await _step_hook(name, [this, step = step] { return (this->*step)(); });
            } else {
                result = co_await (this->*step)();
            }
        } catch (...) {
            error = std::current_exception();
        }
        // The time limit has cancelled the run: that is no failure of the step. The run ends here.
        const bool cancelled = co_await is_cancelled();
        if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
        if (error) _logger->error(LOG_SEQUENCE_STEP_EXCEPTION, name, error_text(error));
        if (!result) {
            if (failure_callback) co_await (this->*failure_callback)();
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<void> AM::_recover_start(std::weak_ptr<AutomationManager> manager, std::uint64_t sequence) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        std::chrono::milliseconds wait{0};
        {
            const auto self = manager.lock();
            if (!self || self->_sequences_begun != sequence) co_return;  // gone, or acted on since
            wait = self->_timings.descriptor_recovery_wait;
        }
        timer.expires_after(wait);
        co_await timer.async_wait(asio::use_awaitable);
        const auto self = manager.lock();
        if (!self || self->_sequences_begun != sequence) co_return;
        if (!descriptors_to_spare(DESCRIPTORS_TO_SPARE)) continue;
        self->_report(spdlog::level::info, fmt::format(LOG_START_AGAIN_AFTER_DESCRIPTORS, self->_serial()));
        co_await self->stop();
        if (self->_device_settings->automation_status() != device::AutomationStatus::off) co_return;
        self->_recovering = true;
        co_await self->start();
        co_return;
    }
}

asio::awaitable<void> AM::_failed_start() {
    const std::string message = fmt::format(LOG_FAILED_START, _serial());
    if (_failure_message.empty()) _failure_message = message;
    co_await _set_automation_status_error();
    _report(spdlog::level::err, message);
    _report_cause();
}

asio::awaitable<void> AM::_failed_stop() {
    const std::string message = fmt::format(LOG_FAILED_STOP, _serial());
    if (_failure_message.empty()) _failure_message = message;
    co_await _set_automation_status_error();
    _report(spdlog::level::err, message);
    _report_cause();
}

asio::awaitable<void> AM::_failed_reset() {
    const std::string message = fmt::format(LOG_FAILED_RESET, _serial());
    if (_failure_message.empty()) _failure_message = message;
    co_await _set_automation_status_error();
    _report(spdlog::level::err, message);
    _report_cause();
}

asio::awaitable<bool> AM::_ensure_automation_status_off() {
    co_return _device_settings->automation_status() == device::AutomationStatus::off;
}

asio::awaitable<bool> AM::_ensure_automation_status_not_off() {
    co_return _device_settings->automation_status() != device::AutomationStatus::off;
}

asio::awaitable<bool> AM::_set_automation_status_starting() {
    _device_settings->set_automation_status(device::AutomationStatus::starting);
    co_return true;
}

asio::awaitable<bool> AM::_set_automation_status_stopping() {
    _device_settings->set_automation_status(device::AutomationStatus::stopping);
    _screen_bridges.close(_serial());
    co_return true;
}

asio::awaitable<bool> AM::_set_automation_status_resetting() {
    _device_settings->set_automation_status(device::AutomationStatus::resetting);
    _screen_bridges.close(_serial());
    co_return true;
}

// A port that a new adb server could not get again during the start fails the start here.
asio::awaitable<bool> AM::_set_automation_status_on() {
    if (!_ports_failure.empty()) {
        _failure_message = std::exchange(_ports_failure, {});
        co_return false;
    }
    _device_settings->set_automation_status(device::AutomationStatus::on);
    co_return true;
}

asio::awaitable<bool> AM::_set_automation_status_off() {
    _device_settings->set_automation_status(device::AutomationStatus::off);
    _screen_bridges.close(_serial());
    co_return true;
}

asio::awaitable<bool> AM::_set_automation_status_error() {
    _device_settings->set_automation_status(device::AutomationStatus::error, _failure_message, _current_step,
                                            _failure_cause);
    _screen_bridges.close(_serial());
    co_return true;
}

// A new run begins here: a monitor of an earlier run must not take the cleared flag for its own.
asio::awaitable<bool> AM::_set_stop_off() {
    _should_stop = false;
    _ports_failure.clear();
    ++_run_number;
    _end_monitor();
    co_return true;
}

// The run's stop begins here; its monitor ends now instead of at its next look.
asio::awaitable<bool> AM::_set_stop() {
    _should_stop = true;
    _end_monitor();
    co_return true;
}

asio::awaitable<void> AM::set_up_ports_again() {
    const std::uint64_t run = _run_number;
    // The run is still the one this began in, and no stop has begun.
    const auto running = [this, run] {
        const device::AutomationStatus status = _device_settings->automation_status();
        return _run_number == run && !_should_stop &&
               (status == device::AutomationStatus::on || status == device::AutomationStatus::starting);
    };
    if (!running()) co_return;
    std::optional<std::string> failure;
    const auto services = _stoppable_automation_services;
    for (const auto& service : services) {
        if (!running()) co_return;
        std::optional<std::string> failed;
        try {
            failed = co_await service->set_up_again();
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) throw;
            failed = fmt::format(LOG_PORTS_SET_UP_AGAIN_ERROR, _serial(), error.what());
            _report(spdlog::level::err, *failed);
        } catch (const std::exception& error) {
            failed = fmt::format(LOG_PORTS_SET_UP_AGAIN_ERROR, _serial(), error.what());
            _report(spdlog::level::err, *failed);
        }
        if (failed && !failure) failure = std::move(failed);
    }
    if (!failure || !running()) co_return;
    if (_device_settings->automation_status() == device::AutomationStatus::starting) {
        _ports_failure = *failure;
        co_return;
    }
    _failure_message = *failure;
    _current_step = SET_UP_PORTS_AGAIN_STEP;
    co_await _set_automation_status_error();
}

void AM::_end_monitor() {
    if (auto cancel = std::exchange(_monitor_cancel, nullptr))
        cancel->emit(asio::cancellation_type::terminal);
}

void AM::_report(spdlog::level::level_enum level, const std::string& message) {
    _logger->log(level, message);
    _consumer_logger->log(message);
}

void AM::_report_cause() {
    if (!_failure_cause.empty()) _report(spdlog::level::err, fmt::format(LOG_FAILURE_CAUSE, _failure_cause));
}

bool AM::_noted(bool ok, const std::string& cause) {
    if (!ok && _failure_cause.empty()) _failure_cause = cause;
    return ok;
}

}  // namespace telvane::automation
