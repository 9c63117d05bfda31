#include "net/relay_threads.hpp"

#include <sched.h>
#include <signal.h>

#include <algorithm>

#include "net/constants.hpp"
#include "net/strings.hpp"
#include "util/log_details.hpp"

namespace telvane::net {

namespace {

// Stops the relay threads for good when static destruction reaches it.
class StopAtExit {
  public:
    explicit StopAtExit(void (*stop)()) : _stop(stop) {}
    ~StopAtExit() { _stop(); }
    StopAtExit(const StopAtExit&) = delete;
    StopAtExit& operator=(const StopAtExit&) = delete;

  private:
    void (*_stop)();
};

}  // namespace

RelayThreads& RelayThreads::instance() {
    static RelayThreads* const threads = new RelayThreads;  // never destroyed, see the header
    // Made after `threads` and every static its threads use (the process log among them), so
    // destroyed before those.
    static const StopAtExit stop_at_exit([] { threads->_halt(true); });
    return *threads;
}

unsigned RelayThreads::_count_threads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cpus = 0;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpus = CPU_COUNT(&allowed);
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(static_cast<unsigned>(cpus), 1u, RELAY_THREADS);
}

RelayThreads::RelayThreads()
    : _logger(std::make_shared<spdlog::logger>("relay-threads")),
      _count(_count_threads()),
      _context(static_cast<int>(_count)) {}

void RelayThreads::set_logger(std::shared_ptr<spdlog::logger> logger) {
    std::lock_guard lock(_mutex);
    _logger = std::move(logger);
}

RelayThreads::Strand RelayThreads::strand() {
    std::lock_guard lock(_mutex);
    if (_threads.empty() && !_final) {
        _context.restart();
        _work.emplace(_context.get_executor());
        for (unsigned i = 0; i < _count; ++i)
            _threads.emplace_back([this] { _run(); });
    }
    return boost::asio::make_strand(_context.get_executor());
}

void RelayThreads::_run() {
    // A relay that splices into a socket whose peer has gone gets SIGPIPE at its thread (a splice
    // cannot say MSG_NOSIGNAL); blocked here, it stays pending on the thread and the relay takes it.
    sigset_t pipe_signal;
    ::sigemptyset(&pipe_signal);
    ::sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
        try {
            _context.run();
            return;
        } catch (...) {
            // A handler that throws must not end the thread for the other relays.
            std::shared_ptr<spdlog::logger> logger;
            {
                std::lock_guard lock(_mutex);
                logger = _logger;
            }
            util::log_with_details(*logger, LOG_RELAY_THREAD_ERROR);
        }
    }
}

void RelayThreads::stop() {
    _halt(false);
}

void RelayThreads::_halt(bool for_good) {
    std::lock_guard lock(_mutex);
    _final = _final || for_good;
    _work.reset();
    _context.stop();
    for (auto& thread : _threads)
        thread.join();
    _threads.clear();
}

}  // namespace telvane::net
