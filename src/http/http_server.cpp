#include "http/http_server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <csignal>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/log_details.hpp"

namespace telvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(50);

bool is_http_parse_error(const boost::system::error_code& ec) {
    return ec.category() == beast_http::make_error_code(beast_http::error::bad_version).category() &&
           ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message;
}

Response error_response(beast_http::status status, unsigned version) {
    Response res{status, version};
    res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(beast_http::obsolete_reason(status)) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// The answer to a request the parser refused, or nothing when the connection just ended.
std::optional<Response> answer_for_read_error(const boost::system::error_code& ec) {
    if (ec == beast_http::error::body_limit) return error_response(beast_http::status::payload_too_large, 11);
    if (ec == beast_http::error::header_limit)
        return error_response(beast_http::status::request_header_fields_too_large, 11);
    if (is_http_parse_error(ec)) return error_response(beast_http::status::bad_request, 11);
    return std::nullopt;
}

}  // namespace

class HttpServer::Impl {
  public:
    // A production worker: a loop of its own, run by one thread, which serves every request of
    // the connections handed to it. Nothing is shared between workers but the counts the
    // acceptor reads, so no two connections contend for one queue or lock.
    struct Worker {
        std::atomic<int> connections{0};  // open connections served here
        asio::io_context context{1};
    };

    Impl(Handler handler, bool development, std::shared_ptr<spdlog::logger> logger, int worker_threads,
         std::chrono::milliseconds idle_timeout, Upgrader upgrader)
        : handler(std::move(handler)),
          upgrader(std::move(upgrader)),
          logger(std::move(logger)),
          development(development),
          idle_timeout(idle_timeout) {
        if (!development) {
            const int count = std::max(1, worker_threads);
            for (int i = 0; i < count; ++i)
                workers.push_back(std::make_unique<Worker>());
        }
    }

    ~Impl() {
        std::list<Connection> finished;
        {
            std::lock_guard lock(connections_mutex);
            finished.swap(connections);
        }
        // A connection accepted while stop() ran may have missed it.
        for (auto& connection : finished)
            connection.context->stop();
        for (auto& connection : finished) {
            if (connection.thread.joinable()) connection.thread.join();
        }
    }

    Response handle(const Request& request, const Client& client) {
        try {
            Response response = handler(request, client);
            response.keep_alive(response.keep_alive() && request.keep_alive());
            return response;
        } catch (...) {
            util::log_with_details(*logger, "Error occurred handling a request");
            return error_response(beast_http::status::internal_server_error, request.version());
        }
    }

    // A request that changes state may block (a shutdown does): in production it is handled on a
    // thread for such work, so that the other connections of its worker are served meanwhile.
    // The development server's connections have a thread each and handle every request there.
    asio::awaitable<Response> answer(const Request& request, const Client& client) {
        if (!blocking_work || (!may_block(request.method()) && !(also_blocks && also_blocks(request))))
            co_return handle(request, client);
        co_return co_await asio::co_spawn(
            *blocking_work,
            [this, &request, &client]() -> asio::awaitable<Response> { co_return handle(request, client); },
            asio::use_awaitable);
    }

