#include "screen/screen_bridge.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "net/relay_threads.hpp"
#include "screen/screen_bridges.hpp"
#include "util/log_details.hpp"

namespace telvane::screen {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// One read from the VNC server at most; what the bridge holds for that direction. Each read goes out
// as one WebSocket frame, written as it was read: the stream gathers the frame's header and this
// buffer into one write, with no copy (a server's frames are not masked). Sized from bench/screen.sh
// (full updates of 900 KiB, 5 rounds): the bridge moved 0.83x a direct connection's bytes at 0.82
// CPU s per GB with 64 KiB reads, 0.93x at 0.69 with 256 KiB, 1.00x at 0.68 with 1 MiB. The buffer
// is not cleared, so a viewer's memory grows only as far as its reads have filled it.
constexpr std::size_t VNC_READ_BYTES = std::size_t{1024} * 1024;

http::Response refusal(beast_http::status status, unsigned version, const std::string& why) {
    http::Response response{status, version};
    response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    response.body() = why + "\n";
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

// True when the comma-separated list of Sec-WebSocket-Protocol holds `wanted`.
bool offers_protocol(std::string_view list, std::string_view wanted) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item == wanted) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// One viewer. Everything runs on its strand; the coroutines hold it until they end.
class Bridge : public std::enable_shared_from_this<Bridge> {
  public:
    Bridge(const net::RelayThreads::Strand& strand, tcp::socket browser, http::Request request, int vnc_port,
           ScreenLimits limits, std::shared_ptr<spdlog::logger> logger)
        : _logger(std::move(logger)),
          _strand(strand),
          _ws(std::move(browser)),
          _vnc(strand),
          _idle(strand),
          _deadline(strand),
          _request(std::move(request)),
          _vnc_port(vnc_port),
          _limits(limits),
          _vnc_bytes(std::make_unique_for_overwrite<char[]>(VNC_READ_BYTES)) {}

    void hold(std::unique_ptr<ScreenBridges::Ticket> ticket) { _ticket = std::move(ticket); }

    void start() {
        asio::co_spawn(_strand, _run(shared_from_this()),
                       [logger = _logger](const std::exception_ptr& error) {
                           if (error)
                               util::log_with_details(*logger, "Error occurred in a screen bridge", error);
                       });
    }

    // From any thread: closes both sides, the browser's with `code`.
    void close_from_outside(websocket::close_code code) {
        asio::post(_strand, [self = shared_from_this(), code] { self->_shut(code); });
    }

  private:
    // `self` holds the bridge for as long as the coroutine runs.
    asio::awaitable<void> _run([[maybe_unused]] std::shared_ptr<Bridge> self) {
        _deadline.expires_after(_limits.handshake);
        _deadline.async_wait([self](const boost::system::error_code& ec) {
            if (!ec && !self->_accepted) self->_hard_close();
        });
        auto [connect_error] = co_await _vnc.async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(_vnc_port)),
            asio::as_tuple(asio::use_awaitable));
        if (!connect_error) {
            // RFB's messages go out as they come: without this, the tail of an update waits for
            // the acknowledgement of its previous segment (Nagle's algorithm against delayed ACKs).
            boost::system::error_code ec;
            _vnc.set_option(tcp::no_delay(true), ec);
            beast::get_lowest_layer(_ws).socket().set_option(tcp::no_delay(true), ec);
        }
        if (connect_error || _closing) {
            http::Response answer = refusal(
                _closing ? beast_http::status::conflict : beast_http::status::bad_gateway, _request.version(),
                _closing ? "Automation of the device is not on."
                         : "The device's VNC server does not answer.");
            beast::get_lowest_layer(_ws).expires_after(_limits.close_grace);
            co_await beast_http::async_write(_ws.next_layer(), answer, asio::as_tuple(asio::use_awaitable));
            _hard_close();
            co_return;
        }

