#include "http/http_server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <csignal>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "settings.hpp"
#include "util/log_details.hpp"

namespace telvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(50);

bool is_http_parse_error(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_version).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Response error_response(http::status status, unsigned version) {
    Response res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// The answer to a request the parser refused, or nothing when the connection just ended.
std::optional<Response> answer_for_read_error(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return error_response(http::status::payload_too_large, 11);
    if (ec == http::error::header_limit)
        return error_response(http::status::request_header_fields_too_large, 11);
    if (is_http_parse_error(ec)) return error_response(http::status::bad_request, 11);
    return std::nullopt;
}

}  // namespace

class HttpServer::Impl {
  public:
    Impl(Handler handler, bool development, int worker_threads, std::chrono::milliseconds idle_timeout,
         Upgrader upgrader)
        : handler(std::move(handler)),
          upgrader(std::move(upgrader)),
          development(development),
          worker_threads(std::max(1, worker_threads)),
          idle_timeout(idle_timeout) {}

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
            log_with_details(*process_log(), "Error occurred handling a request");
            return error_response(http::status::internal_server_error, request.version());
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        const Client client{stream.socket().remote_endpoint(ec).address()};
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(MAX_BODY_BYTES);
            stream.expires_after(idle_timeout);
            auto [read_error, read_bytes] =
                co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (read_error) {
                if (auto answer = answer_for_read_error(read_error)) {
                    stream.expires_after(WRITE_TIMEOUT);
                    co_await http::async_write(stream, *answer, asio::as_tuple(asio::use_awaitable));
                }
                break;
            }
            std::optional<Response> upgrade_answer;
            if (upgrader && beast::websocket::is_upgrade(parser.get())) {
                stream.expires_never();
                UpgradeOutcome outcome;
                try {
                    outcome = upgrader(parser.get(), client, stream.socket());
                } catch (...) {
                    log_with_details(*process_log(), "Error occurred handling an upgrade request");
                    outcome.response = error_response(http::status::internal_server_error, 11);
                }
                if (outcome.taken) co_return;
                if (outcome.response) {
                    outcome.response->keep_alive(false);
                    upgrade_answer = std::move(outcome.response);
                }
            }
            Response response = upgrade_answer ? std::move(*upgrade_answer) : handle(parser.get(), client);
            stream.expires_after(WRITE_TIMEOUT);
            auto [write_error, written] =
                co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
            if (write_error || !response.keep_alive()) break;
        }
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.socket().close(ec);
    }

    // The development server: each connection runs the same session on a loop of its own, run by
    // a thread of its own, so its time-outs hold as in production.
    void start_thread_for(const std::shared_ptr<asio::io_context>& own, tcp::socket socket) {
        asio::co_spawn(*own, session(std::move(socket)), log_session_failure);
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
            log_with_details(*process_log(), "Error occurred starting a connection thread");
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto own = development ? std::make_shared<asio::io_context>(1) : nullptr;
            // In production each connection gets a strand of the shared loop, which several
            // threads run: its session, and its stream's time-out handler, never run side by side.
            // Chosen outside the awaited expression: there, GCC 12 evaluates both arms of a
            // conditional whose result is a class object, and so dereferences a null `own`.
            const asio::any_io_executor executor = own ? asio::any_io_executor(own->get_executor())
                                                       : asio::any_io_executor(asio::make_strand(ioc));
            auto [ec, socket] =
                co_await acceptor->async_accept(executor, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
                // A failed accept (out of descriptors above all) must not end serving, nor spin:
                // the waiting connection stays queued and fails again at once until a descriptor
                // is free, so pause before the next try.
                asio::steady_timer pause(ioc, ACCEPT_RETRY_PAUSE);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            if (development) {
                start_thread_for(own, std::move(socket));
            } else {
                const asio::any_io_executor connection = socket.get_executor();
                asio::co_spawn(connection, session(std::move(socket)), log_session_failure);
            }
        }
    }

    // The listening socket is closed on the accept loop's strand (it is not safe to close from
    // another thread, nor beside an accept), so that no connection is accepted and left
    // unanswered while the caller goes on to stop the rest of the gateway.
    void stop() {
        asio::post(listening, [this] {
            boost::system::error_code ec;
            if (acceptor) acceptor->close(ec);
            signals.cancel(ec);
            ioc.stop();
        });
        std::lock_guard lock(connections_mutex);
        for (auto& connection : connections)
            connection.context->stop();
    }

    static void log_session_failure(const std::exception_ptr& error) {
        if (error) log_with_details(*process_log(), "Error occurred in an HTTP session", error);
    }

    // A development server connection: its loop ends when the session does, or at stop().
    struct Connection {
        std::thread thread;
        std::shared_ptr<asio::io_context> context;
    };

    Handler handler;
    Upgrader upgrader;
    bool development;
    int worker_threads;
    std::chrono::milliseconds idle_timeout;
    asio::io_context ioc;
    // The accept loop and the acceptor's close run here, never side by side.
    asio::strand<asio::io_context::executor_type> listening = asio::make_strand(ioc);
    asio::signal_set signals{ioc, SIGINT, SIGTERM};
    std::optional<tcp::acceptor> acceptor;
    std::mutex connections_mutex;
    std::list<Connection> connections;  // development server only; guarded by connections_mutex
};

HttpServer::HttpServer(Handler handler, bool development, int worker_threads,
                       std::chrono::milliseconds idle_timeout, Upgrader upgrader)
    : _impl(std::make_unique<Impl>(std::move(handler), development, worker_threads, idle_timeout,
                                   std::move(upgrader))) {}

HttpServer::~HttpServer() = default;

void HttpServer::run(const std::string& address, int port) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
    auto& acceptor = _impl->acceptor.emplace(_impl->ioc);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    _bound_port = acceptor.local_endpoint().port();

    _impl->signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
    asio::co_spawn(_impl->listening, _impl->accept_loop(), [](const std::exception_ptr& error) {
        if (error) log_with_details(*process_log(), "Error occurred accepting connections", error);
    });

    const int extra_threads = _impl->development ? 0 : _impl->worker_threads - 1;
    std::vector<std::thread> workers;
    workers.reserve(extra_threads);
    for (int i = 0; i < extra_threads; ++i)
        workers.emplace_back([this] { _impl->ioc.run(); });
    _impl->ioc.run();
    for (auto& worker : workers)
        worker.join();
}

void HttpServer::stop() {
    _impl->stop();
}

}  // namespace telvane::web
