// The server-sent event stream (GET /events): the HTTP server hands the connection over, and the
// stream then runs on an executor of its own, so that a long-lived client holds no server thread.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>

#include "http/event_hub.hpp"
#include "http/http_server.hpp"
#include "http/http_types.hpp"
#include "http/request_guard.hpp"

namespace telvane::http {

struct EventStreamLimits {
    std::chrono::milliseconds keep_alive = std::chrono::seconds(15);  // a comment line when idle this long
    std::chrono::milliseconds close_grace = std::chrono::seconds(2);  // to flush at the hub's close
    std::chrono::milliseconds retry = std::chrono::seconds(2);        // the client's reconnection delay
};

// True for a request of the event stream's path (any method, any query).
bool is_event_stream_target(std::string_view target);

// Takes GET /events off the request/response cycle: a Host the guard refuses gets 421, an Origin
// it refuses 403, and a full hub 503; otherwise the socket moves to `strand`, where the stream
// writes the response header, then the events of its subscription as they come (a `reset` or the
// missed events first when the request has Last-Event-ID), a comment line after keep_alive of
// silence, and ends when the client goes away, when its queue overflows (at once), or when the
// hub closes (after what is queued, within close_grace). Other methods and paths are not taken.
// An error that escapes a stream is logged to `logger`.
UpgradeOutcome take_event_stream(const Request& request, boost::asio::ip::tcp::socket& socket, EventHub& hub,
                                 const RequestGuard& guard,
                                 const boost::asio::strand<boost::asio::io_context::executor_type>& strand,
                                 std::shared_ptr<spdlog::logger> logger,
                                 const EventStreamLimits& limits = {});

}  // namespace telvane::http
