// Reads the health of every registered phone every HEALTH_PERIOD on the shared loop, one reading
// at a time per phone, publishes `device_health` when a reading differs from the phone's last,
// answers on-demand reads and writes the battery gauges of /metrics.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result_pair.hpp"

namespace telvane::device {
class Device;
}  // namespace telvane::device

namespace telvane::http {
class EventHub;
}  // namespace telvane::http

namespace telvane::util {
class MetricsWriter;
}  // namespace telvane::util

namespace telvane::workbench {

// Held by shared_ptr (make it with `create`): its tasks on the loop hold it until they end.
//
// A phone is read when it is first seen registered and then HEALTH_PERIOD after each reading
// ended, never while a reading of it is in flight, each reading bounded by HEALTH_READ_TIMEOUT, so
// a slow phone is read at most once at a time. A phone removed is forgotten at the next tick (its
// reading in flight, if any, is dropped when it ends); a removed phone's gauges go at once.
// `_lock` guards the phones' state; it is taken on the loop, by request threads and by scrapes,
// briefly each time.
class HealthMonitor : public std::enable_shared_from_this<HealthMonitor> {
  public:
    using Devices = std::function<std::vector<std::shared_ptr<device::Device>>()>;

    // `registered` answers the registered devices (the device manager's list); events go to
    // `events` when there is one.
    static std::shared_ptr<HealthMonitor> create(Devices registered, boost::asio::any_io_executor loop,
                                                 http::EventHub* events,
                                                 std::shared_ptr<spdlog::logger> logger);

    HealthMonitor(const HealthMonitor&) = delete;
    HealthMonitor& operator=(const HealthMonitor&) = delete;

    // Starts the ticks on the loop.
    void start();
    // Ends the ticks and starts no reading more; safe from any thread, a second call does nothing.
    void stop();

    // From a request thread: a fresh reading of the phone, with `read_at` (seconds since the
    // epoch); when one is already in flight, its result (the request waits for it instead of
    // starting another). 404 for a serial that is not registered; 503 when no reading ended
    // within the bound (the loop is stopping).
    util::ResultPair read_now(const std::string& serial);

    // The battery gauges of the registered phones that gave them.
    void write_metrics(util::MetricsWriter& out) const;

  private:
    HealthMonitor(Devices registered, boost::asio::any_io_executor loop, http::EventHub* events,
                  std::shared_ptr<spdlog::logger> logger);

    using Clock = std::chrono::steady_clock;
    using Waiter = std::shared_ptr<std::promise<nlohmann::ordered_json>>;

    struct Phone {
        std::shared_ptr<device::Device> device;
        bool in_flight = false;
        Clock::time_point due{};
        std::optional<nlohmann::ordered_json> last;  // with read_at
        std::vector<Waiter> waiters;
    };

    boost::asio::awaitable<void> _run();
    // On the loop: forgets removed phones, takes in new ones, starts the readings that are due.
    void _tick();
    // A phone removed and added again is a new device: its state starts afresh and the requests
    // that waited for the old one go to `orphans` (to be answered, after the lock, not found).
    static void _renew_locked(Phone& phone, const std::shared_ptr<device::Device>& device,
                              std::vector<Waiter>& orphans);
    // Caller holds `_lock`; on the loop.
    void _start_reading_locked(const std::string& serial, Phone& phone);
    boost::asio::awaitable<void> _read(std::string serial, std::shared_ptr<device::Device> device);
    void _finish(const std::string& serial, const std::shared_ptr<device::Device>& device,
                 nlohmann::ordered_json reading);

    const Devices _registered;
    const boost::asio::any_io_executor _loop;
    http::EventHub* const _events;
    const std::shared_ptr<spdlog::logger> _logger;
    boost::asio::steady_timer _timer;  // loop only

    mutable std::mutex _lock;
    std::map<std::string, Phone> _phones;  // guarded by `_lock`; bounded by the registry
    bool _stopped = false;                 // guarded by `_lock`
};

}  // namespace telvane::workbench
