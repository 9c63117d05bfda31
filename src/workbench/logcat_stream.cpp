#include "workbench/logcat_stream.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cctype>
#include <mutex>

#include "util/log_details.hpp"
#include "workbench/constants.hpp"
#include "workbench/strings.hpp"

namespace telvane::workbench {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

http::Response refusal(beast_http::status status, unsigned version, const std::string& why) {
    http::Response response{status, version};
    response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    response.set(beast_http::field::cache_control, "no-store");
    response.body() = why + "\n";
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

std::string allow_origin(const http::Request& request) {
    const auto origin = request.find(beast_http::field::origin);
    if (origin == request.end()) return {};
    return fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n",
                       std::string_view(origin->value()));
}

// One viewer's connection. Everything runs on its strand; the coroutines hold it.
class Stream : public std::enable_shared_from_this<Stream> {
  public:
    Stream(const Strand& strand, tcp::socket socket, std::string header,
           std::shared_ptr<spdlog::logger> logger)
        : _strand(strand),
          _socket(std::move(socket)),
          _idle(strand),
          _stuck(strand),
          _gap(strand),
          _header(std::move(header)),
          _logger(std::move(logger)) {}

    void attach(std::shared_ptr<LogcatViewer> viewer) { _viewer = std::move(viewer); }

    // From any thread.
    void wake() {
        asio::post(_strand, [self = shared_from_this()] {
            self->_woken = true;
            self->_idle.cancel();
        });
    }

    void start() {
        asio::co_spawn(_strand, _write_loop(shared_from_this()),
                       [logger = _logger](const std::exception_ptr& error) {
                           if (error) util::log_with_details(*logger, LOG_LOGCAT_ERROR, error);
                       });
        asio::co_spawn(_strand, _read_loop(shared_from_this()), asio::detached);
    }

  private:
    asio::awaitable<void> _write_loop([[maybe_unused]] std::shared_ptr<Stream> self) {
        std::string text = _header + "retry: 2000\n: logcat\n\n";
        bool ending = false;
        for (;;) {
            LogcatViewer::Batch batch = _viewer->take();
            text += batch.text;
            ending = ending || batch.closed;
            if (!text.empty()) {
                // A client that reads nothing holds no slot for ever.
                _stuck.expires_after(LOGCAT_WRITE_LIMIT);
                _stuck.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
                    if (!ec) self->_hard_close();
                });
                auto [error, written] = co_await asio::async_write(_socket, asio::buffer(text),
                                                                   asio::as_tuple(asio::use_awaitable));
                _stuck.cancel();
                if (error || _closed) break;
                text.clear();
                // Lines that come close together go out in one write: at most one write per gap.
                _gap.expires_after(LOGCAT_WRITE_GAP);
                co_await _gap.async_wait(asio::as_tuple(asio::use_awaitable));
                if (_closed) break;
                continue;  // more may have come while writing
            }
            if (ending) break;
            if (!_woken) {
                _idle.expires_after(LOGCAT_KEEP_ALIVE);
                auto [ec] = co_await _idle.async_wait(asio::as_tuple(asio::use_awaitable));
                if (_closed) break;
                if (!ec && !_woken) text = ": keep-alive\n\n";
            }
            _woken = false;
        }
        if (ending && !_closed) {
            boost::system::error_code ec;
            _socket.shutdown(tcp::socket::shutdown_send, ec);
        }
        _hard_close();
        _viewer.reset();  // leaves the fan-out now, not when the read loop ends
    }

    asio::awaitable<void> _read_loop([[maybe_unused]] std::shared_ptr<Stream> self) {
        std::array<char, 512> bytes{};
        for (;;) {
            auto [error, read] =
                co_await _socket.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
            if (error || _closed) break;
        }
        _hard_close();
    }

    void _hard_close() {
        if (_closed) return;
        _closed = true;
        boost::system::error_code ec;
        _idle.cancel();
        _stuck.cancel();
        _gap.cancel();
        _socket.shutdown(tcp::socket::shutdown_both, ec);
        _socket.close(ec);
    }

    Strand _strand;
    tcp::socket _socket;
    asio::steady_timer _idle;
    asio::steady_timer _stuck;
    asio::steady_timer _gap;
    const std::string _header;
    const std::shared_ptr<spdlog::logger> _logger;
    std::shared_ptr<LogcatViewer> _viewer;
    bool _woken = false;
    bool _closed = false;
};

