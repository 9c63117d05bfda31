// The REST server. Production serving runs one coroutine per connection on a pool of worker
// threads, so idle keep-alive clients hold no thread; the development server (debug) hands
// every connection to a thread of its own. Both end on stop(), SIGINT or SIGTERM.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "common/http/http_types.hpp"

namespace telvane::web {

class HttpServer {
public:
    HttpServer(Handler handler, bool development, int worker_threads = 4);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds to the address and port (throws on failure), then serves until stop(), SIGINT or
    // SIGTERM. Blocks the calling thread.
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

}  // namespace telvane::web
