// The automation steps that act on the device's screen and on the running VNC server app: wake,
// unlock, home, launch, window waits, keyboard toggles, the monitor, the force-stop.
#include "automation/automation_manager.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "adb/process_runner.hpp"
#include "automation/constants.hpp"
#include "automation/strings.hpp"
#include "util/log_details.hpp"
#include "util/text_form.hpp"

namespace telvane::automation {

namespace asio = boost::asio;
using AM = AutomationManager;

namespace {

// Android key codes, passed as decimal text.
constexpr const char* KEY_WAKE_UP = "224";
constexpr const char* KEY_MENU = "82";
constexpr const char* KEY_HOME = "3";
constexpr const char* KEY_BUTTON_START = "108";  // shows the app's input method
constexpr const char* KEY_ESCAPE = "111";        // hides it again

constexpr const char* LAUNCH_ACTION = "android.intent.action.Main";
constexpr const char* LAUNCH_CATEGORY = "android.intent.category.LAUNCHER";
constexpr const char* INPUT_ACTIVITY_WINDOW = "com.zentrie.vncserverforandroid.InputActivity";
constexpr const char* INPUT_METHOD_WINDOW = "InputMethod";

}  // namespace

// Every attempt sends the key and then asks, so an awake screen passes at once.
asio::awaitable<bool> AM::_turn_on_screen() {
    const double timeout = _shell_timeout();
    std::string cause;
    const bool on = co_await adb::run_command_for_time(
        [this, timeout, &cause]() -> asio::awaitable<bool> {
            std::string key_cause;
            const bool sent = co_await _adb_interface->send_key_event(KEY_WAKE_UP, timeout, &key_cause);
            const bool screen_on = co_await _adb_interface->check_screen_on(timeout, &cause);
            if (!sent) cause = key_cause;
            co_return sent&& screen_on;
        },
        _timings.activity_wait);
    if (!on)
        _report(spdlog::level::err,
                fmt::format(LOG_SCREEN_NOT_ON, util::text_form(_timings.activity_wait), _serial()));
    co_return _noted(on, cause);
}

asio::awaitable<bool> AM::_unlock_screen() {
    const double timeout = _shell_timeout();
    std::string cause;
    const bool unlocked = co_await adb::run_command_for_time(
        [this, timeout, &cause]() -> asio::awaitable<bool> {
            std::string key_cause;
            const bool sent = co_await _adb_interface->send_key_event(KEY_MENU, timeout, &key_cause);
            const bool screen_unlocked = co_await _adb_interface->check_screen_unlocked(timeout, &cause);
            if (!sent) cause = key_cause;
            co_return sent&& screen_unlocked;
        },
        _timings.activity_wait);
    if (!unlocked)
        _report(spdlog::level::err,
                fmt::format(LOG_SCREEN_NOT_UNLOCKED, util::text_form(_timings.activity_wait), _serial()));
    co_return _noted(unlocked, cause);
}

asio::awaitable<bool> AM::_go_to_home() {
    co_return co_await _send_key(KEY_HOME);
}

asio::awaitable<bool> AM::_move_to_homescreen() {
    co_return co_await _send_key(KEY_HOME);
}

asio::awaitable<bool> AM::_send_key(const char* key) {
    std::string cause;
    const bool sent = co_await _adb_interface->send_key_event(key, _shell_timeout(), &cause);
    co_return _noted(sent, cause);
}

// Nothing but the component is passed: the settings file saved before is the app's configuration.
asio::awaitable<bool> AM::_start_vnc_server_on_device() {
    std::string cause;
    const bool started = co_await adb::run_command_for_time(
        [this, &cause](double timeout) {
            return _adb_interface->start_apk(ZENTRIE_VNC_SERVER_ACTIVITY, LAUNCH_ACTION, LAUNCH_CATEGORY,
                                             timeout, &cause);
        },
        _timings.apk_register_wait, _shell_timeout());
    co_return _noted(started, cause);
}

// Reported at INFO: the text names the time limit in seconds although it says attempts.
asio::awaitable<bool> AM::_run_activity_check(std::string keyword) {
    std::string cause;
    const bool visible = co_await adb::run_command_for_time(
        [this, &cause](std::string word, double timeout) {
            return _adb_interface->check_for_window(std::move(word), timeout, &cause);
        },
        _timings.activity_wait, keyword, _shell_timeout());
    if (!visible)
        _report(spdlog::level::info, fmt::format(LOG_ACTIVITY_NOT_VISIBLE, keyword,
                                                 util::text_form(_timings.activity_wait), _serial()));
    co_return _noted(visible, cause);
}

asio::awaitable<bool> AM::_wait_for_input_activity() {
    co_return co_await _run_activity_check(INPUT_ACTIVITY_WINDOW);
}

asio::awaitable<bool> AM::_toggle_keyboard_visibility_on() {
    co_return co_await _send_key(KEY_BUTTON_START);
}

asio::awaitable<bool> AM::_wait_for_keyboard_visible() {
    co_return co_await _run_activity_check(INPUT_METHOD_WINDOW);
}

asio::awaitable<bool> AM::_toggle_keyboard_visibility_off() {
    co_return co_await _send_key(KEY_ESCAPE);
}

// The monitor is a task of its own: the start's time limit does not cancel it. It holds the
// manager until it ends.
asio::awaitable<bool> AM::_start_async_loop() {
    _end_monitor();
    auto cancel = std::make_shared<asio::cancellation_signal>();
    _monitor_cancel = cancel;
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, _run_checks(_run_number, cancel),
                   asio::bind_cancellation_slot(
                       cancel->slot(), [self = shared_from_this(), cancel](const std::exception_ptr& error) {
                           if (error)
                               util::log_with_details(*self->_logger,
                                                      fmt::format(LOG_MONITOR_ERROR, self->_serial()), error);
                       }));
    co_return true;
}

