// Starting the adb server when it does not answer, as the adb program does before its command.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace telvane::adb {

// One `adb start-server` at a time for the whole process: a caller that finds a start under way
// waits for it to end instead of starting another, so that a hundred operations finding the
// server gone start it once. The start runs through ProcessRunner with its usual time limit; a
// program that cannot be started throws to the caller that ran it (its waiters just go on). Safe
// from any thread and any executor (the shared loop and the remote command servers' own loops).
class ServerStarter {
  public:
    // The process's one starter: "one at a time" is about the whole process.
    static ServerStarter& instance();

    // Runs `<adb_command> start-server` and answers what it printed (the notices about starting
    // the server, which the adb program prints before its command's output), or waits for the
    // start already under way and answers the empty text. `logger` gets the runner's time-out.
    boost::asio::awaitable<std::string> start(const std::string& adb_command,
                                              std::shared_ptr<spdlog::logger> logger);

  private:
    ServerStarter() = default;
    // A caller waiting for the start in progress: `wake` hands the end to its own executor.
    using Waiters = std::list<std::function<void()>>;

    void _finish();

    std::mutex _mutex;
    bool _running = false;  // under _mutex
    Waiters _waiters;       // under _mutex
};

}  // namespace telvane::adb
