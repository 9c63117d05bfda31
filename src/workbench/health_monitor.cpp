/*
 * Keeps one record per registered phone and refreshes it by running a shell command on the phone
 * and parsing what it prints. A coroutine on the loop ticks: each tick matches the records to the
 * registry and posts a reading for the phones that are due, and `_finish` stores the result,
 * publishes it when it changed and answers the waiting requests. `read_now` joins this path from a
 * request thread through a promise that is fulfilled on the loop. `_lock` guards the records; the
 * registry is asked before it is taken, and the phone is read without it.
 */
#include "workbench/health_monitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "device/device.hpp"
#include "http/event_hub.hpp"
#include "util/log_details.hpp"
#include "util/metrics.hpp"
#include "workbench/constants.hpp"
#include "workbench/device_health.hpp"
#include "workbench/strings.hpp"

namespace telvane::workbench {

namespace asio = boost::asio;

namespace {

double unix_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1e6;
}

// What a change is: the reading without the time it was read and the uptime, which differ at
// every reading.
nlohmann::ordered_json comparable(nlohmann::ordered_json reading) {
    // Erasing a key that is absent does nothing, so any reading can be passed. The argument is a
    // copy, which leaves the stored reading whole.
    reading.erase("read_at");
    reading.erase("uptime_s");
    return reading;
}

// The bound on a request's wait: the reading's own limit and the time to get onto the loop.
constexpr std::chrono::duration<double> WAIT_BOUND{HEALTH_READ_TIMEOUT + 5};

}  // namespace

std::shared_ptr<HealthMonitor> HealthMonitor::create(Devices registered, asio::any_io_executor loop,
                                                     http::EventHub* events,
                                                     std::shared_ptr<spdlog::logger> logger) {
    return std::shared_ptr<HealthMonitor>(
        new HealthMonitor(std::move(registered), std::move(loop), events, std::move(logger)));
}

HealthMonitor::HealthMonitor(Devices registered, asio::any_io_executor loop, http::EventHub* events,
                             std::shared_ptr<spdlog::logger> logger)
    : _registered(std::move(registered)),
      _loop(std::move(loop)),
      _events(events),
      _logger(std::move(logger)),
      _timer(_loop) {}

void HealthMonitor::start() {
    // `_run` is a member coroutine that uses `this` after each suspension; the lambda that holds
    // `self` lives as long as the coroutine does and so keeps the monitor alive.
    asio::co_spawn(
        _loop, [self = shared_from_this()] { return self->_run(); },
        [logger = _logger](const std::exception_ptr& error) {
            if (error) util::log_with_details(*logger, LOG_HEALTH_TASK_ERROR, error);
        });
}

void HealthMonitor::stop() {
    {
        std::lock_guard hold(_lock);
        if (_stopped) return;
        _stopped = true;
    }
    // The timer belongs to the loop, so the cancel is posted there. `_stopped` is set first: a
    // tick loop that wakes on the cancel finds the flag and returns instead of waiting for another
    // tick.
    asio::post(_loop, [self = shared_from_this()] { self->_timer.cancel(); });
}

