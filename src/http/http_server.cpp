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

#include "http/connection_table.hpp"
#include "http/constants.hpp"
#include "http/strings.hpp"
#include "util/log_details.hpp"
#include "util/metrics.hpp"

namespace telvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(50);
// What the first read of a request takes at most; the parser reads the rest.
constexpr std::size_t READ_CHUNK = 4096;
// A request whose transfer coding the server does not decode: answered 501.
const boost::system::error_code UNSUPPORTED_CODING = asio::error::operation_not_supported;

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

// True when the request names no transfer coding or only chunked, the one the parser decodes.
// Any other (gzip, an unknown name, chunked after another) would reach a handler undecoded.
bool transfer_coding_supported(const Request& request) {
    const auto codings = request.equal_range(beast_http::field::transfer_encoding);
    std::size_t count = 0;
    for (auto field = codings.first; field != codings.second; ++field) {
        for (const auto coding : beast_http::token_list(field->value())) {
            if (++count > 1 || !beast::iequals(coding, "chunked")) return false;
        }
    }
    return true;
}

// The answer to a request the parser refused, or nothing when the connection just ended.
std::optional<Response> answer_for_read_error(const boost::system::error_code& ec) {
    if (ec == UNSUPPORTED_CODING) return error_response(beast_http::status::not_implemented, 11);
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
         std::chrono::milliseconds idle_timeout, Upgrader upgrader, ConnectionLimits limits)
        : handler(std::move(handler)),
          upgrader(std::move(upgrader)),
          logger(std::move(logger)),
          development(development),
          idle_timeout(idle_timeout),
          table(limits) {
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
        if (!blocking_work || (!may_block(request.method()) && !(blocks && blocks(request))))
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

    // Reads one request: its header, then (for a coding the parser decodes) its body. The place
    // is idle until the request's first byte has come.
    static asio::awaitable<boost::system::error_code> read_request(
        beast::tcp_stream& stream, beast::flat_buffer& buffer,
        beast_http::request_parser<beast_http::string_body>& parser, ConnectionTable::Place& place,
        bool& shut) {
        if (buffer.size() == 0) {
            place.idle();
            auto [error, count] = co_await stream.async_read_some(buffer.prepare(READ_CHUNK),
                                                                  asio::as_tuple(asio::use_awaitable));
            buffer.commit(count);
            if (!place.busy()) {
                // Shut down to make room while it waited: whatever came is not answered.
                shut = true;
                co_return asio::error::operation_aborted;
            }
            if (error) co_return count > 0 ? boost::system::error_code{} : error;
        } else if (!place.busy()) {
            shut = true;
            co_return asio::error::operation_aborted;
        }
        auto [header_error, header_bytes] = co_await beast_http::async_read_header(
            stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (header_error) co_return header_error;
        // Refused before its body is read and before any handler or upgrader sees it.
        if (!transfer_coding_supported(parser.get())) co_return UNSUPPORTED_CODING;
        if (parser.is_done()) co_return boost::system::error_code{};
        auto [body_error, body_bytes] =
            co_await beast_http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        co_return body_error;
    }

    asio::awaitable<void> session(tcp::socket socket, std::unique_ptr<ConnectionTable::Place> place) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        const Client client{stream.socket().remote_endpoint(ec).address()};
        for (;;) {
            beast_http::request_parser<beast_http::string_body> parser;
            parser.body_limit(MAX_BODY_BYTES);
            stream.expires_after(idle_timeout);
            bool shut = false;
            const boost::system::error_code read_error =
                co_await read_request(stream, buffer, parser, *place, shut);
            if (shut) break;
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
                if (outcome.taken) {
                    // The socket is another's now; its place was never idle since it was taken.
                    place.reset();
                    co_return;
                }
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
        // Out of the table first: while the place lives, the table may shut the socket down.
        place.reset();
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.socket().close(ec);
    }

    // The development server: each connection runs the same session on a loop of its own, run by
    // a thread of its own, so its time-outs hold as in production.
    void start_thread_for(tcp::socket socket, std::unique_ptr<ConnectionTable::Place> place) {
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
        asio::co_spawn(*own, session(std::move(adopted), std::move(place)), log_session_failure());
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

    asio::awaitable<void> counted_session(Worker& worker, tcp::socket socket,
                                          std::unique_ptr<ConnectionTable::Place> place) {
        struct Count {
            Worker& worker;
            ~Count() { worker.connections.fetch_sub(1, std::memory_order_relaxed); }
        } count{worker};
        co_await session(std::move(socket), std::move(place));
    }

    // A place in the table for a connection just accepted, or nothing when it is to be closed.
    // What the bounds did is counted, and logged at most once a while with its counts.
    std::unique_ptr<ConnectionTable::Place> admit(tcp::socket& socket) {
        static util::Counter& bounded = util::MetricsRegistry::instance().counter(
            "telvane_http_connections_bounded_total",
            "REST connections closed at the server's connection bounds: an idle one closed to make room "
            "(idle) or a new one refused (refused).",
            {"outcome"});
        boost::system::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec) return nullptr;  // gone already
        auto admission = table.enter(peer.address(), socket.native_handle());
        if (admission.place && !admission.closed_idle) return std::move(admission.place);
        ++(admission.place ? unreported_closed : unreported_refused);
        bounded.add({admission.place ? "idle" : "refused"});
        const auto now = std::chrono::steady_clock::now();
        if (!last_bound_report ||
            now - *last_bound_report >= std::chrono::seconds(CONNECTION_BOUND_REPORT_SECONDS)) {
            last_bound_report = now;
            logger->warn(LOG_CONNECTION_BOUNDS, table.limits().total, table.limits().per_address,
                         unreported_closed, unreported_refused, peer.address().to_string(),
                         CONNECTION_BOUND_REPORT_SECONDS);
            unreported_closed = 0;
            unreported_refused = 0;
        }
        return std::move(admission.place);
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
                auto place = admit(socket);
                if (!place) {
                    socket.close(ec);
                    continue;
                }
                if (!worker) {
                    start_thread_for(std::move(socket), std::move(place));
                    continue;
                }
                worker->connections.fetch_add(1, std::memory_order_relaxed);
                asio::co_spawn(worker->context, counted_session(*worker, std::move(socket), std::move(place)),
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
    const std::shared_ptr<spdlog::logger> logger;
    bool development;
    std::chrono::milliseconds idle_timeout;
    // Before the loops: a session's place, destroyed with its loop, leaves the table.
    ConnectionTable table;
    std::vector<std::unique_ptr<Worker>> workers;  // production only; fixed from construction
    // The listening loop: the accept loop, the acceptor's close and the signals, on the thread
    // that called run().
    asio::io_context ioc{1};
    asio::signal_set signals{ioc, SIGINT, SIGTERM};
    std::optional<tcp::acceptor> acceptor;
    std::size_t next_turn = 0;  // the accept loop's only
    // The accept loop's only: what the bounds did since their last report, and when that was.
    std::uint64_t unreported_closed = 0;
    std::uint64_t unreported_refused = 0;
    std::optional<std::chrono::steady_clock::time_point> last_bound_report;
    std::mutex connections_mutex;
    std::list<Connection> connections;  // development server only; guarded by connections_mutex
    // Threads for requests that may block (production only, from run()). Destroyed first: a
    // request's session still waiting for one holds a socket of a worker's loop.
    std::optional<asio::thread_pool> blocking_work;
    std::function<bool(const Request&)> blocks;  // GET requests that may block too
};

HttpServer::HttpServer(Handler handler, bool development, std::shared_ptr<spdlog::logger> logger,
                       int worker_threads, std::chrono::milliseconds idle_timeout, Upgrader upgrader,
                       std::optional<ConnectionLimits> limits)
    : _impl(std::make_unique<Impl>(std::move(handler), development, std::move(logger), worker_threads,
                                   idle_timeout, std::move(upgrader),
                                   limits.value_or(connection_limits_for(descriptor_limit())))) {}

const ConnectionLimits& HttpServer::connection_limits() const {
    return _impl->table.limits();
}

std::size_t HttpServer::open_connections() const {
    return _impl->table.size();
}

std::size_t HttpServer::idle_connections() const {
    return _impl->table.idle_size();
}

HttpServer::~HttpServer() = default;

void HttpServer::set_may_block(std::function<bool(const Request&)> blocks) {
    _impl->blocks = std::move(blocks);
}

void HttpServer::run(const std::string& address, int port, const std::function<void()>& on_listening) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
    auto& acceptor = _impl->acceptor.emplace(_impl->ioc);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    acceptor.non_blocking(true);
    _bound_port = acceptor.local_endpoint().port();
    if (on_listening) on_listening();

    _impl->signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) stop();
    });
    asio::co_spawn(_impl->ioc, _impl->accept_loop(),
                   [logger = _impl->logger](const std::exception_ptr& error) {
                       if (error)
                           util::log_with_details(*logger, "Error occurred accepting connections", error);
                   });

    // Each worker's loop makes its reactor (descriptors of its own) when its first socket is
    // made: made now, so that a worker's first connection, accepted when the process is out of
    // descriptors, cannot fail there and end the accept loop.
    for (auto& worker : _impl->workers)
        tcp::socket first(worker->context);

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
