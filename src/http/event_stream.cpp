/*
 * Answers a GET for the events path by taking the socket over from the caller and streaming the
 * hub's events on it. take_event_stream() checks the request, subscribes, then builds a Stream
 * whose write loop empties the subscription and whose read loop watches for the client's end. The
 * hub's wake-ups come from other threads and are posted to the strand, where the stream's flags,
 * timers and socket are used without a lock. Either loop ends the other through _hard_close(), and
 * the subscription is released with the stream.
 */
#include "http/event_stream.hpp"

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
#include <memory>

#include "util/log_details.hpp"
#include "util/metrics.hpp"

namespace telvane::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr std::string_view EVENTS_PATH = "/events";

Response refusal(beast_http::status status, unsigned version, const std::string& why) {
    Response response{status, version};
    response.set(beast_http::field::content_type, "text/plain; charset=utf-8");
    response.body() = why + "\n";
    response.keep_alive(false);
    // Sets Content-Length from the body, so it must come after the body is filled in.
    response.prepare_payload();
    return response;
}

util::Histogram& delivery_latency() {
    // The static reference keeps the registry lookup to the first call.
    static util::Histogram& histogram = util::MetricsRegistry::instance().histogram(
        "telvane_event_delivery_seconds",
        "Time from an event's publication to the end of its write to a subscriber's socket.", {});
    return histogram;
}

// One subscriber's connection. Everything runs on its strand; the coroutines hold it.
class Stream : public std::enable_shared_from_this<Stream> {
  public:
    Stream(const Strand& strand, tcp::socket socket, std::string header, EventStreamLimits limits,
           std::shared_ptr<spdlog::logger> logger)
        : _strand(strand),
          _socket(std::move(socket)),
          _idle(strand),
          _grace(strand),
          _header(std::move(header)),
          _limits(limits),
          _logger(std::move(logger)) {}

    void attach(std::shared_ptr<EventHub::Subscription> subscription) {
        _subscription = std::move(subscription);
    }

    // From any thread, never under the hub's lock.
    void wake() {
        // Posted because the caller is on a publishing or closing thread, while the timers and
        // socket belong to the strand; the captured pointer keeps the stream alive until this
        // runs.
        asio::post(_strand, [self = shared_from_this()] {
            // The cancel reaches only a wait already under way; the flag covers a wake-up that
            // comes during a write.
            self->_woken = true;
            self->_idle.cancel();
            // A write may be stuck on a client that does not read: a dropped subscriber ends at
            // once, a closed hub leaves it close_grace to take what is queued.
            const auto [dropped, closed] = self->_subscription->state();
            if (dropped) {
                self->_hard_close();
            } else if (closed) {
                self->_arm_grace();
            }
        });
    }

    void start() {
        asio::co_spawn(_strand, _write_loop(shared_from_this()),
                       [logger = _logger](const std::exception_ptr& error) {
                           if (error)
                               util::log_with_details(*logger, "Error occurred in an event stream", error);
                       });
        asio::co_spawn(_strand, _read_loop(shared_from_this()), asio::detached);
    }

  private:
    // `self` holds the stream for as long as the coroutine runs.
    asio::awaitable<void> _write_loop([[maybe_unused]] std::shared_ptr<Stream> self) {
        // Never empty, so the response header goes out at once even when no event waits. A line
        // that starts with a colon is a comment that clients skip.
        std::string text = _header + fmt::format("retry: {}\n: events\n\n", _limits.retry.count());
        bool ending = false;
        for (;;) {
            EventHub::Subscription::Batch batch = _subscription->take();
            if (batch.dropped) break;
            text += batch.text;
            if (batch.closed) {
                // The last text is still written; the next pass then finds nothing to send and
                // leaves the loop at the check of this flag.
                ending = true;
                _arm_grace();
            }
            if (!text.empty()) {
                auto [error, written] = co_await asio::async_write(_socket, asio::buffer(text),
                                                                   asio::as_tuple(asio::use_awaitable));
                // The read loop or the grace timer may have closed the socket during the write,
                // even if the write itself succeeded.
                if (error || _closed) break;
                // The header and keep-alives are not measured. A batch gives one sample, from its
                // longest-waiting event.
                if (batch.events > 0) {
                    delivery_latency().observe(
                        {}, std::chrono::duration<double>(EventHub::Clock::now() - batch.oldest).count());
                }
                text.clear();
                continue;  // more may have come while writing
            }
            if (ending) break;
            if (!_woken) {
                _idle.expires_after(_limits.keep_alive);
                auto [ec] = co_await _idle.async_wait(asio::as_tuple(asio::use_awaitable));
                if (_closed) break;
                // A cancelled wait reports an error and sends no keep-alive. The flag is tested
                // too, since a timer that has already expired can no longer be cancelled.
                if (!ec && !_woken) text = ": keep-alive\n\n";
            }
            // Cleared before the next take(): an event after that take sets it again. Cleared
            // after the take, it could hide an event until the keep-alive time runs out.
            _woken = false;
        }
        // A dropped subscriber skips this; after a hub close, the sending side is ended first.
        if (ending && !_closed) {
            boost::system::error_code ec;
            _socket.shutdown(tcp::socket::shutdown_send, ec);
        }
        _hard_close();
        // The subscription leaves the hub with the stream, once both coroutines have ended.
    }