asio::awaitable<void> HealthMonitor::_run() {
    for (;;) {
        {
            std::lock_guard hold(_lock);
            if (_stopped) co_return;
        }
        _tick();
        _timer.expires_after(HEALTH_TICK);
        boost::system::error_code ignored;
        // A cancelled wait arrives as an error code, not as an exception, and the check of
        // `_stopped` at the top of the loop decides whether to go on.
        co_await _timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void HealthMonitor::_tick() {
    const auto devices = _registered();
    std::vector<Waiter> orphans;
    std::lock_guard hold(_lock);
    if (_stopped) return;
    // Forget the phones no longer registered (a phone removed and added again is a new device).
    for (auto it = _phones.begin(); it != _phones.end();) {
        // Devices are compared by pointer, not by serial, so a phone added again under the same
        // serial counts as a new one and its old record goes.
        const bool kept = std::any_of(devices.begin(), devices.end(),
                                      [&](const auto& device) { return device == it->second.device; });
        if (kept) {
            ++it;
            continue;
        }
        for (auto& waiter : it->second.waiters)
            orphans.push_back(std::move(waiter));
        it = _phones.erase(it);
    }
    const auto now = Clock::now();
    for (const auto& device : devices) {
        const std::string& serial = device->get_serial();
        // A serial seen for the first time gets an empty record here; its null device differs from
        // the registered one, so the next line fills it in.
        Phone& phone = _phones[serial];
        if (phone.device != device) _renew_locked(phone, device, orphans);
        // A new record has `due` at the clock's epoch and is read at once. Later readings start at
        // the first tick at or after `due`: with ticks every 5 s and `due` at 102 s, ticks at 100
        // and 105 s mean the reading starts at 105 s.
        if (!phone.in_flight && now >= phone.due) _start_reading_locked(serial, phone);
    }
    // Requests waiting for a removed phone are answered null: it is not found any more.
    for (auto& waiter : orphans)
        waiter->set_value(nullptr);
}

void HealthMonitor::_renew_locked(Phone& phone, const std::shared_ptr<device::Device>& device,
                                  std::vector<Waiter>& orphans) {
    for (auto& waiter : phone.waiters)
        orphans.push_back(std::move(waiter));
    // The waiters must be moved out before this, since the assignment drops them. It also clears
    // `in_flight`, so the new device can be read while a reading of the old one still runs;
    // `_finish` tells the two apart by the device.
    phone = Phone{};
    phone.device = device;
}

void HealthMonitor::_start_reading_locked(const std::string& serial, Phone& phone) {
    // Set under the caller's lock, before the reading is posted, so that neither a tick nor a
    // request can start a second reading in between.
    phone.in_flight = true;
    // Posted: the reading must not begin under the lock, which its end takes.
    asio::post(_loop, [self = shared_from_this(), serial, device = phone.device] {
        asio::co_spawn(self->_loop, self->_read(serial, device),
                       [logger = self->_logger, serial](const std::exception_ptr& error) {
                           if (error)
                               util::log_with_details(*logger, fmt::format(LOG_HEALTH_READ_ERROR, serial),
                                                      error);
                       });
    });
}

// The parameters are taken by value because the coroutine outlives the handler that spawned it.
asio::awaitable<void> HealthMonitor::_read(std::string serial, std::shared_ptr<device::Device> device) {
    // Held until the reading has ended.
    const auto self = shared_from_this();
    std::string output;
    try {
        output = co_await device->adb_interface().shell_output_capped(health_command(), HEALTH_OUTPUT_LIMIT,
                                                                      HEALTH_READ_TIMEOUT);
    } catch (const std::exception&) {
        // The adb program missing or output that is not text: a reading that gave nothing.
        util::log_with_details(*_logger, fmt::format(LOG_HEALTH_READ_ERROR, serial));
        // Empty output still goes through the parsers and `_finish`. That clears `in_flight` and
        // sets the next `due`, so a failed reading is tried again after the usual period, and its
        // waiters get an object with null values and a `read_at`.
        output.clear();
    }
    nlohmann::ordered_json reading = health_json(parse_health(output));
    reading["read_at"] = unix_seconds();
    _finish(serial, device, std::move(reading));
}

void HealthMonitor::_finish(const std::string& serial, const std::shared_ptr<device::Device>& device,
                            nlohmann::ordered_json reading) {
    std::vector<Waiter> waiters;
    bool changed = false;
    {
        std::lock_guard hold(_lock);
        const auto found = _phones.find(serial);
        // Removed (or removed and added again) meanwhile: this reading is nobody's.
        if (found == _phones.end() || found->second.device != device) return;
        Phone& phone = found->second;
        phone.in_flight = false;
        // Counted from the end of the reading, not from its start: with a period of 60 s, a
        // reading that runs from 100 to 108 s is due again at 168 s. An on-demand reading moves
        // the next periodic one back in the same way.
        phone.due = Clock::now() + HEALTH_PERIOD;
        // Must run before `last` is overwritten. The first reading counts as a change; after that,
        // a level going from 81 to 80 does, while a new uptime alone does not. A phone that keeps
        // failing gives equal readings, so it publishes once and not at each period.
        changed = !phone.last || comparable(*phone.last) != comparable(reading);
        // A copy, since the event and the waiters below still use `reading`.
        phone.last = reading;
        waiters.swap(phone.waiters);
        // `publish` runs with `_lock` held, and that mutex is not recursive, so nothing it calls
        // may come back into a method of this class that locks.
        if (changed && _events) {
            nlohmann::ordered_json data = {{"serial", serial}};
            for (const auto& [key, value] : reading.items())
                data[key] = value;
            // Under the lock: two readings of one phone publish in the order they ended.
            _events->publish(http::EVENT_DEVICE_HEALTH, std::move(data));
        }
    }
    // Done after the lock is released, so the request threads this wakes do not run into it. The
    // swap above took the waiters out of the record, so each promise is set once; a second
    // `set_value` would throw.
    for (auto& waiter : waiters)
        waiter->set_value(reading);
}

// Blocks the calling thread until a handler on the loop answers, so it must not be called from the
// loop: it would hold up the work it waits for.
util::ResultPair HealthMonitor::read_now(const std::string& serial) {
    const auto devices = _registered();
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [&](const auto& each) { return each->get_serial() == serial; });
    if (device == devices.end())
        return {fmt::format(RESPONSE_HEALTH_NOT_FOUND, serial), util::NOT_FOUND_CODE};
    {
        std::lock_guard hold(_lock);
        if (_stopped) return {fmt::format(RESPONSE_HEALTH_NOT_READ, serial), SERVICE_UNAVAILABLE_CODE};
    }
    auto waiter = std::make_shared<std::promise<nlohmann::ordered_json>>();
    auto answer = waiter->get_future();
    asio::post(_loop, [self = shared_from_this(), serial, device = *device, waiter] {
        std::lock_guard hold(self->_lock);
        // Checked again because `stop` may have run between the check above and this handler.
        if (self->_stopped) {
            waiter->set_value(nullptr);
            return;
        }
        // The record may not exist yet when the request comes before the phone's first tick; it is
        // then made here. If the phone has been removed meanwhile, the next tick drops the record
        // and answers its waiters with null.
        Phone& phone = self->_phones[serial];
        std::vector<Waiter> orphans;
        if (phone.device != device) _renew_locked(phone, device, orphans);
        for (auto& orphan : orphans)
            orphan->set_value(nullptr);
        // Enough requests wait already: this one has the last reading, when there is one.
        if (phone.waiters.size() >= HEALTH_WAITERS_LIMIT && phone.last) {
            waiter->set_value(*phone.last);
            return;
        }
        phone.waiters.push_back(waiter);
        // A request does not look at `due`: it starts a reading at once, or shares the result of
        // the one in flight.
        if (!phone.in_flight) self->_start_reading_locked(serial, phone);
    });
    // After a timeout the waiter stays in the record. The promise is shared, so setting it later
    // is harmless although nobody reads the answer.
    if (answer.wait_for(WAIT_BOUND) == std::future_status::timeout)
        return {fmt::format(RESPONSE_HEALTH_NOT_READ, serial), SERVICE_UNAVAILABLE_CODE};
    nlohmann::ordered_json reading;
    try {
        reading = answer.get();
    } catch (const std::future_error&) {
        // The loop ended with the request still queued (the gateway stops).
        return {fmt::format(RESPONSE_HEALTH_NOT_READ, serial), SERVICE_UNAVAILABLE_CODE};
    }
    // Null stands for a phone that went away. A reading that failed is still an object, so it is
    // returned below as a success with null values.
    if (reading.is_null()) return {fmt::format(RESPONSE_HEALTH_NOT_FOUND, serial), util::NOT_FOUND_CODE};
    return {std::move(reading), util::SUCCESS_CODE};
}

void HealthMonitor::write_metrics(util::MetricsWriter& out) const {
    const auto devices = _registered();
    std::vector<std::pair<std::string, nlohmann::ordered_json>> readings;
    {
        std::lock_guard hold(_lock);
        for (const auto& entry : _phones) {
            const Phone& phone = entry.second;
            const bool registered = std::any_of(devices.begin(), devices.end(),
                                                [&](const auto& device) { return device == phone.device; });
            // Only the battery part is copied under the lock; the output is written after its
            // release.
            if (registered && phone.last) readings.emplace_back(entry.first, phone.last->at("battery"));
        }
    }
    out.family("telvane_device_battery_level", "gauge",
               "The battery level of each registered phone, in percent, at its last health reading.");
    for (const auto& [serial, battery] : readings) {
        // `battery` is const here, and `operator[]` on a const object needs the key to exist.
        // `health_json` writes null for a missing value, so such a phone gets no sample instead of
        // a false 0.
        if (battery["level"].is_number())
            out.sample("telvane_device_battery_level", {{"serial", serial}}, battery["level"].get<double>());
    }
    out.family("telvane_device_battery_temperature_celsius", "gauge",
               "The battery temperature of each registered phone at its last health reading.");
    for (const auto& [serial, battery] : readings) {
        if (battery["temperature_c"].is_number())
            out.sample("telvane_device_battery_temperature_celsius", {{"serial", serial}},
                       battery["temperature_c"].get<double>());
    }
}

}  // namespace telvane::workbench