    static bool may_block(beast_http::verb method) {
        return method != beast_http::verb::get && method != beast_http::verb::head &&
               method != beast_http::verb::options;
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        const Client client{stream.socket().remote_endpoint(ec).address()};
        for (;;) {
            beast_http::request_parser<beast_http::string_body> parser;
            parser.body_limit(MAX_BODY_BYTES);
            stream.expires_after(idle_timeout);
            auto [read_error, read_bytes] =
                co_await beast_http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (read_error) {
                if (auto answer = answer_for_read_error(read_error)) {
                    stream.expires_after(WRITE_TIMEOUT);
                    co_await beast_http::async_write(stream, *answer, asio::as_tuple(asio::use_awaitable));
                }
                break;
            }
            std::optional<Response> upgrade_answer;
            if (upgrader) {
                stream.expires_never();
                UpgradeOutcome outcome;
                try {
                    outcome = upgrader(parser.get(), client, stream.socket());
                } catch (...) {
                    util::log_with_details(*logger, "Error occurred handling an upgrade request");
                    outcome.response = error_response(beast_http::status::internal_server_error, 11);
                }
                if (outcome.taken) co_return;
                if (outcome.response) {
                    outcome.response->keep_alive(false);
                    upgrade_answer = std::move(outcome.response);
                }
            }
            // Not one conditional expression: GCC 12 evaluates both arms of a conditional whose
            // result is a class object when one of them awaits.
            Response response;
            if (upgrade_answer)
                response = std::move(*upgrade_answer);
            else
                response = co_await answer(parser.get(), client);
            stream.expires_after(WRITE_TIMEOUT);
            auto [write_error, written] =
                co_await beast_http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
            if (write_error || !response.keep_alive()) break;
        }
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.socket().close(ec);
    }

    // The development server: each connection runs the same session on a loop of its own, run by
    // a thread of its own, so its time-outs hold as in production.
    void start_thread_for(tcp::socket socket) {
        std::shared_ptr<asio::io_context> own;
        try {
            own = std::make_shared<asio::io_context>(1);
        } catch (const std::exception&) {
            // No descriptor for its loop: this connection is dropped, serving goes on.
            util::log_with_details(*logger, "Error occurred starting a connection thread");
            return;
        }
        boost::system::error_code ec;
        const auto protocol = socket.local_endpoint(ec).protocol();
        const auto handle = socket.release(ec);
        if (ec) return;
        tcp::socket adopted(*own);
        adopted.assign(protocol, handle, ec);
        if (ec) {
            ::close(handle);
            return;
        }
        asio::co_spawn(*own, session(std::move(adopted)), log_session_failure());
        std::lock_guard lock(connections_mutex);
        connections.remove_if([](Connection& c) {
            if (!c.context->stopped()) return false;
            c.thread.join();
            return true;
        });
        try {
            connections.push_back(Connection{std::thread([own] { own->run(); }), own});
        } catch (const std::system_error&) {
            // No thread to be had: this connection is dropped (with its loop), serving goes on.
            util::log_with_details(*logger, "Error occurred starting a connection thread");
        }
    }

    // The worker with the fewest open connections (the first of them after the last one chosen).
    Worker& next_worker() {
        const std::size_t count = workers.size();
        std::size_t best = next_turn % count;
        int fewest = workers[best]->connections.load(std::memory_order_relaxed);
        for (std::size_t step = 1; step < count && fewest > 0; ++step) {
            const std::size_t i = (next_turn + step) % count;
            const int open = workers[i]->connections.load(std::memory_order_relaxed);
            if (open < fewest) {
                best = i;
                fewest = open;
            }
        }
        next_turn = best + 1;
        return *workers[best];
    }

    asio::awaitable<void> counted_session(Worker& worker, tcp::socket socket) {
        struct Count {
            Worker& worker;
            ~Count() { worker.connections.fetch_sub(1, std::memory_order_relaxed); }
        } count{worker};
        co_await session(std::move(socket));
    }

    // Runs on the listening loop, alone on its thread: each time connections wait, takes all of
    // them. In production each goes straight to the loop of a worker, which serves it from then
    // on; in development each gets a thread of its own.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [wait_error] =
                co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
            if (wait_error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            for (;;) {
                Worker* worker = development ? nullptr : &next_worker();
                tcp::socket socket(worker ? worker->context.get_executor() : ioc.get_executor());
                boost::system::error_code ec;
                acceptor->accept(socket, ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                if (ec == asio::error::connection_aborted) continue;
                if (ec) {
                    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
                    // A failed accept (out of descriptors above all) must not end serving, nor
                    // spin: the waiting connection stays queued and fails again at once until a
                    // descriptor is free, so pause before the next try.
                    asio::steady_timer pause(ioc, ACCEPT_RETRY_PAUSE);
                    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    break;
                }
                if (!worker) {
                    start_thread_for(std::move(socket));
                    continue;
                }
                worker->connections.fetch_add(1, std::memory_order_relaxed);
                asio::co_spawn(worker->context, counted_session(*worker, std::move(socket)),
                               log_session_failure());
            }
        }
    }

