#include "remote_command/remote_command_handler.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <tuple>
#include <utility>

#include "remote_command/constants.hpp"
#include "remote_command/refusal_log.hpp"
#include "remote_command/strings.hpp"
#include "util/constants.hpp"
#include "util/json_nesting.hpp"
#include "util/log_details.hpp"
#include "util/utf8.hpp"

namespace telvane::remote_command {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Cancels the socket's pending operation when the time runs out (the socket stays open, so an
// answer can still be written). Destroying it disarms it.
class SocketDeadline {
  public:
    SocketDeadline(tcp::socket& socket, std::chrono::milliseconds limit)
        : _state(std::make_shared<State>()), _timer(socket.get_executor(), limit) {
        // The handler may run after the socket is gone, but then `disarmed` is set.
        _timer.async_wait([state = _state, &socket](boost::system::error_code error) {
            if (error || state->disarmed) return;
            state->expired = true;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        });
    }
    ~SocketDeadline() {
        _state->disarmed = true;
        _timer.cancel();
    }
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    bool expired() const { return _state->expired; }

  private:
    struct State {
        bool disarmed = false;
        bool expired = false;
    };
    std::shared_ptr<State> _state;
    asio::steady_timer _timer;
};

constexpr int NOT_IMPLEMENTED_CODE = 501;
constexpr int FORBIDDEN_CODE = 403;
constexpr int MISDIRECTED_CODE = 421;

// Errors of a request's fields that only matter to a POST, which reads its body.
bool body_field_error(const boost::system::error_code& error) {
    return error == beast_http::error::bad_content_length || error == beast_http::error::body_limit;
}

// The first `limit` bytes of `text`, less the start of a UTF-8 sequence that the limit would cut.
std::string_view utf8_cut(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text;
    std::size_t end = limit;
    for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i)
        --end;
    return text.substr(0, end);
}

}  // namespace

// A streamed answer's hand-over: the command's thread sends pieces (one waits at most while
// another is written), the connection's coroutine writes them and, last, gets the end of the run.
class RemoteCommandHandler::Stream : public AnswerStream {
  public:
    // A piece, or the end of the run (true).
    using Channel =
        asio::experimental::concurrent_channel<void(boost::system::error_code, std::string, bool)>;

    explicit Stream(const asio::any_io_executor& executor) : channel(executor, 1) {}

    asio::awaitable<bool> write(std::string piece) override {
        if (closed) co_return false;
        const auto [error] = co_await channel.async_send(boost::system::error_code(), std::move(piece), false,
                                                         asio::as_tuple(asio::use_awaitable));
        co_return !error && !closed;
    }

    Channel channel;
    std::atomic<bool> closed{false};  // the client takes nothing more: pieces are dropped
    bool started = false;             // the headers have been written (connection's coroutine only)
    std::size_t sent = 0;             // body bytes written (connection's coroutine only)
};

struct RemoteCommandHandler::Request {
    Request(tcp::socket& socket, std::chrono::milliseconds read_timeout) {
        parser.body_limit(REMOTE_REQUEST_BODY_LIMIT);
        deadline.emplace(socket, read_timeout);
    }

    bool expired() const { return deadline && deadline->expired(); }

    boost::beast::flat_buffer buffer;
    beast_http::request_parser<beast_http::string_body> parser;
    std::optional<SocketDeadline> deadline;  // of the whole request's reading
};

void log_refusal(const CommandContext& context, spdlog::logger& logger, spdlog::level::level_enum level,
                 std::string_view message) {
    if (context.refusals) {
        context.refusals->refused(context.peer, level, message);
    } else {
        logger.log(level, "{}", message);
    }
}

RemoteCommandHandler::RemoteCommandHandler(Command command, std::chrono::milliseconds read_timeout,
                                           std::shared_ptr<spdlog::logger> logger,
                                           std::shared_ptr<const http::RequestGuard> guard)
    : _command(std::move(command)),
      _read_timeout(read_timeout),
      _logger(std::move(logger)),
      _guard(guard ? std::move(guard) : std::make_shared<const http::RequestGuard>(0, "")) {}

