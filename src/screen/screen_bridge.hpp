// The screen bridge: a browser viewer's WebSocket (GET /screen/<serial> with an upgrade) joined to
// the device's VNC port forwarded to the host's loopback, RFB bytes carried both ways inside
// binary messages.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.hpp"
#include "http/http_types.hpp"
#include "net/relay_threads.hpp"
#include "screen/screen_bridges.hpp"

namespace telvane::screen {

// What the bridge needs to know of a device.
struct ScreenDevice {
    bool on = false;   // its automation status is `on`
    int vnc_port = 0;  // the host loopback port its VNC server is forwarded to
};
// Nothing for a serial that is not registered. Called on a server thread; must not block.
using ScreenLookup = std::function<std::optional<ScreenDevice>(const std::string& serial)>;
// True when the request's Origin (when it has one) and Host are acceptable for this gateway.
using ScreenGuard = std::function<bool(const http::Request&)>;

struct ScreenLimits {
    std::size_t max_message = std::size_t{1024} * 1024;  // a larger message from the browser closes with 1009
    std::chrono::milliseconds idle = std::chrono::minutes(5);         // no byte either way: closed
    std::chrono::milliseconds close_grace = std::chrono::seconds(3);  // for the closing handshake
    std::chrono::milliseconds handshake = std::chrono::seconds(30);   // VNC connect and upgrade
};

// The path's serial when the target is /screen/<serial> (one non-empty segment); nothing else.
std::optional<std::string> screen_serial(std::string_view target);

// An Upgrader for the HTTP server. Checks, in this order, before the upgrade: the guard (403), the
// serial (404), the automation status (409), the viewers of the device (429, ScreenBridges). Then
// the bridge runs on the relay threads (one strand per viewer): it connects to the VNC port (502
// when nobody answers there), accepts the upgrade with the `binary` subprotocol when the browser
// offers it, and copies bytes with one read in flight per direction, the next read only once the
// write of the last one has completed, so that a stalled side stalls the other instead of filling
// the gateway's memory. Either side's end closes the other; ScreenBridges closes it from outside.
//
// `services`: the bridges' registry (which counts the viewers and closes them), the relay threads
// and where an error that escapes a bridge is logged.
struct ScreenServices {
    ScreenBridges& bridges;
    net::RelayThreads& relay_threads;
    std::shared_ptr<spdlog::logger> logger;
};
http::UpgradeOutcome upgrade_to_screen(const http::Request& request, boost::asio::ip::tcp::socket& socket,
                                       const ScreenLookup& lookup, const ScreenGuard& guard,
                                       const ScreenServices& services, const ScreenLimits& limits = {});

}  // namespace telvane::screen