asio::awaitable<void> AM::_run_checks(std::uint64_t run, std::shared_ptr<asio::cancellation_signal> cancel) {
    std::exception_ptr error;
    try {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, _timings.first_look);
        co_await timer.async_wait(asio::use_awaitable);
        bool unanswered = false;  // the last look could not reach the device
        for (;;) {
            const std::uint64_t shortages = _adb_interface->descriptor_shortages();
            const bool running =
                co_await _adb_interface->check_apk_running(ZENTRIE_VNC_SERVER_PACKAGE_NAME, _shell_timeout());
            // Out of descriptors, the look never reached the device: its "not running" is no
            // answer, and automation stays on until one comes.
            const bool answered = running || _adb_interface->descriptor_shortages() == shortages;
            if (!answered && !unanswered) {
                _report(spdlog::level::warn,
                        fmt::format(LOG_MONITOR_NO_DESCRIPTORS, _serial(),
                                    std::chrono::duration<double>(_timings.monitor_period).count()));
            } else if (answered && unanswered) {
                _report(spdlog::level::info, fmt::format(LOG_MONITOR_DESCRIPTORS_BACK, _serial()));
            }
            unanswered = !answered;
            if (answered && !running) break;
            timer.expires_after(_timings.monitor_period);
            co_await timer.async_wait(asio::use_awaitable);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Ended by its run's stop or by a later start.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    // A failed look ends the monitor and leaves the status as it is.
    if (error) {
        util::log_with_details(*_logger, fmt::format(LOG_MONITOR_ERROR, _serial()), error);
        co_return;
    }
    if (_should_stop) co_return;

    // The app has ended by itself. The stop below would end this run's monitor, which is this
    // one: take it out first, so that its own stop does not cancel it.
    if (_monitor_cancel == cancel) _monitor_cancel.reset();
    co_await stop();
    // A start that began during that stop owns the status now.
    if (_run_number == run) co_await _set_automation_status_error();
    _report(spdlog::level::err, fmt::format(LOG_VNC_SERVER_FAILED, _serial()));
}

// A failure here is no failure of the stop: the flag is set, so the monitor ends quietly.
asio::awaitable<bool> AM::_stop_vnc_server() {
    const bool stopped =
        co_await _adb_interface->disable_running_apk(ZENTRIE_VNC_SERVER_PACKAGE_NAME, _shell_timeout());
    if (!stopped) _logger->error(LOG_FAILED_TO_STOP_APK, _serial(), ZENTRIE_VNC_SERVER_PACKAGE_NAME);
    co_return true;
}

}  // namespace telvane::automation