asio::awaitable<void> RemoteCommandHandler::handle(tcp::socket& socket, CommandRunner* runner) {
    boost::system::error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    const CommandContext context{peer_error ? std::string("?") : peer.address().to_string(),
                                 runner ? runner->refusals() : nullptr};
    Request request(socket, _read_timeout);
    const auto header = co_await beast_http::async_read_header(socket, request.buffer, request.parser,
                                                               asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code error = std::get<0>(header);
    const std::string method(request.parser.get().method_string());
    // Whatever the request asks, a web page's or one for another host is refused first.
    bool refused = false;
    if (!request.expired() && (!error || error == beast_http::error::body_limit))
        refused = co_await _refuse_foreign(socket, request, context);

    // Answered already when refused; a client that left without sending anything has no one to
    // answer.
    if (refused || error == beast_http::error::end_of_stream) {
    } else if (request.expired()) {
        _fail_request(context, fmt::format(REQUEST_TIMED_OUT_ERROR,
                                           static_cast<double>(_read_timeout.count()) / 1000.0));
    } else if (!method.empty() && method != "POST" && (!error || body_field_error(error))) {
        _answer(NOT_IMPLEMENTED_CODE);
    } else if (error == beast_http::error::bad_content_length) {
        _fail_request(context, REQUEST_BAD_CONTENT_LENGTH_ERROR);
    } else if (error == beast_http::error::body_limit) {
        _fail_request(context, fmt::format(REQUEST_BODY_TOO_LARGE_ERROR, REMOTE_REQUEST_BODY_LIMIT));
    } else if (error) {
        _logger->debug(LOG_REMOTE_REQUEST_UNREADABLE, error.message());
        _answer(util::FAIL_CODE);
    } else {
        co_await _do_post(socket, request, runner, context);
    }
    request.deadline.reset();
    if (!_output.empty()) co_await _send(socket);
    boost::system::error_code ignored;
    socket.close(ignored);
}

asio::awaitable<bool> RemoteCommandHandler::_refuse_foreign(tcp::socket& socket, Request& request,
                                                            const CommandContext& context) {
    const http::Request& header = request.parser.get();
    boost::system::error_code ignored;
    const unsigned short port = socket.local_endpoint(ignored).port();
    const auto origin = header.find(beast_http::field::origin);
    if (!_guard->host_allowed(header)) {
        log_refusal(context, *_logger, spdlog::level::warn,
                    fmt::format(LOG_REMOTE_HOST_REFUSED, port, context.peer,
                                cut_for_log(header[beast_http::field::host])));
        _answer(MISDIRECTED_CODE, RESPONSE_REMOTE_HOST_REFUSED);
    } else if (origin != header.end()) {
        log_refusal(context, *_logger, spdlog::level::warn,
                    fmt::format(LOG_REMOTE_ORIGIN_REFUSED, port, context.peer, cut_for_log(origin->value())));
        _answer(FORBIDDEN_CODE, RESPONSE_REMOTE_ORIGIN_REFUSED);
    } else {
        co_return false;
    }
    // The rest of the body (within the bound and the time) is taken in and dropped: a connection
    // closed with data unread is reset, and the reset may overtake the answer.
    if (request.parser.content_length() && !request.parser.is_done()) {
        co_await beast_http::async_read(socket, request.buffer, request.parser,
                                        asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
}

asio::awaitable<void> RemoteCommandHandler::_do_post(tcp::socket& socket, Request& request,
                                                     CommandRunner* runner, const CommandContext& context) {
    if (!request.parser.content_length()) {
        _fail_request(context, REQUEST_NO_CONTENT_LENGTH_ERROR);
        co_return;
    }
    if (!request.parser.is_done()) {
        const auto read = co_await beast_http::async_read(socket, request.buffer, request.parser,
                                                          asio::as_tuple(asio::use_awaitable));
        const boost::system::error_code error = std::get<0>(read);
        if (request.expired()) {
            _fail_request(context, fmt::format(REQUEST_TIMED_OUT_ERROR,
                                               static_cast<double>(_read_timeout.count()) / 1000.0));
            co_return;
        }
        if (error == beast_http::error::partial_message || error == beast_http::error::end_of_stream) {
            _fail_request(context, REQUEST_BODY_SHORT_ERROR);
            co_return;
        }
        if (error) {
            _fail_request(context, error.message());
            co_return;
        }
    }
    request.deadline.reset();  // the command's time is not the client's

    const std::string& body = request.parser.get().body();
    if (!util::is_valid_utf8(body)) {
        _fail_request(context, REQUEST_BODY_NOT_UTF8_ERROR);
        co_return;
    }
    // The command walks the request recursively (its values are copied and written into
    // messages); a mebibyte of brackets would exhaust the stack first.
    if (util::json_nesting_depth(body) > util::MAX_BODY_NESTING) {
        _fail_request(context, fmt::format(REQUEST_BODY_TOO_DEEP_ERROR, util::MAX_BODY_NESTING));
        co_return;
    }
    nlohmann::json parsed;
    std::string parse_error;
    try {
        parsed = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& failure) {
        parse_error = failure.what();
    }
    if (!parse_error.empty()) {
        _fail_request(context, parse_error);
        co_return;
    }

    if (runner) {
        co_await _run_streamed(socket, *runner, std::move(parsed), context);
        co_return;
    }
    std::optional<std::string> result;
    try {
        result = _command(parsed, context);
    } catch (...) {
        boost::system::error_code ignored;
        util::log_with_details(*_logger,
                               fmt::format(LOG_REMOTE_SERVER_ERROR, socket.local_endpoint(ignored).port()));
    }
    if (result) {
        _answer(util::SUCCESS_CODE, *result);
    } else {
        _answer(util::FAIL_CODE);
    }
}

asio::awaitable<void> RemoteCommandHandler::_run_streamed(tcp::socket& socket, CommandRunner& runner,
                                                          nlohmann::json request,
                                                          const CommandContext& context) {
    const auto executor = socket.get_executor();
    Stream stream(executor);
    CommandContext streamed = context;
    streamed.output = &stream;
    std::optional<std::string> result;
    // The run sends the end last, whatever its outcome; this coroutine waits for it before it
    // leaves, so the run never outlives what it refers to.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
            try {
                result = co_await runner.run(_command, std::move(request), streamed);
            } catch (...) {
                boost::system::error_code ignored;
                util::log_with_details(
                    *_logger, fmt::format(LOG_REMOTE_SERVER_ERROR, socket.local_endpoint(ignored).port()));
            }
            co_await stream.channel.async_send(boost::system::error_code(), std::string(), true,
                                               asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    for (;;) {
        auto [error, piece, end] = co_await stream.channel.async_receive(asio::as_tuple(asio::use_awaitable));
        if (error || end) break;
        if (!stream.closed) co_await _write_piece(socket, stream, std::move(piece));
    }
    if (!stream.started) {
        if (result) {
            _answer(util::SUCCESS_CODE, *result);
        } else {
            _answer(util::FAIL_CODE);
        }
        co_return;
    }
    if (!stream.closed && result && !result->empty())
        co_await _write_piece(socket, stream, std::move(*result));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<bool> RemoteCommandHandler::_write_piece(tcp::socket& socket, Stream& stream,
                                                         std::string piece) {
    std::string out;
    if (!stream.started) {
        stream.started = true;
        const std::string_view reason = beast_http::obsolete_reason(beast_http::status::ok);
        out = fmt::format("HTTP/1.0 200 {}\r\nDate: {}\r\nContent-Type: text/plain\r\n\r\n", reason,
                          http_date(std::chrono::system_clock::now()));
    }
    const std::string_view kept = utf8_cut(piece, REMOTE_ANSWER_LIMIT - stream.sent);
    out += kept;
    stream.sent += kept.size();
    const bool cut = kept.size() < piece.size();
    if (cut) out += fmt::format(REMOTE_ANSWER_CUT, REMOTE_ANSWER_LIMIT);
    piece.clear();
    piece.shrink_to_fit();
    SocketDeadline deadline(socket, _read_timeout);
    const auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    if (cut || error) {
        stream.closed = true;
        boost::system::error_code peer_error;
        const auto peer = socket.remote_endpoint(peer_error);
        _logger->warn(LOG_REMOTE_ANSWER_CUT, socket.local_endpoint(ignored).port(),
                      peer_error ? std::string("?") : peer.address().to_string(), stream.sent,
                      cut ? REMOTE_ANSWER_CUT_LIMIT : REMOTE_ANSWER_CUT_CLIENT);
    }
    co_return !stream.closed;
}

void RemoteCommandHandler::_set_headers(int code, std::string_view length_text) {
    const std::string_view reason = beast_http::obsolete_reason(static_cast<beast_http::status>(code));
    _output =
        fmt::format("HTTP/1.0 {} {}\r\nDate: {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n",
                    code, reason, http_date(std::chrono::system_clock::now()), length_text);
}

void RemoteCommandHandler::_fail_request(const CommandContext& context, std::string_view error) {
    log_refusal(context, *_logger, spdlog::level::err,
                fmt::format(LOG_HTTP_FETCH_CONTENT_FAILED_ERROR, cut_for_log(error)));
    _answer(util::FAIL_CODE);
}

void RemoteCommandHandler::_answer(int code, const std::string& body) {
    const std::string_view kept = utf8_cut(body, REMOTE_ANSWER_LIMIT);
    const std::string note =
        kept.size() < body.size() ? fmt::format(REMOTE_ANSWER_CUT, REMOTE_ANSWER_LIMIT) : "";
    _set_headers(code, std::to_string(kept.size() + note.size()));
    _output += kept;
    _output += note;
}

asio::awaitable<void> RemoteCommandHandler::_send(tcp::socket& socket) {
    SocketDeadline deadline(socket, _read_timeout);
    co_await asio::async_write(socket, asio::buffer(_output), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

HandlerFactory handler_factory(RemoteCommandHandler::Command command, std::chrono::milliseconds read_timeout,
                               std::shared_ptr<spdlog::logger> logger,
                               std::shared_ptr<const http::RequestGuard> guard) {
    if (!guard) guard = std::make_shared<const http::RequestGuard>(0, "");  // read once, not per connection
    return
        [command = std::move(command), read_timeout, logger = std::move(logger), guard = std::move(guard)] {
            return std::make_unique<RemoteCommandHandler>(command, read_timeout, logger, guard);
        };
}

std::string http_date(std::chrono::system_clock::time_point time) {
    static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", DAYS[parts.tm_wday], parts.tm_mday,
                       MONTHS[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace telvane::remote_command