    // The client sends nothing after its request; its end (or reset) ends the stream.
    asio::awaitable<void> _read_loop([[maybe_unused]] std::shared_ptr<Stream> self) {
        // What arrives is discarded. The pending read is there to notice the client's end while
        // the write loop is idle.
        std::array<char, 512> bytes{};
        for (;;) {
            auto [error, read] =
                co_await _socket.async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
            if (error || _closed) break;
        }
        // Cancels the write loop's pending wait or write, so that it ends too and lets go of the
        // stream.
        _hard_close();
    }

    void _arm_grace() {
        // Both wake() and the write loop come here; arming again would push the deadline back.
        if (_grace_armed || _closed) return;
        _grace_armed = true;
        _grace.expires_after(_limits.close_grace);
        _grace.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->_hard_close();
        });
    }

    void _hard_close() {
        if (_closed) return;
        // Set before the operations are cancelled, so a coroutine that resumes afterwards sees it
        // and stops.
        _closed = true;
        boost::system::error_code ec;
        _idle.cancel();
        _grace.cancel();
        _socket.shutdown(tcp::socket::shutdown_both, ec);
        _socket.close(ec);
    }

    Strand _strand;
    tcp::socket _socket;
    asio::steady_timer _idle;
    asio::steady_timer _grace;
    const std::string _header;
    const EventStreamLimits _limits;
    const std::shared_ptr<spdlog::logger> _logger;
    // Set before start() and kept until destruction, so the hub's wait_until_empty() also waits
    // for this stream to be gone.
    std::shared_ptr<EventHub::Subscription> _subscription;
    // Unlike the hub's flag of the same name, this one says that a wake-up has arrived and the
    // write loop has not yet acted on it.
    bool _woken = false;
    bool _closed = false;
    bool _grace_armed = false;
};

}  // namespace

// Compares the decoded path alone: "/events?x=1" matches, "/events/" does not, and a target that
// is not in origin form is false.
bool is_event_stream_target(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    return parsed && parsed->path() == EVENTS_PATH;
}

UpgradeOutcome take_event_stream(const Request& request, tcp::socket& socket, EventHub& hub,
                                 const RequestGuard& guard, const Strand& strand,
                                 std::shared_ptr<spdlog::logger> logger, const EventStreamLimits& limits) {
    if (request.method() != beast_http::verb::get || !is_event_stream_target(request.target())) return {};
    const unsigned version = request.version();
    if (!guard.host_allowed(request))
        return {false, refusal(beast_http::status::misdirected_request, version, RESPONSE_HOST_NOT_ALLOWED)};
    // Comes before the lookup below, which would see just the first of several Origin fields.
    if (RequestGuard::origin_repeated(request))
        return {false, refusal(beast_http::status::forbidden, version, RESPONSE_ORIGIN_REPEATED)};
    // A request without an Origin passes; one that has it must be allowed by the guard before its
    // value is echoed in the header.
    const auto origin = request.find(beast_http::field::origin);
    if (origin != request.end() && !guard.origin_allowed(origin->value()))
        return {false, refusal(beast_http::status::forbidden, version,
                               "This origin may not subscribe to the gateway's events.")};

    // There is no Content-Length: the body lasts until the connection closes.
    std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nConnection: close\r\n";
    if (origin != request.end()) {
        header += fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n",
                              std::string_view(origin->value()));
    }
    header += "\r\n";

    boost::system::error_code ec;
    // Read before the release, because the protocol (IPv4 or IPv6) is needed to adopt the
    // descriptor again.
    const auto local = socket.local_endpoint(ec);
    if (ec) return {true, std::nullopt};  // the peer is gone already

    std::optional<std::string> last_event_id;
    if (const auto found = request.find("Last-Event-ID"); found != request.end())
        last_event_id = std::string(found->value());
    // The stream exists before its subscription, which wakes it; its socket comes after both.
    struct Waker {
        // The weak pointer avoids a cycle: the stream owns the subscription, whose wake function
        // owns this.
        std::mutex lock;
        std::weak_ptr<Stream> stream;  // guarded by lock
    };
    auto waker = std::make_shared<Waker>();
    auto subscription = hub.subscribe(last_event_id, [waker] {
        std::shared_ptr<Stream> stream;
        {
            std::lock_guard hold(waker->lock);
            stream = waker->stream.lock();
        }
        // A wake-up before the stream is set does nothing, and nothing is lost: the event is
        // queued and the write loop takes before it first waits.
        if (stream) stream->wake();
    });
    // The socket has not been released yet, so the caller still holds it for this answer.
    if (!subscription) {
        Response full = refusal(beast_http::status::service_unavailable, version,
                                "The gateway has as many event subscribers as it may have.");
        full.set(beast_http::field::retry_after, "5");
        return {false, std::move(full)};
    }
    const auto handle = socket.release(ec);
    if (ec)
        return {false, refusal(beast_http::status::internal_server_error, version, "Internal Server Error")};
    tcp::socket adopted(strand, local.protocol(), handle);
    // Events are small writes, each sent as it comes: without this, one written while the last is
    // unacknowledged waits for the client's delayed acknowledgement (some 40 ms).
    adopted.set_option(tcp::no_delay(true), ec);
    auto stream =
        std::make_shared<Stream>(strand, std::move(adopted), std::move(header), limits, std::move(logger));
    // Must come before the waker learns of the stream, since a posted wake-up reads the
    // subscription.
    stream->attach(std::move(subscription));
    {
        std::lock_guard hold(waker->lock);
        waker->stream = stream;
    }
    stream->start();
    return {true, std::nullopt};
}

}  // namespace telvane::http
