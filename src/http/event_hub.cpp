/*
 * Turns each published change into one numbered text block and queues it for the subscribers under
 * a single lock, so the ring and the queues keep events in number order. A subscriber pulls its
 * queue with take(); the hub merely signals it through its wake function, called after the lock is
 * released. A reconnecting client gives its last id, whose epoch and number decide between a
 * replay from the ring and a reset. Closing marks the subscriptions but leaves their queued text
 * to be taken.
 */
#include "http/event_hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace telvane::http {

namespace {

std::string make_epoch() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return fmt::format("{:x}", std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

double unix_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1e6;
}

}  // namespace

std::string event_wire_text(std::string_view id, std::string_view name, std::string_view data) {
    return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", id, name, data);
}

EventHub::Subscription::~Subscription() {
    _hub._leave(this);
}

EventHub::Subscription::Batch EventHub::Subscription::take() {
    Batch batch;
    std::lock_guard hold(_hub._lock);
    batch.text.swap(_text);
    batch.events = std::exchange(_events, 0);
    // Has a meaning only when events is above zero: an empty queue leaves an earlier batch's time
    // here.
    batch.oldest = _oldest;
    batch.dropped = _dropped;
    batch.closed = _closed;
    // Cleared under the same lock as the swap, so an event queued after this take brings a new
    // wake-up.
    _woken = false;
    return batch;
}

std::pair<bool, bool> EventHub::Subscription::state() const {
    std::lock_guard hold(_hub._lock);
    return {_dropped, _closed};
}

EventHub::EventHub(EventLimits limits) : _limits(limits), _epoch(make_epoch()) {}

EventHub& EventHub::instance() {
    static EventHub hub;
    return hub;
}

bool EventHub::_queue_locked(Subscription& subscription, const std::string& text,
                             Clock::time_point published) {
    // True here means no new overflow, not that the text was queued: a drop is counted and
    // signalled once.
    if (subscription._dropped || subscription._closed) return true;
    // With queue_events at 1000, the 1000th waiting event still fits and the next one drops the
    // subscriber.
    if (subscription._events + 1 > _limits.queue_events ||
        subscription._text.size() + text.size() > _limits.queue_bytes) {
        subscription._dropped = true;
        // Swapping with a temporary gives the memory back; clear() may keep the capacity.
        std::string().swap(subscription._text);
        subscription._events = 0;
        ++_dropped;
        return false;
    }
    if (subscription._events == 0) subscription._oldest = published;
    subscription._text += text;
    ++subscription._events;
    return true;
}

std::string EventHub::publish(std::string_view name, nlohmann::ordered_json data) {
    if (data.is_object()) data["time"] = unix_seconds();
    // Indent -1 keeps the JSON on one line, as the data field needs; invalid UTF-8 is replaced
    // instead of throwing.
    const std::string body = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Holds copies, so a subscription that leaves before its call does not take the function with
    // it.
    std::vector<std::function<void()>> wakes;
    std::string id;
    {
        std::lock_guard hold(_lock);
        const std::uint64_t number = _next++;
        id = fmt::format("{}-{}", _epoch, number);
        const auto published = Clock::now();
        std::string text = event_wire_text(id, name, body);
        for (Subscription* subscription : _subscribers) {
            // A drop wakes the subscriber even when a wake-up is pending: it may be stuck in a
            // write, which the wake-up ends.
            const bool kept = _queue_locked(*subscription, text, published);
            if (!kept || !subscription->_woken) {
                subscription->_woken = true;
                wakes.push_back(subscription->_wake);
            }
        }
        _ring_bytes += text.size();
        _ring.push_back(Kept{number, std::move(text), published});
        // Both bounds must hold: one text larger than history_bytes empties the ring, itself
        // included.
        while (!_ring.empty() && (_ring.size() > _limits.history || _ring_bytes > _limits.history_bytes)) {
            _ring_bytes -= _ring.front().text.size();
            _ring.pop_front();
        }
    }
    for (auto& wake : wakes)
        if (wake) wake();
    return id;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe(const std::optional<std::string>& last_event_id,
                                                            std::function<void()> wake) {
    // Declared before the lock, so a refusal unlocks first: the destructor calls _leave(), which
    // takes the same mutex.
    std::shared_ptr<Subscription> subscription(new Subscription(*this));
    subscription->_wake = std::move(wake);
    std::lock_guard hold(_lock);
    if (_closed || _subscribers.size() >= _limits.max_subscribers) {
        // Never entered: its destructor finds nothing to leave.
        subscription->_closed = true;
        return nullptr;
    }
    if (last_event_id) {
        std::optional<std::uint64_t> last;
        const auto dash = last_event_id->rfind('-');
        if (dash != std::string::npos && last_event_id->substr(0, dash) == _epoch) {
            std::uint64_t number = 0;
            const char* begin = last_event_id->data() + dash + 1;
            const char* end = last_event_id->data() + last_event_id->size();
            const auto [at, error] = std::from_chars(begin, end, number);
            if (error == std::errc() && at == end && begin != end) last = number;
        }
        const std::uint64_t latest = _next - 1;
        const bool known = last && *last <= latest;
        // With events 5 to 10 in the ring, last 4 replays all six, last 10 replays nothing, and
        // last 3 gets a reset because event 4 is gone.
        const bool kept = known && (*last == latest || (!_ring.empty() && _ring.front().number <= *last + 1));
        if (kept) {
            for (const Kept& event : _ring) {
                if (event.number > *last) _queue_locked(*subscription, event.text, event.published);
            }
        } else {
            const std::string id = fmt::format("{}-{}", _epoch, latest);
            const nlohmann::ordered_json data = {{"latest", id}};
            _queue_locked(*subscription, event_wire_text(id, EVENT_RESET, data.dump()), Clock::now());
        }
    }
    // Joins under the lock that covered the replay, so no event falls between the two or comes
    // twice.
    _subscribers.push_back(subscription.get());
    return subscription;
}

void EventHub::_leave(Subscription* subscription) {
    {
        std::lock_guard hold(_lock);
        _subscribers.remove(subscription);
    }
    _left.notify_all();
}

void EventHub::close_all() {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard hold(_lock);
        _closed = true;
        for (Subscription* subscription : _subscribers) {
            subscription->_closed = true;
            // Marked as woken so that a later publish() does not signal a closed subscription
            // again before its take.
            subscription->_woken = true;
            wakes.push_back(subscription->_wake);
        }
    }
    for (auto& wake : wakes)
        if (wake) wake();
}

bool EventHub::wait_until_empty(Clock::time_point deadline) {
    std::unique_lock hold(_lock);
    return _left.wait_until(hold, deadline, [this] { return _subscribers.empty(); });
}

std::size_t EventHub::subscriber_count() const {
    std::lock_guard hold(_lock);
    return _subscribers.size();
}

std::uint64_t EventHub::dropped_count() const {
    std::lock_guard hold(_lock);
    return _dropped;
}

}  // namespace telvane::http
