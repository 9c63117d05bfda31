// The request handler of the remote command server: one POST, one JSON remote command, one
// plain-text answer.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_guard.hpp"
#include "remote_command/constants.hpp"

namespace telvane::remote_command {

class RefusalLog;

// Where a command may send a long answer's body as it comes instead of answering it whole.
class AnswerStream {
  public:
    virtual ~AnswerStream() = default;
    // Sends `piece` (UTF-8 text) on. The answer is then 200 without Content-Length: its body is
    // what was sent, then the command's result text, and it ends when the connection closes.
    // Resumes once the piece is on its way to the client, so that the command goes no faster than
    // the client reads; answers false once the client is gone or has not taken a piece within
    // the answer's time, or the answer has reached REMOTE_ANSWER_LIMIT: the command should end then.
    virtual boost::asio::awaitable<bool> write(std::string piece) = 0;
};

// What a command knows of its request besides the body.
struct CommandContext {
    std::string peer;                // the client's address, as text
    RefusalLog* refusals = nullptr;  // where the request's refusals are logged; null: as they come
    AnswerStream* output = nullptr;  // null: the command answers whole
};

// Logs a refusal of the request of `context` at `level`: through its refusal log (one line per
// burst of the peer), or to `logger` when it has none.
void log_refusal(const CommandContext& context, spdlog::logger& logger, spdlog::level::level_enum level,
                 std::string_view message);

// Made by the server for each connection and dropped after it. It answers HTTP/1.0 and closes the
// connection after its one answer:
// - POST (any path) with a Content-Length and that many bytes of UTF-8 JSON runs the command:
//   200 with its result text, or 400 with an empty body when it has no result;
// - an unreadable POST (no, a bad or a too large Content-Length, a body that does not arrive
//   within the read time, is not UTF-8 or not JSON) is logged and answered 400, nothing runs;
// - any other method gets 501 and nothing runs;
// - before all of that, a request that carries an Origin header (a web page sent it: the server's
//   clients, test tools and the phone's app, send none) gets 403, and one whose Host header names
//   neither this host (its names and addresses, localhost and loopback) nor an allowed host gets
//   421; nothing runs. A request without Host is served.
// Every answer carries Date, Content-Type text/plain and Content-Length, in that order, except a
// streamed one (a command run through a runner may stream its output: CommandContext::output),
// which has no Content-Length and ends with the connection. An answer's body is cut at
// REMOTE_ANSWER_LIMIT bytes, and then ends with a line that says so. Refusals are logged through
// the runner's refusal log.
//
// The whole request must arrive within `read_timeout` of the call to `handle` (the server calls it
// as it accepts the connection), and the answer must be taken within the same time again, so a
// stalled client cannot hold the server.
class RemoteCommandHandler {
  public:
    // Runs a parsed request body on the calling thread and answers its result text, or nothing.
    using Command = std::function<std::optional<std::string>(const nlohmann::json&, const CommandContext&)>;

    // Where the server runs a request's command: off the thread that reads and writes the
    // connections, so that other clients are read while it runs.
    class CommandRunner {
      public:
        virtual ~CommandRunner() = default;
        // Runs command(request) to its end and resumes with its result; its failure is thrown.
        virtual boost::asio::awaitable<std::optional<std::string>> run(Command command,
                                                                       nlohmann::json request,
                                                                       CommandContext context) = 0;
        // Where the refusals of the connection's request are logged.
        virtual RefusalLog* refusals() = 0;
    };

    // `read_timeout` bounds the reading of the request (REMOTE_REQUEST_TIMEOUT in the gateway);
    // `guard` knows this host's names and the allowed hosts (none: this host's names alone).
    RemoteCommandHandler(Command command, std::chrono::milliseconds read_timeout,
                         std::shared_ptr<spdlog::logger> logger,
                         std::shared_ptr<const http::RequestGuard> guard = nullptr);

    // Serves the connection's one request, answers it and closes the socket. The command runs
    // through `runner`, or without one on the calling thread, blocking it. Failures of the client
    // or of the connection end here.
    boost::asio::awaitable<void> handle(boost::asio::ip::tcp::socket& socket,
                                        CommandRunner* runner = nullptr);

  private:
    struct Request;

    boost::asio::awaitable<void> _do_post(boost::asio::ip::tcp::socket& socket, Request& request,
                                          CommandRunner* runner, const CommandContext& context);
    // Answers and logs a request from a web page or for another host, and answers true; false
    // when the request may be served.
    boost::asio::awaitable<bool> _refuse_foreign(boost::asio::ip::tcp::socket& socket, Request& request,
                                                 const CommandContext& context);
    class Stream;
    // Runs the command through the runner, streaming what it sends on to the client.
    boost::asio::awaitable<void> _run_streamed(boost::asio::ip::tcp::socket& socket, CommandRunner& runner,
                                               nlohmann::json request, const CommandContext& context);
    // Writes a piece of a streamed body within the answer's time (the headers first, for the
    // first), cut at the answer's bound; false when the stream has ended.
    boost::asio::awaitable<bool> _write_piece(boost::asio::ip::tcp::socket& socket, Stream& stream,
                                              std::string piece);
    // Starts the answer: the status line, Date, Content-Type and Content-Length.
    void _set_headers(int code, std::string_view length_text);
    // Logs why the request cannot be read and answers 400.
    void _fail_request(const CommandContext& context, std::string_view error);
    void _answer(int code, const std::string& body = {});
    boost::asio::awaitable<void> _send(boost::asio::ip::tcp::socket& socket);

    Command _command;
    std::chrono::milliseconds _read_timeout;
    std::shared_ptr<spdlog::logger> _logger;
    std::shared_ptr<const http::RequestGuard> _guard;
    std::string _output;  // the answer as it goes on the wire
};

// The "handler type" a RemoteCommandServer is given: makes a fresh RemoteCommandHandler for each
// connection.
using HandlerFactory = std::function<std::unique_ptr<RemoteCommandHandler>()>;

// Without a guard, the handlers take the Host names of this host alone (no allowed hosts).
HandlerFactory handler_factory(RemoteCommandHandler::Command command, std::chrono::milliseconds read_timeout,
                               std::shared_ptr<spdlog::logger> logger,
                               std::shared_ptr<const http::RequestGuard> guard = nullptr);

// An HTTP date (RFC 9110 IMF-fixdate) for `time`: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point time);

}  // namespace telvane::remote_command