// Reads the phone's log buffer within the bounds, then answers it on the socket.
asio::awaitable<void> download(tcp::socket socket, std::string serial, unsigned version, std::string origin,
                               LogcatFanout::Opener opener, std::shared_ptr<spdlog::logger> logger) {
    const auto executor = co_await asio::this_coro::executor;
    std::string output;
    bool failed = false;
    bool cut = false;
    try {
        asio::steady_timer limit(executor, LOGCAT_DUMP_LIMIT);
        std::shared_ptr<adb::ShellStream> stream = co_await opener(serial);
        if (!stream) {
            failed = true;
        } else {
            limit.async_wait([open = std::weak_ptr(stream)](const boost::system::error_code& ec) {
                if (const auto still = open.lock(); !ec && still) still->close();
            });
            for (;;) {
                auto bytes = co_await stream->read_some();
                if (!bytes) break;
                output += *bytes;
                if (output.size() >= LOGCAT_DUMP_BYTES) {
                    output.resize(LOGCAT_DUMP_BYTES);
                    cut = true;
                    break;
                }
            }
            limit.cancel();
            stream->close();
        }
    } catch (const std::exception&) {
        util::log_with_details(*logger, LOG_LOGCAT_ERROR);
        failed = true;
    }
    std::string answer;
    if (failed) {
        const std::string body = std::string(RESPONSE_LOGCAT_DUMP_FAILED) + "\n";
        answer = fmt::format(
            "HTTP/1.{} 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
            "Cache-Control: no-store\r\n{}Connection: close\r\n\r\n{}",
            version % 10, body.size(), origin, body);
    } else {
        if (cut) {
            // Whole lines only.
            const auto last = output.rfind('\n');
            output.resize(last == std::string::npos ? 0 : last + 1);
        }
        answer = fmt::format(
            "HTTP/1.{} 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
            "Content-Disposition: attachment; filename=\"{}\"\r\nX-Content-Type-Options: nosniff\r\n"
            "Cache-Control: no-store\r\n{}Connection: close\r\n\r\n",
            version % 10, output.size(), logcat_file_name(serial), origin);
        answer += output;
    }
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    asio::steady_timer write_limit(executor, LOGCAT_WRITE_LIMIT);
    write_limit.async_wait([weak = std::weak_ptr(held)](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (const auto still = weak.lock(); !ec && still) still->close(ignored);
    });
    co_await asio::async_write(*held, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    write_limit.cancel();
    boost::system::error_code ec;
    held->shutdown(tcp::socket::shutdown_send, ec);
    held->close(ec);
}

}  // namespace

std::optional<LogcatTarget> logcat_target(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    const std::string path = parsed->path();
    constexpr std::string_view PREFIX = "/devices/";
    if (!path.starts_with(PREFIX)) return std::nullopt;
    const std::string rest = path.substr(PREFIX.size());
    const auto slash = rest.find('/');
    if (slash == 0 || slash == std::string::npos) return std::nullopt;
    const std::string action = rest.substr(slash + 1);
    if (action != "logcat" && action != "logcat.txt") return std::nullopt;
    return LogcatTarget{rest.substr(0, slash), action == "logcat.txt"};
}

std::string logcat_file_name(std::string_view serial) {
    std::string name = "logcat-";
    for (const char c : serial.substr(0, 128)) {
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    return name + ".txt";
}

http::UpgradeOutcome take_logcat(const http::Request& request, tcp::socket& socket,
                                 const http::RequestGuard& guard, const LogcatServices& services) {
    if (request.method() != beast_http::verb::get) return {};
    const auto target = logcat_target(request.target());
    if (!target) return {};
    const unsigned version = request.version();
    if (!guard.host_allowed(request))
        return {false,
                refusal(beast_http::status::misdirected_request, version, http::RESPONSE_HOST_NOT_ALLOWED)};
    // Two Origin headers are refused as every other route refuses them: only the first is read.
    const auto origin = request.find(beast_http::field::origin);
    if (http::RequestGuard::origin_repeated(request) ||
        (origin != request.end() && !guard.origin_allowed(origin->value())))
        return {false, refusal(beast_http::status::forbidden, version, RESPONSE_LOGCAT_ORIGIN)};
    const LogcatQueryResult query = parse_logcat_query(request.target());
    if (!query.query)
        return {false, refusal(beast_http::status::bad_request, version,
                               fmt::format(fmt::runtime(RESPONSE_LOGCAT_QUERY), query.error))};
    if (!services.registered(target->serial))
        return {false, refusal(beast_http::status::not_found, version, RESPONSE_LOGCAT_UNKNOWN)};

    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return {true, std::nullopt};  // the peer is gone already
    const Strand strand = services.strand();

    if (target->download) {
        const auto handle = socket.release(ec);
        if (ec)
            return {false,
                    refusal(beast_http::status::internal_server_error, version, "Internal Server Error")};
        tcp::socket adopted(strand, local.protocol(), handle);
        asio::co_spawn(strand,
                       download(std::move(adopted), target->serial, version, allow_origin(request),
                                services.dump_opener, services.logger),
                       [logger = services.logger](const std::exception_ptr& error) {
                           if (error) util::log_with_details(*logger, LOG_LOGCAT_ERROR, error);
                       });
        return {true, std::nullopt};
    }

    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nConnection: close\r\n" +
        allow_origin(request) + "\r\n";
    struct Waker {
        std::mutex lock;
        std::weak_ptr<Stream> stream;  // guarded by lock
    };
    auto waker = std::make_shared<Waker>();
    auto viewer = services.fanout->join(target->serial, query.query->filter, query.query->backlog, [waker] {
        std::shared_ptr<Stream> stream;
        {
            std::lock_guard hold(waker->lock);
            stream = waker->stream.lock();
        }
        if (stream) stream->wake();
    });
    if (!viewer) {
        http::Response full = refusal(beast_http::status::service_unavailable, version, RESPONSE_LOGCAT_FULL);
        full.set(beast_http::field::retry_after, "5");
        return {false, std::move(full)};
    }
    const auto handle = socket.release(ec);
    if (ec)
        return {false, refusal(beast_http::status::internal_server_error, version, "Internal Server Error")};
    tcp::socket adopted(strand, local.protocol(), handle);
    adopted.set_option(tcp::no_delay(true), ec);
    auto stream = std::make_shared<Stream>(strand, std::move(adopted), header, services.logger);
    stream->attach(std::move(viewer));
    {
        std::lock_guard hold(waker->lock);
        waker->stream = stream;
    }
    stream->start();
    return {true, std::nullopt};
}

}  // namespace telvane::workbench
