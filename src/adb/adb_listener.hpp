// Notices Android devices being attached to and detached from the host, and reports every change
// to the gateway's own REST API.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adb/adb_interface.hpp"
#include "adb/constants.hpp"

namespace telvane::adb {

// Asks adb for the ready devices at every poll, compares them with the devices it remembers, and
// POSTs `<base_path>/devices/<serial>/ADD` or `/REMOVE` for each difference, one after another.
//
// It survives failures and loses no device: a poll whose adb cannot be run, or a POST that gets no
// HTTP answer within its time limit, is logged with details and the polling goes on. An update
// that was not delivered is not taken into the remembered devices, so the next poll sends it
// again: a device attached before the REST server listens is still reported. Any HTTP answer,
// whatever its status, counts as delivered.
class AdbListener {
  public:
    // One change to report: the serial and the action word, "ADD" or "REMOVE".
    struct Update {
        std::string serial;
        std::string action;
        bool operator==(const Update&) const = default;
    };

    // base_path is the gateway base URL (http://address:port). poll_interval is the pause between
    // polls; post_timeout bounds each POST, so that a gateway that never answers cannot hold the
    // polling up.
    explicit AdbListener(
        std::string base_path, std::chrono::milliseconds poll_interval, std::string adb_command,
        std::shared_ptr<spdlog::logger> logger,
        std::chrono::milliseconds post_timeout = std::chrono::seconds(ADB_LISTENER_POST_TIMEOUT));

    // Polls until stop() is called, on the executor of the awaiting coroutine, which must not run
    // its handlers on two threads at once (one loop thread, or a strand). The flag is looked at
    // before each poll and the pause is cut short by stop(), so after stop() only the poll in
    // progress finishes. A listener polls once: it is not restarted. It must outlive this task.
    boost::asio::awaitable<void> start();

    // Sets the stop flag and wakes the polling task from its pause. Returns at once; callable from
    // any thread, before, during or after start().
    void stop();

  private:
    boost::asio::awaitable<void> _run(std::shared_ptr<boost::asio::steady_timer> pause);
    boost::asio::awaitable<void> _single_loop();
    // ADD for every serial of `serials` not remembered, in its order; then REMOVE for every
    // remembered serial not in `serials`, in the remembered order.
    std::vector<Update> _check_changes(const std::vector<std::string>& serials) const;
    // True when the POST got an HTTP answer; a failure is logged with details.
    boost::asio::awaitable<bool> _call_api(const Update& update);

    std::string _base_path;
    AdbInterface _adb_interface;  // serial-less: used for get_devices only
    std::chrono::milliseconds _poll_interval;
    std::chrono::milliseconds _post_timeout;
    std::shared_ptr<spdlog::logger> _logger;

    std::vector<std::string> _last_serials;  // touched only by the polling task
    std::atomic<bool> _should_stop{false};

    // The pause timer of the running task, shared so that a cancel posted by stop() stays valid
    // whatever becomes of this object. The mutex guards the pointer only.
    std::mutex _pause_mutex;
    std::shared_ptr<boost::asio::steady_timer> _pause;
};

}  // namespace telvane::adb