        const auto offered = _request.find(beast_http::field::sec_websocket_protocol);
        const bool binary = offered != _request.end() && offers_protocol(offered->value(), "binary");
        _ws.set_option(websocket::stream_base::decorator([binary](websocket::response_type& response) {
            response.set(beast_http::field::server, "Telvane");
            if (binary) response.set(beast_http::field::sec_websocket_protocol, "binary");
        }));
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = _limits.close_grace;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        _ws.set_option(timeouts);
        _ws.read_message_max(_limits.max_message);
        _ws.auto_fragment(false);
        _ws.binary(true);
        beast::get_lowest_layer(_ws).expires_never();
        auto [accept_error] = co_await _ws.async_accept(_request, asio::as_tuple(asio::use_awaitable));
        _accepted = true;
        _deadline.cancel();
        if (accept_error) {
            _hard_close();
            co_return;
        }
        if (_closing) {
            _closing = false;
            _shut(websocket::close_code::going_away);
            co_return;
        }
        _last = std::chrono::steady_clock::now();
        asio::co_spawn(_strand, _to_browser(self), asio::detached);
        asio::co_spawn(_strand, _to_vnc(self), asio::detached);
        co_await _watch_idle(self);
    }

    // VNC server to browser: one read, then its write, then the next read.
    // `self` holds the bridge for as long as the coroutine runs.
    asio::awaitable<void> _to_browser([[maybe_unused]] std::shared_ptr<Bridge> self) {
        for (;;) {
            auto [read_error, read] = co_await _vnc.async_read_some(
                asio::buffer(_vnc_bytes.get(), VNC_READ_BYTES), asio::as_tuple(asio::use_awaitable));
            if (read_error || _closing) break;
            _last = std::chrono::steady_clock::now();
            auto [write_error, written] = co_await _ws.async_write(asio::buffer(_vnc_bytes.get(), read),
                                                                   asio::as_tuple(asio::use_awaitable));
            if (write_error || _closing) break;
            _last = std::chrono::steady_clock::now();
        }
        _shut(websocket::close_code::normal);
    }

    // Browser to VNC server: one message (at most max_message), then its write, then the next.
    // `self` holds the bridge for as long as the coroutine runs.
    asio::awaitable<void> _to_vnc([[maybe_unused]] std::shared_ptr<Bridge> self) {
        for (;;) {
            auto [read_error, read] =
                co_await _ws.async_read(_browser_bytes, asio::as_tuple(asio::use_awaitable));
            if (read_error || _closing) break;
            _last = std::chrono::steady_clock::now();
            auto [write_error, written] =
                co_await asio::async_write(_vnc, _browser_bytes.data(), asio::as_tuple(asio::use_awaitable));
            _browser_bytes.consume(_browser_bytes.size());
            if (write_error || _closing) break;
            _last = std::chrono::steady_clock::now();
        }
        // A message too large has been answered with close code 1009 by the stream itself.
        _shut(websocket::close_code::normal);
    }

    // `self` holds the bridge for as long as the coroutine runs.
    asio::awaitable<void> _watch_idle([[maybe_unused]] std::shared_ptr<Bridge> self) {
        while (!_closing) {
            _idle.expires_at(_last + _limits.idle);
            co_await _idle.async_wait(asio::as_tuple(asio::use_awaitable));
            if (_closing) break;
            if (std::chrono::steady_clock::now() >= _last + _limits.idle) {
                _shut(websocket::close_code::going_away);
                break;
            }
        }
    }

    // Ends both sides once: the VNC connection at once, the browser's with a closing handshake
    // that has close_grace to finish (a browser that does not read is cut off then).
    void _shut(websocket::close_code code) {
        if (_closing) return;
        _closing = true;
        boost::system::error_code ec;
        _vnc.shutdown(tcp::socket::shutdown_both, ec);
        _vnc.close(ec);
        _idle.cancel();
        if (!_accepted) return;  // run() answers or closes once the upgrade step ends
        if (!_ws.is_open()) {
            _hard_close();
            return;
        }
        auto self = shared_from_this();
        _deadline.expires_after(_limits.close_grace);
        _deadline.async_wait([self](const boost::system::error_code& error) {
            if (!error) self->_hard_close();
        });
        _ws.async_close(websocket::close_reason(code), [self](const boost::system::error_code&) {
            self->_deadline.cancel();
            self->_hard_close();
        });
    }

    void _hard_close() {
        _closing = true;
        boost::system::error_code ec;
        _vnc.close(ec);
        _idle.cancel();
        auto& socket = beast::get_lowest_layer(_ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    const std::shared_ptr<spdlog::logger> _logger;
    net::RelayThreads::Strand _strand;
    websocket::stream<beast::tcp_stream> _ws;
    tcp::socket _vnc;
    asio::steady_timer _idle;
    asio::steady_timer _deadline;
    http::Request _request;
    const int _vnc_port;
    const ScreenLimits _limits;
    const std::unique_ptr<char[]> _vnc_bytes;
    beast::flat_buffer _browser_bytes;
    std::chrono::steady_clock::time_point _last{};
    bool _accepted = false;
    bool _closing = false;
    std::unique_ptr<ScreenBridges::Ticket> _ticket;
};

}  // namespace

