#include "adb/adb_listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "adb/error.hpp"
#include "adb/server_client.hpp"
#include "adb/server_starter.hpp"
#include "adb/strings.hpp"
#include "util/log_details.hpp"

namespace telvane::adb {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* ADD = "ADD";
constexpr const char* REMOVE = "REMOVE";

bool contains(const std::vector<std::string>& serials, const std::string& serial) {
    return std::find(serials.begin(), serials.end(), serial) != serials.end();
}

std::vector<std::string> ready_serials(const std::vector<DeviceEntry>& devices) {
    std::vector<std::string> serials;
    for (const DeviceEntry& device : devices)
        if (device.state == "device" && !contains(serials, device.serial)) serials.push_back(device.serial);
    return serials;
}

bool cancelled(const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
}

}  // namespace

AdbListener::AdbListener(Report report, std::string adb_command, std::shared_ptr<spdlog::logger> logger,
                         std::chrono::milliseconds retry_interval, std::chrono::milliseconds reconnect_grace)
    : _report(std::move(report)),
      _adb_command(std::move(adb_command)),
      _logger(std::move(logger)),
      _retry_interval(retry_interval),
      _reconnect_grace(reconnect_grace) {}

asio::awaitable<void> AdbListener::start() {
    const auto executor = co_await asio::this_coro::executor;
    auto stop_signal = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(_stop_mutex);
        if (_should_stop) co_return;
        _stop_signal = stop_signal;
    }
    _changed.emplace(executor, asio::steady_timer::time_point::max());
    // The first of the three to end ends the others: the stop signal, or a loop that failed.
    const auto [order, follow_error, report_error, stop_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, _follow(), asio::deferred),
            asio::co_spawn(executor, _report_all(), asio::deferred), stop_signal->async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    for (const std::exception_ptr& error : {follow_error, report_error}) {
        if (!error || order[0] == 2) continue;
        util::log_with_details(*_logger, LOG_ADB_LISTENER_ERROR, error);
    }
    // Nothing of the task stays bound to its executor, which may end before this object.
    _changed.reset();
    std::lock_guard lock(_stop_mutex);
    _stop_signal.reset();
}

void AdbListener::stop() {
    std::lock_guard lock(_stop_mutex);
    _should_stop = true;
    if (!_stop_signal) return;
    // The timer belongs to the task's executor: it is cancelled there, never from here.
    asio::post(_stop_signal->get_executor(), [signal = _stop_signal] { signal->cancel(); });
}

void AdbListener::_wake_reporter() {
    if (_changed) _changed->cancel();
}

asio::awaitable<void> AdbListener::_follow() {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    const auto longest_pause = std::chrono::milliseconds(std::chrono::seconds(ADB_LISTENER_TIMER));
    auto next_pause = std::chrono::milliseconds(ADB_LISTENER_RECONNECT_PAUSE_MS);
    bool connected_before = false;
    bool started_server = false;  // in this outage
    bool server_gone = false;     // the server followed last went away: the next one is new
    while (true) {
        bool streamed = false;
        bool start_server = false;
        try {
            const std::uint16_t port = server_port_from_environment();
            const ServerClient client(port, std::chrono::seconds(SHELL_TIMEOUT));
            co_await client.track_devices([&](const std::vector<DeviceEntry>& devices) {
                if (!streamed) {
                    streamed = true;
                    // Devices that stayed plugged in reach a restarted server a moment later.
                    if (connected_before) _grace_end = Clock::now() + _reconnect_grace;
                    if (connected_before && server_gone) {
                        _logger->warn(LOG_ADB_SERVER_RESTARTED, port);
                        for (const std::string& serial : _last_serials)
                            if (!contains(_back_pending, serial)) _back_pending.push_back(serial);
                    }
                    server_gone = false;
                    connected_before = true;
                    started_server = false;
                    next_pause = std::chrono::milliseconds(ADB_LISTENER_RECONNECT_PAUSE_MS);
                }
                _latest = ready_serials(devices);
                ++_list_count;
                _wake_reporter();
                return true;
            });
        } catch (const AdbError& error) {
            // The server ended the stream or closed the connection (it was killed or restarted),
            // or nothing listens at its port.
            if (connected_before &&
                (error.code() == Errc::connection_closed || error.code() == Errc::server_not_running))
                server_gone = true;
            // As the adb program does when nothing answers: start the server, then ask again.
            start_server = error.code() == Errc::server_not_running && !started_server;
            // A stream that ends is a server that went away: connecting again tells what it knows.
            if (!start_server && !streamed) util::log_with_details(*_logger, LOG_ADB_LISTENER_DEVICES_ERROR);
        } catch (const boost::system::system_error& error) {
            if (cancelled(error)) throw;
            util::log_with_details(*_logger, LOG_ADB_LISTENER_DEVICES_ERROR);
        }
        if (start_server) {
            started_server = true;
            std::exception_ptr failure;
            try {
                co_await ServerStarter::instance().start(_adb_command, _logger);
            } catch (const boost::system::system_error& error) {
                if (cancelled(error)) throw;
                failure = std::current_exception();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) util::log_with_details(*_logger, LOG_ADB_LISTENER_DEVICES_ERROR, failure);
            continue;
        }
        if (streamed) continue;
        pause.expires_after(next_pause);
        co_await pause.async_wait(asio::use_awaitable);
        next_pause = std::min(next_pause * 2, longest_pause);
    }
}

