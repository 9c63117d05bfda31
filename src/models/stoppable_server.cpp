#include "models/stoppable_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <tuple>

#include "common/log_details.hpp"
#include "common/shell.hpp"
#include "strings.hpp"

namespace telvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (say, out of file descriptors) the server waits this long before the next.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

tcp::endpoint resolve(asio::io_context& io, const std::pair<std::string, int>& address) {
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(tcp::v4(), address.first, std::to_string(address.second));
    return results.begin()->endpoint();  // resolve throws rather than answer nothing
}

}  // namespace

StoppableServer::StoppableServer(const std::pair<std::string, int>& server_address,
                                 HandlerFactory base_request_handler, std::shared_ptr<spdlog::logger> logger)
    : _server(_io), _logger(std::move(logger)), _handler_factory(std::move(base_request_handler)) {
    const tcp::endpoint endpoint = resolve(_io, server_address);
    _server.open(endpoint.protocol());
    _server.set_option(tcp::acceptor::reuse_address(true));
    _server.bind(endpoint);
    _server.listen();
    _port = _server.local_endpoint().port();
}

StoppableServer::~StoppableServer() {
    if (!_thread.joinable()) return;
    asio::post(_io, [this] { _request_stop(); });
    _thread.join();
}

asio::awaitable<void> StoppableServer::start() {
    if (_served || !_server.is_open()) co_return;  // started before, or stopped
    const auto executor = co_await asio::this_coro::executor;
    _served = std::make_unique<Served>(executor, 1);
    _thread = std::thread([this] { _serve(); });
}

asio::awaitable<void> StoppableServer::stop() {
    if (!_thread.joinable()) {
        run_sync_command_safe([this] { _server.close(); }, "shutdown", *_logger);
        co_return;
    }
    // The thread's end is awaited on this loop, not blocked on: the request in progress may take
    // as long as its adb commands.
    run_sync_command_safe([this] { asio::post(_io, [this] { _request_stop(); }); }, "shutdown", *_logger);
    const auto served = co_await _served->async_receive(asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code error = std::get<0>(served);
    if (error) {
        // The wait itself was cancelled: the destructor joins the thread instead of this loop.
        run_sync_command_safe([&error] { throw boost::system::system_error(error); }, "shutdown", *_logger);
        co_return;
    }
    run_sync_command_safe([this] { _thread.join(); }, "join", *_logger);
}

void StoppableServer::_request_stop() {
    _stopping = true;
    boost::system::error_code ignored;
    _server.close(ignored);  // ends a pending accept
}

void StoppableServer::_serve() {
    asio::co_spawn(_io, _accept_loop(), [this](std::exception_ptr error) {
        if (error) log_with_details(*_logger, fmt::format(LOG_REMOTE_SERVER_ERROR, _port), error);
    });
    try {
        _io.run();
    } catch (...) {
        log_with_details(*_logger, fmt::format(LOG_REMOTE_SERVER_ERROR, _port));
    }
    boost::system::error_code ignored;
    _server.close(ignored);
    _served->try_send(boost::system::error_code());
}

asio::awaitable<void> StoppableServer::_accept_loop() {
    while (!_stopping) {
        auto accepted = co_await _server.async_accept(asio::as_tuple(asio::use_awaitable));
        const boost::system::error_code error = std::get<0>(accepted);
        if (_stopping || !_server.is_open()) break;
        if (error) {
            _logger->error(LOG_REMOTE_SERVER_ACCEPT_ERROR, _port, error.message());
            asio::steady_timer pause(_io, ACCEPT_RETRY_PAUSE);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        tcp::socket socket = std::move(std::get<1>(accepted));
        try {
            const std::unique_ptr<Handler> handler = _handler_factory();
            co_await handler->handle(socket);
        } catch (const std::exception&) {
            log_with_details(*_logger, fmt::format(LOG_REMOTE_SERVER_ERROR, _port));
        }
    }
}

}  // namespace telvane
