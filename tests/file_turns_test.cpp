#include "util/file_turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace telvane {
namespace {

namespace asio = boost::asio;

// Holds the turn on `key` across a few suspensions and notes whether anyone else was inside.
std::atomic<int> done = 0;

asio::awaitable<void> hold(util::FileTurns& turns, std::string key, std::atomic<int>& inside,
                           std::atomic<bool>& overlap, std::vector<int>* order = nullptr, int id = 0) {
    const util::FileTurns::Turn turn = co_await turns.take(key);
    if (++inside != 1) overlap = true;
    if (order) order->push_back(id);
    for (int i = 0; i < 3; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --inside;
    ++done;
}

// co_spawn passes a coroutine's exception to this handler; rethrowing sends it out of the loop's
// run().
void rethrow(std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
}

TEST(FileTurnsTest, TurnsOnOneKeyAreGrantedOneAtATimeInOrder) {
    util::FileTurns turns;
    asio::io_context loop;
    std::atomic<int> inside = 0;
    std::atomic<bool> overlap = false;
    std::vector<int> order;
    for (int id = 0; id < 5; ++id)
        asio::co_spawn(loop, hold(turns, "k", inside, overlap, &order, id), rethrow);
    loop.run();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FileTurnsTest, OtherKeysDoNotWait) {
    util::FileTurns turns;
    asio::io_context loop;
    bool second_done = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            const util::FileTurns::Turn held = co_await turns.take("a");
            const util::FileTurns::Turn other = co_await turns.take("b");
            second_done = true;
        },
        rethrow);
    loop.run();
    EXPECT_TRUE(second_done);
}

// Loops on two threads share the turns of one key; each waiting coroutine resumes on its own loop.
TEST(FileTurnsTest, LoopsOnTwoThreadsTakeTurns) {
    util::FileTurns turns;
    std::atomic<int> inside = 0;
    std::atomic<bool> overlap = false;
    asio::io_context first;
    asio::io_context second;
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(first, hold(turns, "k", inside, overlap), rethrow);
        asio::co_spawn(second, hold(turns, "k", inside, overlap), rethrow);
    }
    done = 0;
    std::thread runner([&] { first.run(); });
    second.run();
    runner.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(done, 400);
}

// A coroutine that waits for a turn held on another loop gets it when that loop releases it, and
// resumes on its own loop's thread.
TEST(FileTurnsTest, ATurnPassesToAnotherLoop) {
    util::FileTurns turns;
    asio::io_context holder_loop;
    asio::io_context waiter_loop;
    std::promise<void> taken;
    asio::co_spawn(
        holder_loop,
        [&]() -> asio::awaitable<void> {
            const util::FileTurns::Turn turn = co_await turns.take("k");
            taken.set_value();
            asio::steady_timer timer(holder_loop, std::chrono::milliseconds(100));
            co_await timer.async_wait(asio::use_awaitable);
        },
        rethrow);
    std::thread holder([&] { holder_loop.run(); });
    taken.get_future().wait();
    std::optional<std::thread::id> waited_on;
    asio::co_spawn(
        waiter_loop,
        [&]() -> asio::awaitable<void> {
            const util::FileTurns::Turn turn = co_await turns.take("k");
            waited_on = std::this_thread::get_id();
        },
        rethrow);
    waiter_loop.run();
    holder.join();
    EXPECT_EQ(waited_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace telvane
