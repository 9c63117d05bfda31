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
#include "adb/shell_stream.hpp"
#include "device/automation_service.hpp"
#include "device/constants.hpp"

namespace telvane::device {

// Reads the stream of the phone's system log (opened by AdbInterface::stream_logcat, standard
// error with standard output) and writes each line whose lower-case form holds the keyword,
// exactly as read with its line end, at INFO on the device's logger. Lines that are not valid
// UTF-8, or longer than DEVICE_LOG_LINE_LIMIT, are skipped quietly; a stream that ends or fails
// ends the reading quietly.
//
// Always held by shared_ptr: the reading task holds the accumulator until it ends. The
// accumulator did not open the stream but is the only one that ends it: `stop` closes it (which
// ends the command on the phone) and returns once the reading task has ended. Everything runs on
// the executor that opened the stream (the shared loop), so the flags need no lock.
class DeviceLogAccumulator : public AutomationService,
                             public std::enable_shared_from_this<DeviceLogAccumulator> {
  public:
    // `stream` may be null (it could not be opened): then start and stop do nothing.
    DeviceLogAccumulator(std::shared_ptr<spdlog::logger> logger, std::unique_ptr<adb::ShellStream> stream);

    // Starts the reading task and returns at once. Does nothing without a stream, after `stop`,
    // or while a reading task runs.
    boost::asio::awaitable<void> start() override;
    // Sets the stop flag and closes the stream; a stream that had already ended by itself is
    // reported at ERROR on the device's logger (as a kill of a program that is gone) and goes no
    // further. Then waits for the reading task to end. Works without `start`.
    boost::asio::awaitable<void> stop() override;

    // True while the reading task runs.
    bool reading() const { return _reading; }

  private:
    boost::asio::awaitable<void> _read_stream();
    void _keep_if_wanted(std::string_view line);
    void _kill();

    bool _should_stop = false;
    const std::shared_ptr<spdlog::logger> _logger;
    const std::unique_ptr<adb::ShellStream> _stream;
    const std::string _keyword = DEVICE_LOG_KEYWORD;

    bool _reading = false;
    // Never expires: its waits end when the reading task ends and cancels them. Made by `start`.
    std::optional<boost::asio::steady_timer> _reading_ended;
};

}  // namespace telvane::device
