// A loop of a test's own, run on its own thread like the gateway's shared loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <utility>

namespace telvane::test {

// Runs until destroyed; the destructor stops the loop and joins its thread, and the objects that
// use it should be gone by then.
class LoopThread {
  public:
    LoopThread() : _work(boost::asio::make_work_guard(_context)), _thread([this] { _context.run(); }) {}
    ~LoopThread() {
        _work.reset();
        _context.stop();
        _thread.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    boost::asio::io_context& context() { return _context; }
    boost::asio::any_io_executor executor() { return _context.get_executor(); }

    // Runs `op` on the loop and waits for its result (or its failure) on the calling thread.
    template <typename T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(_context, std::move(op), boost::asio::use_future).get();
    }

  private:
    boost::asio::io_context _context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
    std::thread _thread;
};

}  // namespace telvane::test
