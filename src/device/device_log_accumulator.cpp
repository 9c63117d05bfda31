#include "device/device_log_accumulator.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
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
                                           std::unique_ptr<adb::ShellStream> stream)
    : _logger(std::move(logger)), _stream(std::move(stream)) {}

asio::awaitable<void> DeviceLogAccumulator::start() {
    if (!_stream || _should_stop || _reading) co_return;
    const auto executor = co_await asio::this_coro::executor;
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
    if (!_stream) co_return;
    adb::run_sync_command_safe([this] { _kill(); }, "kill", *_logger);
    if (_reading) {
        boost::system::error_code ended;
        co_await _reading_ended->async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
}

// The stream ends when closed, or by itself (the phone left, the command ended).
asio::awaitable<void> DeviceLogAccumulator::_read_stream() {
    std::string buffer;
    bool in_long_line = false;  // the rest of a line over the limit is being skipped
    bool ended = false;
    while (!_should_stop && !ended) {
        std::optional<std::string> bytes;
        try {
            bytes = co_await _stream->read_some();
        } catch (...) {
            // Not retried: a broken stream must not keep the loop spinning.
            _stream->close();
        }
        if (!bytes) {
            ended = true;
        } else {
            buffer += *bytes;
        }
        // The whole lines of what came, then one erase of them: a read may hold hundreds.
        std::size_t begin = 0;
        std::size_t line_end;
        while ((line_end = buffer.find('\n', begin)) != std::string::npos) {
            const std::size_t taken = line_end + 1 - begin;
            if (!std::exchange(in_long_line, false) && taken <= DEVICE_LOG_LINE_LIMIT)
                _keep_if_wanted(std::string_view(buffer).substr(begin, taken));
            begin = line_end + 1;
        }
        buffer.erase(0, begin);
        if (buffer.size() >= DEVICE_LOG_LINE_LIMIT) {  // the limit was reached without a line end
            buffer.clear();
            in_long_line = true;
        }
    }
    // At the end of the stream a last line may lack its line end.
    if (ended && !buffer.empty() && !in_long_line && !_stream->closed()) _keep_if_wanted(buffer);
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
    // Closing a stream that is gone does nothing; this service reports it, as the kill of a
    // log program that had ended.
    if (_stream->ended() && !_stream->closed()) {
        _stream->close();
        throw std::system_error(ESRCH, std::system_category(), "kill");
    }
    _stream->close();
}

}  // namespace telvane::device