asio::awaitable<void> AdbListener::_report_all() {
    std::uint64_t compared = 0;  // lists taken into account
    std::optional<Clock::time_point> retry_at;
    while (true) {
        const Clock::time_point now = Clock::now();
        const bool grace_over = _grace_end && now >= *_grace_end;
        const bool retry_due = retry_at && now >= *retry_at;
        if (_list_count > 0 && (compared != _list_count || grace_over || retry_due)) {
            compared = _list_count;
            if (grace_over) _grace_end.reset();
            retry_at.reset();
            const std::vector<std::string> serials = _latest;
            bool held_back = false;
            const std::vector<Update> updates = _check_changes(serials, held_back);
            std::vector<std::string> failed_adds;
            std::vector<std::string> failed_removes;
            for (const Update& update : updates) {
                const bool delivered = co_await _call_api(update);
                if (!delivered)
                    (update.action == ADD ? failed_adds : failed_removes).push_back(update.serial);
            }
            // What was not delivered (or held back) stays as it was remembered, and is compared
            // again later.
            std::vector<std::string> remembered;
            for (const std::string& serial : serials)
                if (contains(_last_serials, serial) || !contains(failed_adds, serial))
                    remembered.push_back(serial);
            for (const std::string& serial : _last_serials)
                if (!contains(serials, serial) && (held_back || contains(failed_removes, serial)))
                    remembered.push_back(serial);
            _last_serials = std::move(remembered);
            _tell_back_on_new_server(serials);
            if (!failed_adds.empty() || !failed_removes.empty()) retry_at = Clock::now() + _retry_interval;
            continue;  // a list that came during the reports is compared at once
        }
        Clock::time_point wake = Clock::time_point::max();
        if (retry_at) wake = std::min(wake, *retry_at);
        if (_grace_end) wake = std::min(wake, *_grace_end);
        _changed->expires_at(wake);
        boost::system::error_code woken;
        co_await _changed->async_wait(asio::redirect_error(asio::use_awaitable, woken));
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;
    }
}

std::vector<AdbListener::Update> AdbListener::_check_changes(const std::vector<std::string>& serials,
                                                             bool& held_back) const {
    std::vector<Update> updates;
    for (const std::string& serial : serials) {
        if (!contains(_last_serials, serial)) updates.push_back(Update{serial, ADD});
    }
    for (const std::string& serial : _last_serials) {
        if (contains(serials, serial)) continue;
        if (_grace_end) {
            held_back = true;
            continue;
        }
        updates.push_back(Update{serial, REMOVE});
    }
    return updates;
}

void AdbListener::_tell_back_on_new_server(const std::vector<std::string>& ready) {
    std::vector<std::string> waiting;
    for (const std::string& serial : _back_pending) {
        if (!contains(_last_serials, serial)) continue;  // reported gone: nothing to set up again
        if (!contains(ready, serial)) {
            waiting.push_back(serial);
            continue;
        }
        if (!_back_on_new_server) continue;
        try {
            _back_on_new_server(serial);
        } catch (...) {
            util::log_with_details(*_logger, fmt::format(LOG_ADB_LISTENER_BACK_ERROR, serial));
        }
    }
    _back_pending = std::move(waiting);
}

asio::awaitable<bool> AdbListener::_call_api(const Update& update) {
    bool delivered = false;
    try {
        delivered = co_await _report(update);
        if (!delivered) _logger->error(LOG_ADB_LISTENER_REPORT_ERROR, update.serial, update.action);
    } catch (const boost::system::system_error& error) {
        if (cancelled(error)) throw;
        util::log_with_details(*_logger,
                               fmt::format(LOG_ADB_LISTENER_REPORT_ERROR, update.serial, update.action));
    } catch (...) {
        util::log_with_details(*_logger,
                               fmt::format(LOG_ADB_LISTENER_REPORT_ERROR, update.serial, update.action));
    }
    co_return delivered;
}

}  // namespace telvane::adb
