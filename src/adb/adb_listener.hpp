// Notices Android devices being attached to and detached from the host, and reports every change.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adb/constants.hpp"

namespace telvane::adb {

// Follows the adb server's device list (host:track-devices-l: the server sends the whole list at
// once and again at every change), compares the ready devices (state `device`) with the devices
// it remembers, and reports ADD or REMOVE for each difference, one after another: ADDs in the
// server's order first, then REMOVEs in the remembered order.
//
// It survives failures and loses no device. When the server ends the stream (it was killed or
// restarted) or cannot be reached, the listener connects again (after `adb start-server` once
// when nothing answers, then with pauses that grow to ADB_LISTENER_TIMER) and compares the new
// server's lists with what it remembers, so a device is neither missed nor reported twice. After
// such a reconnection a remembered device may be missing for `reconnect_grace` before it is
// reported gone: a restarted server needs a moment to find the devices that stayed plugged in.
// An update that was not delivered (the report answered false or threw, which is logged with
// details) is not taken into the remembered devices and is compared again after `retry_interval`:
// a device attached before the REST server listens is still reported.
//
// A server that went away (its stream ended, or nothing answered at its port) and a server that
// answers again are two servers: the new one holds none of the forwards of the old one, and the
// devices dropped the reverses they had set up for the old one's connection. The listener logs
// that as a WARNING and hands each device it had taken in to `BackOnNewServer` once the new
// server lists it as ready again. A stream that broke while its server lived on (a reply that is
// not the protocol) is no new server.
class AdbListener {
  public:
    // One change to report: the serial and the action word, "ADD" or "REMOVE".
    struct Update {
        std::string serial;
        std::string action;
        bool operator==(const Update&) const = default;
    };
    // Delivers one update; true when it was delivered. Runs on the listener's executor.
    using Report = std::function<boost::asio::awaitable<bool>(const Update&)>;
    // Told the serial of a device that a new server lists again; runs on the listener's executor
    // and must not wait (it schedules what takes time). An error it throws is logged.
    using BackOnNewServer = std::function<void(const std::string& serial)>;

    // adb_command is the adb program, for `adb start-server` when the server does not answer.
    AdbListener(Report report, std::string adb_command, std::shared_ptr<spdlog::logger> logger,
                std::chrono::milliseconds retry_interval = std::chrono::seconds(ADB_LISTENER_TIMER),
                std::chrono::milliseconds reconnect_grace =
                    std::chrono::milliseconds(ADB_LISTENER_RECONNECT_GRACE_MS));

    // Set before start(); none: nobody is told.
    void on_back_on_new_server(BackOnNewServer handler) { _back_on_new_server = std::move(handler); }

    // Follows the device list until stop() is called, on the executor of the awaiting coroutine,
    // which must not run its handlers on two threads at once (one loop thread, or a strand).
    // A listener follows once: it is not restarted. It must outlive this task.
    boost::asio::awaitable<void> start();

    // Ends the task: what it awaits (the stream, a report in progress, a pause) is cancelled.
    // Returns at once; callable from any thread, before, during or after start().
    void stop();

  private:
    // Keeps a track-devices stream open, reconnecting as needed; hands every list to _report_all.
    boost::asio::awaitable<void> _follow();
    // Reports the differences whenever a list came, a retry is due or a grace period ended.
    boost::asio::awaitable<void> _report_all();
    // The differences between `serials` and the remembered devices; REMOVEs are left out (and
    // `held_back` set) while the grace after a reconnection lasts.
    std::vector<Update> _check_changes(const std::vector<std::string>& serials, bool& held_back) const;
    boost::asio::awaitable<bool> _call_api(const Update& update);
    // Hands the devices waiting for a new server that `ready` lists to _back_on_new_server, and
    // forgets those that were reported gone.
    void _tell_back_on_new_server(const std::vector<std::string>& ready);
    void _wake_reporter();

    Report _report;
    BackOnNewServer _back_on_new_server;
    std::string _adb_command;
    std::shared_ptr<spdlog::logger> _logger;
    std::chrono::milliseconds _retry_interval;
    std::chrono::milliseconds _reconnect_grace;

    // Touched only by the task's two coroutines, on its executor.
    std::vector<std::string> _last_serials;  // remembered: reported and delivered
    std::vector<std::string> _latest;        // ready serials of the server's last list
    std::uint64_t _list_count = 0;           // lists received so far
    std::optional<std::chrono::steady_clock::time_point> _grace_end;
    // Remembered devices that a new server has not listed as ready yet; at most _last_serials.
    std::vector<std::string> _back_pending;
    std::optional<boost::asio::steady_timer> _changed;  // the reporter's wait; cancelled to wake it

    std::atomic<bool> _should_stop{false};
    // The stop signal of the running task, shared so that a cancel posted by stop() stays valid
    // whatever becomes of this object. The mutex guards the pointer only.
    std::mutex _stop_mutex;
    std::shared_ptr<boost::asio::steady_timer> _stop_signal;
};

}  // namespace telvane::adb
