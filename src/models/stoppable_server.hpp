// The remote command server of one device under automation: an HTTP/1.0 server on its own
// thread, serving one request at a time.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "models/automation_service.hpp"
#include "models/handler.hpp"

namespace telvane {

// Binds and listens from construction on (connections queue, nothing answers); `start` starts the
// server thread, which accepts one connection after the other and serves each with a fresh
// Handler; `stop` stops accepting, lets the request in progress finish, and waits for the thread
// to end without blocking the loop it runs on. One object serves one automation run.
//
// The server thread runs an io_context of its own; the shared loop only starts and stops it.
class StoppableServer : public AutomationService {
  public:
    // `server_address` is a host name or address (resolved to IPv4) and a port (0 picks a free
    // one). Throws boost::system::system_error when the address cannot be resolved or bound; address reuse
    // lets a port still in its closing state from an earlier run bind again.
    StoppableServer(const std::pair<std::string, int>& server_address, HandlerFactory base_request_handler,
                    std::shared_ptr<spdlog::logger> logger);
    // Stops and joins the thread if `stop` did not (blocking until the request in progress ends).
    ~StoppableServer() override;
    StoppableServer(const StoppableServer&) = delete;
    StoppableServer& operator=(const StoppableServer&) = delete;

    // Starts the server thread and returns at once; a second call, or one after `stop`, does nothing.
    boost::asio::awaitable<void> start() override;
    // Never throws: failures are logged. Without a start, closes the listening socket at once.
    boost::asio::awaitable<void> stop() override;

    int port() const { return _port; }

  private:
    using Served = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    void _serve();
    boost::asio::awaitable<void> _accept_loop();
    // Posted to the server's own io_context: ends the accept loop after the request in progress.
    void _request_stop();

    boost::asio::io_context _io;  // the server thread's loop; owns everything below it
    boost::asio::ip::tcp::acceptor _server;
    std::thread _thread;
    std::shared_ptr<spdlog::logger> _logger;
    HandlerFactory _handler_factory;
    int _port = 0;
    bool _stopping = false;  // touched only on the server thread once it runs
    // Signalled by the server thread as its last act; created by `start` on the caller's loop.
    std::unique_ptr<Served> _served;
};

}  // namespace telvane