    // The listening socket is closed on the listening loop's thread (it is not safe to close from
    // another thread, nor beside an accept), so that no connection is accepted and left
    // unanswered while the caller goes on to stop the rest of the gateway.
    void stop() {
        asio::post(ioc, [this] {
            boost::system::error_code ec;
            if (acceptor) acceptor->close(ec);
            signals.cancel(ec);
            ioc.stop();
        });
        for (auto& worker : workers)
            worker->context.stop();
        std::lock_guard lock(connections_mutex);
        for (auto& connection : connections)
            connection.context->stop();
    }

    // The completion of a session: an error that escaped it is logged.
    std::function<void(const std::exception_ptr&)> log_session_failure() const {
        return [logger = logger](const std::exception_ptr& error) {
            if (error) util::log_with_details(*logger, "Error occurred in an HTTP session", error);
        };
    }

    // A development server connection: its loop ends when the session does, or at stop().
    struct Connection {
        std::thread thread;
        std::shared_ptr<asio::io_context> context;
    };

    Handler handler;
    Upgrader upgrader;
    std::function<bool(const Request&)> also_blocks;  // set before run()
    const std::shared_ptr<spdlog::logger> logger;
    bool development;
    std::chrono::milliseconds idle_timeout;
    std::vector<std::unique_ptr<Worker>> workers;  // production only; fixed from construction
    // The listening loop: the accept loop, the acceptor's close and the signals, on the thread
    // that called run().
    asio::io_context ioc{1};
    asio::signal_set signals{ioc, SIGINT, SIGTERM};
    std::optional<tcp::acceptor> acceptor;
    std::size_t next_turn = 0;  // the accept loop's only
    std::mutex connections_mutex;
    std::list<Connection> connections;  // development server only; guarded by connections_mutex
    // Threads for requests that may block (production only, from run()). Destroyed first: a
    // request's session still waiting for one holds a socket of a worker's loop.
    std::optional<asio::thread_pool> blocking_work;
};

HttpServer::HttpServer(Handler handler, bool development, std::shared_ptr<spdlog::logger> logger,
                       int worker_threads, std::chrono::milliseconds idle_timeout, Upgrader upgrader)
    : _impl(std::make_unique<Impl>(std::move(handler), development, std::move(logger), worker_threads,
                                   idle_timeout, std::move(upgrader))) {}

HttpServer::~HttpServer() = default;

void HttpServer::set_blocking_requests(std::function<bool(const Request&)> blocks) {
    _impl->also_blocks = std::move(blocks);
}

void HttpServer::run(const std::string& address, int port) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
    auto& acceptor = _impl->acceptor.emplace(_impl->ioc);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    acceptor.non_blocking(true);
    _bound_port = acceptor.local_endpoint().port();

    _impl->signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
    asio::co_spawn(_impl->ioc, _impl->accept_loop(),
                   [logger = _impl->logger](const std::exception_ptr& error) {
                       if (error)
                           util::log_with_details(*logger, "Error occurred accepting connections", error);
                   });

    std::vector<std::thread> threads;
    if (!_impl->workers.empty()) {
        _impl->blocking_work.emplace(_impl->workers.size());
        threads.reserve(_impl->workers.size());
        for (auto& worker : _impl->workers) {
            threads.emplace_back([&context = worker->context] {
                auto work = asio::make_work_guard(context);
                context.run();
            });
        }
    }
    _impl->ioc.run();
    for (auto& thread : threads)
        thread.join();
    if (_impl->blocking_work) {
        _impl->blocking_work->stop();
        _impl->blocking_work->join();
    }
}

void HttpServer::stop() {
    _impl->stop();
}

}  // namespace telvane::http
