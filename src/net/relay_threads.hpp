// The threads that move the port relays' data, beside the shared loop: one io_context run by a few
// threads, so that many relayed connections use several CPUs, as one process per connection would.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/constants.hpp"

namespace telvane::net {

// Process-wide, like the shared loop, and started on first use. Work given to it must not assume
// one thread: each relayed connection runs on a strand of its own (`strand()`), and its tasks touch
// nothing of the shared loop. Its threads block SIGPIPE (the port relay splices into sockets).
//
// The context is never destroyed: strands, sockets and queued work made from it may be destroyed at
// any time, up to the end of static destruction. Its threads are stopped and joined by `stop` (the
// gateway's stop calls it), and at exit before any static made before the first use is destroyed.
// Work left queued then is never run nor freed.
class RelayThreads {
  public:
    // Kept as its own type, not erased into an any_io_executor: a strand is too large for that
    // type's inline storage, and the heap-held copy's reference count is released with an atomic
    // fence that ThreadSanitizer cannot follow across the relay threads.
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    static RelayThreads& instance();

    // Where an error that escapes a relay thread's work is logged (the process log); until it is
    // set, such errors go to a logger without sinks.
    void set_logger(std::shared_ptr<spdlog::logger> logger);

    // A new strand of the context. Starts the threads when none run (first use, or after `stop`);
    // after the exit's stop they stay stopped and work given to them waits for ever.
    Strand strand();

    // Stops the context and joins its threads at once; work not done stays queued and runs when
    // the threads start again. Call from any thread but a relay thread; more than once is fine.
    void stop();

    // How many threads run while started: RELAY_THREADS, or fewer when the process could run on
    // fewer CPUs when the context was made.
    unsigned thread_count() const { return _count; }

    RelayThreads(const RelayThreads&) = delete;
    RelayThreads& operator=(const RelayThreads&) = delete;

  private:
    RelayThreads();
    ~RelayThreads() = default;
    static unsigned _count_threads();
    void _run();
    // Stops and joins the threads; `for_good` keeps them from starting again.
    void _halt(bool for_good);

    std::shared_ptr<spdlog::logger> _logger;  // guarded by _mutex
    const unsigned _count;
    boost::asio::io_context _context;
    std::mutex _mutex;
    // Both guarded by _mutex.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
    std::vector<std::thread> _threads;
    bool _final = false;  // the exit's stop has run; guarded by _mutex
};

}  // namespace telvane::net
