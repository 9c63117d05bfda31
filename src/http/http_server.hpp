// The REST server. In production, one thread accepts connections and hands each to the worker
// with the fewest open ones; a worker is a loop run by one thread of its own, which serves its
// connections from then on as one coroutine each, so idle keep-alive clients hold no thread and
// the workers share no queue. Requests that change state (all methods but GET, HEAD and OPTIONS)
// are handled on a separate pool of as many threads, since they may block. The development
// server (debug) runs every connection on a loop and thread of its own. Both end on stop(),
// SIGINT or SIGTERM.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/http_types.hpp"

namespace telvane::http {

// What an upgrader made of a request (a WebSocket upgrade, an event stream).
struct UpgradeOutcome {
    bool taken = false;                // it took the socket: the session ends without a word
    std::optional<Response> response;  // else: this answer, and the connection closes
    // Neither: the request goes to the handler like any other.
};

// Called on a server thread for each request, before the handler; it must not block. It may move
// the socket out to serve the connection elsewhere (a WebSocket upgrade, an event stream), answer
// and close, or leave the request to the handler.
using Upgrader = std::function<UpgradeOutcome(const Request&, const Client&, boost::asio::ip::tcp::socket&)>;

class HttpServer {
  public:
    // A connection that sends nothing for `idle_timeout` (between requests or within one) is closed.
    static constexpr std::chrono::milliseconds IDLE_TIMEOUT{75'000};

    // Errors that escape a request's handling or a connection are logged to `logger`.
    HttpServer(Handler handler, bool development, std::shared_ptr<spdlog::logger> logger,
               int worker_threads = 4, std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT,
               Upgrader upgrader = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Requests besides those that change state that may block (they wait on something outside,
    // such as a phone): they too are handled on the threads for such work. Call before run().
    void set_blocking_requests(std::function<bool(const Request&)> blocks);

    // Binds to the address and port (throws on failure), then serves until stop(), SIGINT or
    // SIGTERM. Blocks the calling thread, which accepts the connections.
    void run(const std::string& address, int port);

    // Ends serving; safe from any thread, also before run().
    void stop();

    // The port actually bound (useful with port 0); 0 before run() has bound.
    int bound_port() const { return _bound_port.load(); }

  private:
    class Impl;
    std::unique_ptr<Impl> _impl;
    std::atomic<int> _bound_port{0};
};

}  // namespace telvane::http
