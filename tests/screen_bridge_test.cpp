// The screen bridge on its own, through upgrade_to_screen: a viewer's WebSocket and a stand-in for
// the phone's VNC server on loopback, with limits short enough for a test.
#include "screen/screen_bridge.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/relay_threads.hpp"
#include "screen/screen_bridges.hpp"
#include "support/recording_sink.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace beast_http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Blocking reads and writes of `socket` give up after 20 s, so that a missing answer fails the
// test instead of hanging it.
void bound_blocking_calls(tcp::socket& socket) {
    const timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One viewer of one device whose VNC server is `vnc_port`, served by a thread that takes the
// upgrade request off an accepted connection and hands it to upgrade_to_screen, as the REST server
// does.
class Bridge {
  public:
    Bridge(int vnc_port, const screen::ScreenLimits& limits) {
        _server = std::thread([this, vnc_port, limits] {
            tcp::socket socket(_io);
            _listener.accept(socket);
            beast::flat_buffer buffer;
            http::Request request;
            beast_http::read(socket, buffer, request);
            const auto lookup = [vnc_port](const std::string&) {
                return std::optional<screen::ScreenDevice>(screen::ScreenDevice{true, vnc_port});
            };
            const auto guard = [](const http::Request&) { return true; };
            _outcome =
                screen::upgrade_to_screen(request, socket, lookup, guard,
                                          screen::ScreenServices{screen::ScreenBridges::instance(),
                                                                 net::RelayThreads::instance(), _logger},
                                          limits);
        });
    }
    ~Bridge() {
        if (_server.joinable()) _server.join();
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    int port() const { return _listener.local_endpoint().port(); }
    // The bridge took the connection over.
    bool taken() {
        if (_server.joinable()) _server.join();
        return _outcome.taken;
    }
    test::RecordingSink& log() { return *_sink; }

  private:
    asio::io_context _io;
    tcp::acceptor _listener{_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::shared_ptr<test::RecordingSink> _sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("screen_bridge_test", _sink);
    http::UpgradeOutcome _outcome;
    std::thread _server;
};

TEST(ScreenBridgeTest, AViewerAndAVncServerThatStaySilentAreClosedAfterTheIdleTime) {
    asio::io_context io;
    tcp::acceptor vnc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    screen::ScreenLimits limits;
    limits.idle = 400ms;
    Bridge bridge(vnc.local_endpoint().port(), limits);

    // Before the viewer connects: the bridge's idle time cannot have begun earlier.
    const auto opened = std::chrono::steady_clock::now();
    websocket::stream<tcp::socket> viewer(io);
    viewer.next_layer().connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(bridge.port())));
    bound_blocking_calls(viewer.next_layer());
    // The bridge connects to the VNC server before it answers the upgrade.
    tcp::socket phone(io);
    std::thread accept_phone([&] { vnc.accept(phone); });
    viewer.handshake("127.0.0.1", "/screen/IDLE1");
    accept_phone.join();
    bound_blocking_calls(phone);
    ASSERT_TRUE(bridge.taken());

    // Neither side sends a byte: the viewer gets the close frame of a server going away.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    viewer.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(viewer.reason().code, websocket::close_code::going_away);
    EXPECT_GE(std::chrono::steady_clock::now() - opened, limits.idle);
    // And the phone's side is closed with it.
    char byte = 0;
    asio::read(phone, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_EQ(bridge.log().records().size(), 0u) << "an idle viewer is no error";
}

}  // namespace
}  // namespace telvane
