// The event hub alone: numbering, the ring for Last-Event-ID (replay, or reset when the id is gone
// or foreign), the bounds on subscribers and on their queues, and the hub's close.
#include "http/event_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace telvane::http {
namespace {

// The ids and names in a subscriber's wire text, in order.
struct Parsed {
    std::vector<std::string> ids;
    std::vector<std::string> names;
};

Parsed parse(const std::string& text) {
    Parsed parsed;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.starts_with("id: ")) parsed.ids.push_back(line.substr(4));
        if (line.starts_with("event: ")) parsed.names.push_back(line.substr(7));
    }
    return parsed;
}

TEST(EventHubTest, ReconnectionReplaysWhatTheRingHoldsOrResets) {
    EventHub hub(EventLimits{.history = 5});
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i)
        ids.push_back(hub.publish(EVENT_CONSUMER_LOG, {{"line", i}}));
    const std::string epoch = ids.front().substr(0, ids.front().rfind('-'));

    struct Case {
        const char* what;
        std::string last_event_id;
        std::vector<std::string> replayed;  // empty with reset = true: a reset only
        bool reset;
    };
    const Case cases[] = {
        {"the latest: nothing missed", ids[7], {}, false},
        {"within the ring", ids[4], {ids[5], ids[6], ids[7]}, false},
        {"just before the ring", ids[2], {ids[3], ids[4], ids[5], ids[6], ids[7]}, false},
        {"gone from the ring", ids[1], {}, true},
        {"another process's id", "1a2b-7", {}, true},
        {"an id from the future", epoch + "-99", {}, true},
        {"no number", epoch + "-", {}, true},
        {"garbage", "x", {}, true},
    };
    for (const Case& each : cases) {
        auto subscription = hub.subscribe(each.last_event_id, [] {});
        ASSERT_NE(subscription, nullptr);
        const Parsed got = parse(subscription->take().text);
        if (each.reset) {
            EXPECT_EQ(got.names, std::vector<std::string>{EVENT_RESET}) << each.what;
            // The reset carries the latest id, from which the client goes on after reloading.
            EXPECT_EQ(got.ids, std::vector<std::string>{ids[7]}) << each.what;
        } else {
            EXPECT_EQ(got.ids, each.replayed) << each.what;
        }
    }
    // Without Last-Event-ID: only what comes next.
    auto fresh = hub.subscribe(std::nullopt, [] {});
    EXPECT_TRUE(fresh->take().text.empty());
    const std::string next = hub.publish(EVENT_DEVICE_ADDED, {{"serial", "s"}});
    EXPECT_EQ(parse(fresh->take().text).ids, std::vector<std::string>{next});
}

TEST(EventHubTest, TheRingIsBoundedInBytesToo) {
    EventHub hub(EventLimits{.history = 1000, .history_bytes = 4096});
    const std::string first = hub.publish(EVENT_CONSUMER_LOG, {{"line", std::string(3000, 'a')}});
    hub.publish(EVENT_CONSUMER_LOG, {{"line", std::string(3000, 'b')}});
    const std::string before_first = first.substr(0, first.rfind('-')) + "-0";
    auto subscription = hub.subscribe(before_first, [] {});
    EXPECT_EQ(parse(subscription->take().text).names, std::vector<std::string>{EVENT_RESET});
}

TEST(EventHubTest, ASubscriberThatFallsBehindIsDroppedAndWokenOthersAreNot) {
    EventHub hub(EventLimits{.queue_events = 3, .queue_bytes = 1 << 20});
    std::atomic<int> slow_wakes{0};
    std::atomic<int> quick_wakes{0};
    auto slow = hub.subscribe(std::nullopt, [&] { ++slow_wakes; });
    auto quick = hub.subscribe(std::nullopt, [&] { ++quick_wakes; });
    std::size_t quick_got = 0;
    for (int i = 0; i < 10; ++i) {
        hub.publish(EVENT_CONSUMER_LOG, {{"line", i}});
        quick_got += quick->take().events;
    }
    EXPECT_EQ(quick_got, 10u);
    EXPECT_EQ(quick_wakes.load(), 10);
    // One wake-up until it takes (a subscriber that does not take is not called again and again),
    // and one more at the drop: a subscriber stuck in a write must hear of it to end.
    EXPECT_EQ(slow_wakes.load(), 2);
    const auto batch = slow->take();
    EXPECT_TRUE(batch.dropped);
    EXPECT_TRUE(batch.text.empty());  // its queue was freed at the drop
    EXPECT_EQ(hub.dropped_count(), 1u);

    // A byte bound as well as a count.
    EventHub small(EventLimits{.queue_events = 1000, .queue_bytes = 1000});
    auto reader = small.subscribe(std::nullopt, [] {});
    small.publish(EVENT_CONSUMER_LOG, {{"line", std::string(600, 'x')}});
    EXPECT_FALSE(reader->state().first);
    small.publish(EVENT_CONSUMER_LOG, {{"line", std::string(600, 'x')}});
    EXPECT_TRUE(reader->state().first);
}

TEST(EventHubTest, SubscribersAreBoundedAndTheCloseEndsThemAll) {
    EventHub hub(EventLimits{.max_subscribers = 2});
    std::atomic<int> wakes{0};
    auto first = hub.subscribe(std::nullopt, [&] { ++wakes; });
    auto second = hub.subscribe(std::nullopt, [&] { ++wakes; });
    EXPECT_EQ(hub.subscribe(std::nullopt, [] {}), nullptr);
    EXPECT_EQ(hub.subscriber_count(), 2u);
    second.reset();
    EXPECT_EQ(hub.subscriber_count(), 1u);
    auto third = hub.subscribe(std::nullopt, [&] { ++wakes; });
    ASSERT_NE(third, nullptr);

    hub.publish(EVENT_GATEWAY_STOPPING, nlohmann::ordered_json::object());
    hub.close_all();
    const auto batch = first->take();
    EXPECT_TRUE(batch.closed);
    EXPECT_EQ(parse(batch.text).names, std::vector<std::string>{EVENT_GATEWAY_STOPPING});
    EXPECT_EQ(hub.subscribe(std::nullopt, [] {}), nullptr);
    EXPECT_FALSE(hub.wait_until_empty(EventHub::Clock::now() + std::chrono::milliseconds(10)));
    first.reset();
    third.reset();
    EXPECT_TRUE(hub.wait_until_empty(EventHub::Clock::now()));
}

TEST(EventHubTest, EventsCarryTheirDataOnOneLineWithATime) {
    EventHub hub;
    auto subscription = hub.subscribe(std::nullopt, [] {});
    hub.publish(EVENT_CONSUMER_LOG, {{"serial", "s1"}, {"line", "two\nlines"}});
    const std::string text = subscription->take().text;
    const auto data = text.find("data: ");
    ASSERT_NE(data, std::string::npos) << text;
    const auto end = text.find('\n', data);
    const auto parsed = nlohmann::json::parse(text.substr(data + 6, end - data - 6));
    EXPECT_EQ(parsed["line"], "two\nlines");
    EXPECT_TRUE(parsed["time"].is_number());
    EXPECT_EQ(text.substr(end), "\n\n");
}

}  // namespace
}  // namespace telvane::http
