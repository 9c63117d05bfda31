#include "device/device_log_accumulator.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "device/constants.hpp"
#include "device/strings.hpp"
#include "util/log_details.hpp"
#include "util/utf8.hpp"

namespace telvane::device {

namespace asio = boost::asio;

namespace {

// ASCII lower case is enough for an ASCII keyword: no other character's lower-case form brings
// an ASCII letter into a match (U+0130 lowers to "i" plus a combining dot, U+212A to "k").
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

}  // namespace

DeviceLogAccumulator::DeviceLogAccumulator(std::shared_ptr<spdlog::logger> logger,
                                           std::unique_ptr<adb::RunningProcess> process)
    : _logger(std::move(logger)), _process(std::move(process)) {}

asio::awaitable<void> DeviceLogAccumulator::start() {
    if (!_process || !_process->output() || _should_stop || _reading) co_return;
    const auto executor = _process->output()->get_executor();
    _reading_ended.emplace(executor, asio::steady_timer::time_point::max());
    _reading = true;
    // The handler holds the accumulator, so `this` outlives the task that uses it.
    asio::co_spawn(executor, _read_stream(), [self = shared_from_this()](const std::exception_ptr& error) {
        if (error) util::log_with_details(*self->_logger, LOG_DEVICE_LOG_CAPTURE_ERROR, error);
        self->_reading = false;
        self->_reading_ended->cancel();
    });
    co_return;
}

asio::awaitable<void> DeviceLogAccumulator::stop() {
    _should_stop = true;
    if (!_process) co_return;
    adb::run_sync_command_safe([this] { _kill(); }, "kill", *_logger);
    if (_reading) {
        // Ends a read that waits for a line even when the killed process has passed its output
        // on to a child of its own, which keeps the stream open.
        _process->output()->cancel();
        boost::system::error_code ended;
        co_await _reading_ended->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    } else if (!_process_reaped) {
        co_await _process->async_wait();
        _process_reaped = true;
    }
}

// The process ends only when killed or by itself; either way it is reaped here, once the stream
// is done with, so that a stop that comes later finds it gone.
asio::awaitable<void> DeviceLogAccumulator::_read_stream() {
    asio::readable_pipe& stream = *_process->output();
    std::string buffer;
    bool in_long_line = false;  // the rest of a line over the limit is being skipped
    while (!_should_stop) {
        boost::system::error_code error;
        const std::size_t length =
            co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, DEVICE_LOG_LINE_LIMIT), '\n',
                                            asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::not_found) {  // the limit was reached without a line end
            buffer.clear();
            in_long_line = true;
            continue;
        }
        // Any other failure is not retried: a broken stream must not keep the loop spinning.
        if (error && error != asio::error::eof) break;
        // At the end of the stream a last line may lack its line end.
        const std::size_t taken = error ? buffer.size() : length;
        if (taken > 0) {
            const std::string line = buffer.substr(0, taken);
            buffer.erase(0, taken);
            if (!std::exchange(in_long_line, false)) _keep_if_wanted(line);
        }
        if (error) break;
    }
    co_await _process->async_wait();
    _process_reaped = true;
}

void DeviceLogAccumulator::_keep_if_wanted(std::string_view line) {
    if (!util::is_valid_utf8(line)) return;
    if (ascii_lower(line).find(_keyword) == std::string::npos) return;
    // One line of the stream is one record: its own line end is written as read, any other
    // control character in it is escaped.
    std::size_t end = line.ends_with('\n') ? line.size() - 1 : line.size();
    if (end < line.size() && end > 0 && line[end - 1] == '\r') --end;
    util::log_with_line_end(*_logger, spdlog::level::info, line, end);
}

void DeviceLogAccumulator::_kill() {
    // RunningProcess::kill ignores a process that is gone; this service reports it.
    if (_process_reaped) throw std::system_error(ESRCH, std::system_category(), "kill");
    _process->kill();
}

}  // namespace telvane::device
