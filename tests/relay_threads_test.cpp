// RelayThreads: as many threads as it says run at once, and stop joins them, leaving work queued
// for when the next strand starts them again.
#include "net/relay_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "net/constants.hpp"
#include "support/eventually.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Holds every caller until `expected` callers wait at once, or gives up after a time limit.
class Meeting {
  public:
    explicit Meeting(unsigned expected) : _expected(expected) {}
    // True when all met.
    bool arrive() {
        std::unique_lock lock(_mutex);
        if (++_arrived == _expected) _met.notify_all();
        return _met.wait_for(lock, 5s, [this] { return _arrived >= _expected; });
    }

  private:
    const unsigned _expected;
    std::mutex _mutex;
    std::condition_variable _met;
    unsigned _arrived = 0;
};

TEST(RelayThreadsTest, RunsItsThreadsAtOnceAndStopJoinsThemUntilTheNextStrand) {
    net::RelayThreads& relays = net::RelayThreads::instance();
    const unsigned count = relays.thread_count();
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, net::RELAY_THREADS);

    // One task per thread, each on a strand of its own, all waiting for each other: they meet only
    // if that many threads run them at once. (Shared with the tasks, which may outlive a failure.)
    struct Tally {
        explicit Tally(unsigned count) : meeting(count) {}
        Meeting meeting;
        std::atomic<unsigned> met{0};
        std::atomic<unsigned> finished{0};
        std::atomic<bool> ran_after_stop{false};
    };
    const auto tally = std::make_shared<Tally>(count);
    for (unsigned i = 0; i < count; ++i)
        asio::post(relays.strand(), [tally] {
            if (tally->meeting.arrive()) ++tally->met;
            ++tally->finished;
        });
    test::eventually([&] { return tally->finished == count; });
    EXPECT_EQ(tally->met, count);

    auto strand = relays.strand();
    relays.stop();
    relays.stop();  // more than once is fine
    asio::post(strand, [tally] { tally->ran_after_stop = true; });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(tally->ran_after_stop) << "a task ran with the threads stopped";
    relays.strand();
    EXPECT_TRUE(test::eventually([&] { return tally->ran_after_stop.load(); }));
}

}  // namespace
}  // namespace telvane
