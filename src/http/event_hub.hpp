// The gateway's live events for the server-sent event stream: each state change is published
// once, numbered, kept in a ring of the latest events for clients that reconnect, and queued for
// every subscriber. Publishing never waits on a subscriber: one whose queue is full is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace telvane::http {

// The names of the events.
inline constexpr const char* EVENT_DEVICE_ADDED = "device_added";
inline constexpr const char* EVENT_DEVICE_REMOVED = "device_removed";
inline constexpr const char* EVENT_AUTOMATION_STATUS = "automation_status";
inline constexpr const char* EVENT_CONSUMER_LOG = "consumer_log";
inline constexpr const char* EVENT_CONSUMER_LOG_CLEARED = "consumer_log_cleared";
inline constexpr const char* EVENT_SETTINGS_CHANGED = "settings_changed";
inline constexpr const char* EVENT_GATEWAY_STOPPING = "gateway_stopping";
inline constexpr const char* EVENT_RESET = "reset";
inline constexpr const char* EVENT_DEVICE_HEALTH = "device_health";

struct EventLimits {
    std::size_t history = 1000;                                // events kept for Last-Event-ID
    std::size_t history_bytes = std::size_t{4} * 1024 * 1024;  // ... and at most this much of their text
    std::size_t max_subscribers = 64;                          // one more is refused
    std::size_t queue_events = 1000;                           // a subscriber with more waiting is dropped
    std::size_t queue_bytes = std::size_t{512} * 1024;         // ... or with more bytes waiting
};

class EventHub {
  public:
    using Clock = std::chrono::steady_clock;

    // One subscriber's end. Dropping the last reference leaves the hub.
    class Subscription {
      public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

        struct Batch {
            std::string text;            // the wire text of the events taken, in order
            std::size_t events = 0;      // how many
            Clock::time_point oldest{};  // when the first of them was published
            bool dropped = false;        // the queue overflowed: the stream must end now
            bool closed = false;         // the hub closed: the stream ends after this text
        };
        // Everything waiting, and the state; the next wake-up comes with the next event.
        Batch take();
        // The state alone: dropped, closed.
        std::pair<bool, bool> state() const;

      private:
        friend class EventHub;
        explicit Subscription(EventHub& hub) : _hub(hub) {}
        EventHub& _hub;
        // Guarded by the hub's lock.
        std::string _text;
        std::size_t _events = 0;
        Clock::time_point _oldest{};
        bool _dropped = false;
        bool _closed = false;
        bool _woken = false;  // a wake-up is pending since the last take
        std::function<void()> _wake;
    };

    explicit EventHub(EventLimits limits = {});
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // The gateway's hub.
    static EventHub& instance();

    // Numbers the event, keeps it and queues it for every subscriber; answers its id. `data`
    // gets a "time" key (seconds since the epoch) when it is an object. Safe from any thread;
    // holds one lock briefly and never waits on a subscriber. `wake` functions are called after
    // the lock is released.
    std::string publish(std::string_view name, nlohmann::ordered_json data);

    // A new subscriber, or nullptr when the hub has max_subscribers or is closed. Its queue starts
    // with what it missed after `last_event_id` when the ring still holds that event, and with a
    // `reset` event when it does not (or the id is not one of this hub's). `wake` is called from
    // any thread, never under the hub's lock, when the queue gains events or the subscription is
    // dropped or closed; it must not block.
    std::shared_ptr<Subscription> subscribe(const std::optional<std::string>& last_event_id,
                                            std::function<void()> wake);

    // Closes every subscription and refuses new ones (the gateway stops).
    void close_all();
    // Waits until every subscription is gone, at most until `deadline`; true when they are.
    bool wait_until_empty(Clock::time_point deadline);

    std::size_t subscriber_count() const;
    std::uint64_t dropped_count() const;

  private:
    void _leave(Subscription* subscription);
    // Queues the wire text for the subscription; false when this text makes it overflow (it is
    // dropped now). Caller holds _lock.
    bool _queue_locked(Subscription& subscription, const std::string& text, Clock::time_point published);

    struct Kept {
        std::uint64_t number;
        std::string text;
        Clock::time_point published;
    };

    const EventLimits _limits;
    const std::string _epoch;  // tells this process's ids from another's
    mutable std::mutex _lock;
    std::condition_variable _left;
    std::uint64_t _next = 1;                // guarded by _lock
    std::deque<Kept> _ring;                 // guarded by _lock
    std::size_t _ring_bytes = 0;            // guarded by _lock
    std::list<Subscription*> _subscribers;  // guarded by _lock
    bool _closed = false;                   // guarded by _lock
    std::uint64_t _dropped = 0;             // guarded by _lock
};

// "id: ...\nevent: ...\ndata: ...\n\n" for one event (data on one line, JSON has no raw line feed).
std::string event_wire_text(std::string_view id, std::string_view name, std::string_view data);

}  // namespace telvane::http
