// The automation service that copies the VNC server app's lines of the phone's system log into
// the device's own log file while automation runs.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adb/process_runner.hpp"
#include "device/automation_service.hpp"
#include "device/constants.hpp"

namespace telvane::device {

// Reads the output of the adb process that streams the phone's system log (started by
// AdbInterface::stream_logcat, standard error merged into standard output) and writes each line
// whose lower-case form holds the keyword, exactly as read with its line end, at INFO on the
// device's logger. Lines that are not valid UTF-8, or longer than DEVICE_LOG_LINE_LIMIT, are
// skipped quietly; a stream that ends or fails ends the reading quietly.
//
// Always held by shared_ptr: the reading task holds the accumulator until it ends. The
// accumulator did not start the process but is the only one that ends it: `stop` kills it and
// returns once the reading task has ended and the process has been reaped. Everything runs on the
// executor of the process (the shared loop), so the flags need no lock.
class DeviceLogAccumulator : public AutomationService,
                             public std::enable_shared_from_this<DeviceLogAccumulator> {
  public:
    // `process` may be null (it could not be started): then start and stop do nothing.
    DeviceLogAccumulator(std::shared_ptr<spdlog::logger> logger,
                         std::unique_ptr<adb::RunningProcess> process);

    // Starts the reading task and returns at once. Does nothing without a process (or without its
    // output), after `stop`, or while a reading task runs.
    boost::asio::awaitable<void> start() override;
    // Sets the stop flag and kills the process; a kill that fails (the process has already ended
    // and been reaped) is logged at ERROR on the device's logger and goes no further. Then waits
    // for the reading task to end, or reaps the process when there is none. Works without `start`.
    boost::asio::awaitable<void> stop() override;

    // True while the reading task runs.
    bool reading() const { return _reading; }

  private:
    boost::asio::awaitable<void> _read_stream();
    void _keep_if_wanted(std::string_view line);
    void _kill();

    bool _should_stop = false;
    const std::shared_ptr<spdlog::logger> _logger;
    const std::unique_ptr<adb::RunningProcess> _process;
    const std::string _keyword = DEVICE_LOG_KEYWORD;

    bool _reading = false;
    bool _process_reaped = false;
    // Never expires: its waits end when the reading task ends and cancels them. Made by `start`.
    std::optional<boost::asio::steady_timer> _reading_ended;
};

}  // namespace telvane::device
