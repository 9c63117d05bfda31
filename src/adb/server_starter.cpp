#include "adb/server_starter.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "adb/constants.hpp"
#include "adb/process_runner.hpp"

namespace telvane::adb {

namespace asio = boost::asio;

ServerStarter& ServerStarter::instance() {
    static ServerStarter starter;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
    return starter;
}

asio::awaitable<std::string> ServerStarter::start(const std::string& adb_command,
                                                  std::shared_ptr<spdlog::logger> logger) {
    const auto executor = co_await asio::this_coro::executor;
    std::unique_lock lock(_mutex);
    if (_running) {
        // Woken on its own executor by the end of the start; the registration is taken out again
        // when this frame ends, whichever way, so a wake never reaches a loop that has ended.
        auto woken = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        const Waiters::iterator waiter = _waiters.insert(
            _waiters.end(), [executor, woken] { asio::post(executor, [woken] { woken->cancel(); }); });
        lock.unlock();
        struct Leave {
            ServerStarter& starter;
            Waiters::iterator waiter;
            ~Leave() {
                std::lock_guard guard(starter._mutex);
                starter._waiters.erase(waiter);
            }
        } leave{*this, waiter};
        boost::system::error_code ended;
        co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ended));
        co_return std::string();
    }
    _running = true;
    lock.unlock();
    std::exception_ptr failure;
    std::string output;
    try {
        ProcessRunner runner(std::move(logger));
        std::vector<std::string> command{adb_command, START_SERVER_WORD};
        output = co_await runner.async_run_command(std::move(command), SHELL_TIMEOUT);
    } catch (...) {
        failure = std::current_exception();
    }
    _finish();
    if (failure) std::rethrow_exception(failure);
    co_return output;
}

void ServerStarter::_finish() {
    std::lock_guard lock(_mutex);
    _running = false;
    // Each waiter is woken once and left in the list as an empty function, which its own frame
    // takes out.
    for (std::function<void()>& wake : _waiters) {
        if (wake) std::exchange(wake, nullptr)();
    }
}

}  // namespace telvane::adb