std::optional<std::string> screen_serial(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    const std::string path = parsed->path();
    constexpr std::string_view PREFIX = "/screen/";
    if (!path.starts_with(PREFIX)) return std::nullopt;
    std::string serial = path.substr(PREFIX.size());
    if (serial.empty() || serial.find('/') != std::string::npos) return std::nullopt;
    return serial;
}

http::UpgradeOutcome upgrade_to_screen(const http::Request& request, tcp::socket& socket,
                                       const ScreenLookup& lookup, const ScreenGuard& guard,
                                       const ScreenServices& services, const ScreenLimits& limits) {
    const auto serial = screen_serial(request.target());
    if (!serial) return {};
    const unsigned version = request.version();
    if (guard && !guard(request))
        return {false, refusal(beast_http::status::forbidden, version,
                               "This origin or host may not open the screen.")};
    auto device = lookup(*serial);
    if (!device) return {false, refusal(beast_http::status::not_found, version, "No such device.")};
    if (!device->on)
        return {false, refusal(beast_http::status::conflict, version, "Automation of the device is not on.")};

    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return {true, std::nullopt};  // the peer is gone already
    auto strand = services.relay_threads.strand();
    // The browser's connection moves to the relay threads: released here, adopted there.
    // A close asked for before the bridge exists is kept for it.
    struct Holder {
        std::mutex lock;
        std::weak_ptr<Bridge> bridge;  // guarded by lock
        bool closed = false;           // guarded by lock
    };
    auto holder = std::make_shared<Holder>();
    auto ticket = services.bridges.enter(*serial, [holder] {
        std::shared_ptr<Bridge> bridge;
        {
            std::lock_guard hold(holder->lock);
            holder->closed = true;
            bridge = holder->bridge.lock();
        }
        if (bridge) bridge->close_from_outside(websocket::close_code::going_away);
    });
    if (!ticket)
        return {false, refusal(beast_http::status::too_many_requests, version,
                               "The device has as many screen viewers as it may have.")};
    // A stop that came between the look-up and the entry has found no bridge to close: look again.
    device = lookup(*serial);
    if (!device || !device->on)
        return {false, refusal(beast_http::status::conflict, version, "Automation of the device is not on.")};

    const auto handle = socket.release(ec);
    if (ec)
        return {false, refusal(beast_http::status::internal_server_error, version, "Internal Server Error")};
    tcp::socket adopted(strand, local.protocol(), handle);
    auto bridge = std::make_shared<Bridge>(strand, std::move(adopted), request, device->vnc_port, limits,
                                           services.logger);
    bridge->hold(std::move(ticket));
    bool closed = false;
    {
        std::lock_guard hold(holder->lock);
        holder->bridge = bridge;
        closed = holder->closed;
    }
    bridge->start();
    if (closed) bridge->close_from_outside(websocket::close_code::going_away);
    return {true, std::nullopt};
}

}  // namespace telvane::screen
