// A time limit on an asynchronous operation: the operation and a timer race in a parallel group;
// the loser is cancelled. An operation that loses to the timer is unwound, so the sockets it owns
// are closed, and the caller gets AdbError(Errc::timed_out).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "adb/error.hpp"

namespace telvane::adb {

namespace detail {

template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
}

inline boost::asio::awaitable<void> store_result(boost::asio::awaitable<void> op, std::optional<bool>& out) {
    co_await std::move(op);
    out.emplace(true);
}

}  // namespace detail

// `what` names the operation in the time-out's message.
template <typename T>
boost::asio::awaitable<T> with_time_limit(boost::asio::awaitable<T> op,
                                          std::chrono::steady_clock::duration limit, std::string what) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    asio::steady_timer timer(executor, limit);
    const auto [order, error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, detail::store_result(std::move(op), result), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 0) {
        if (error) std::rethrow_exception(error);
        if constexpr (std::is_void_v<T>) {
            co_return;
        } else {
            co_return std::move(*result);
        }
    }
    throw AdbError(Errc::timed_out, what + ": time limit passed");
}

}  // namespace telvane::adb
