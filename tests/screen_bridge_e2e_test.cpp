// The screen bridge end to end: a WebSocket client (Beast's) against the real gateway program, with
// the real adb and simulated phones whose VNC app serves a real RFB screen. What is refused before
// the upgrade, the screen carried both ways, the bounds, and every way a bridge ends.
#include "screen/screen_bridge.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/command_line.hpp"
#include "support/gateway_lab.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace beast_http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr int SCREEN_WIDTH = 360;
constexpr int SCREEN_HEIGHT = 640;

// A browser-like viewer: one WebSocket connection with blocking calls, each bounded by the
// socket's own time-outs so that a missing answer fails the test instead of hanging it.
class Viewer {
  public:
    struct Options {
        std::optional<std::string> origin;  // the gateway's own when not set; "" for none
        bool binary = true;                 // offers the `binary` subprotocol
        std::string host = {};              // the Host header; the address connected to when empty
    };

    // The HTTP status of the answer to the upgrade request: 101 when it was accepted, -1 for none.
    int open(int port, const std::string& serial, const Options& options) {
        const std::string host = options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host;
        const std::string origin = options.origin.value_or("http://" + host);
        _ws.next_layer().connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
        const timeval limit{20, 0};
        ::setsockopt(_ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(_ws.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        _ws.set_option(websocket::stream_base::decorator([origin, options](websocket::request_type& request) {
            if (!origin.empty()) request.set(beast_http::field::origin, origin);
            if (options.binary) request.set(beast_http::field::sec_websocket_protocol, "binary");
        }));
        _ws.binary(true);
        websocket::response_type response;
        boost::system::error_code ec;
        _ws.handshake(response, host, "/screen/" + serial, ec);
        _protocol = std::string(response[beast_http::field::sec_websocket_protocol]);
        _answer = response.body() + (ec ? " (" + ec.message() + ")" : "");
        if (ec && ec != websocket::error::upgrade_declined) return -1;  // no answer at all
        return static_cast<int>(response.result_int());
    }

    const std::string& protocol() const { return _protocol; }
    // The body of a refusal.
    const std::string& answer() const { return _answer; }

    // Exactly `count` bytes of the byte stream carried in the messages; throws on an error.
    std::string read(std::size_t count) {
        while (_pending.size() < count) {
            beast::flat_buffer buffer;
            _ws.read(buffer);
            _pending += beast::buffers_to_string(buffer.data());
        }
        std::string out = _pending.substr(0, count);
        _pending.erase(0, count);
        return out;
    }

    void send(const std::string& bytes) { _ws.write(asio::buffer(bytes)); }

    // Reads until the connection ends; the close code the gateway sent (0 for a connection that
    // ended without a close frame). Messages still on the way are skipped.
    int read_until_closed() {
        for (;;) {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            _ws.read(buffer, ec);
            if (ec == websocket::error::closed) return _ws.reason().code;
            if (ec) return 0;
        }
    }

    void close() { _ws.close(websocket::close_code::normal); }

    // The local port, to find the gateway's end of this connection.
    int local_port() const { return _ws.next_layer().local_endpoint().port(); }

    tcp::socket& socket() { return _ws.next_layer(); }

  private:
    asio::io_context _io;
    websocket::stream<tcp::socket> _ws{_io};
    std::string _pending;
    std::string _protocol;
    std::string _answer;
};

std::uint16_t u16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

std::uint32_t u32(const std::string& bytes, std::size_t at) {
    return (std::uint32_t{u16(bytes, at)} << 16) | u16(bytes, at + 2);
}

std::string be16(int value) {
    return {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

std::string full_update_request() {
    return std::string{'\x03', '\x00'} + be16(0) + be16(0) + be16(SCREEN_WIDTH) + be16(SCREEN_HEIGHT);
}

// The RFB handshake with security None up to ServerInit; the desktop name.
std::string rfb_handshake(Viewer& viewer) {
    EXPECT_EQ(viewer.read(12), "RFB 003.008\n");
    viewer.send("RFB 003.008\n");
    const std::string count = viewer.read(1);
    const std::string types = viewer.read(static_cast<unsigned char>(count[0]));
    EXPECT_NE(types.find('\x01'), std::string::npos) << "security type None is offered";
    viewer.send(std::string(1, '\x01'));
    EXPECT_EQ(u32(viewer.read(4), 0), 0u) << "SecurityResult OK";
    viewer.send(std::string(1, '\x01'));  // ClientInit, shared
    const std::string init = viewer.read(24);
    EXPECT_EQ(u16(init, 0), SCREEN_WIDTH);
    EXPECT_EQ(u16(init, 2), SCREEN_HEIGHT);
    EXPECT_EQ(static_cast<int>(init[4]), 32) << "bits per pixel";
    return viewer.read(u32(init, 20));
}

// The whole screen, 4 bytes a pixel in the server's own format (blue, green, red, unused).
std::string read_full_screen(Viewer& viewer) {
    viewer.send(full_update_request());
    const std::string header = viewer.read(4);
    EXPECT_EQ(header[0], '\x00') << "FramebufferUpdate";
    std::string screen(static_cast<std::size_t>(SCREEN_WIDTH) * SCREEN_HEIGHT * 4, '\0');
    for (int rect = 0, rects = u16(header, 2); rect < rects; ++rect) {
        const std::string head = viewer.read(12);
        const int x = u16(head, 0), y = u16(head, 2), w = u16(head, 4), h = u16(head, 6);
        EXPECT_EQ(u32(head, 8), 0u) << "raw encoding";
        const std::string pixels = viewer.read(static_cast<std::size_t>(w) * h * 4);
        for (int row = 0; row < h; ++row)
            screen.replace((static_cast<std::size_t>(y + row) * SCREEN_WIDTH + x) * 4,
                           static_cast<std::size_t>(w) * 4, pixels, static_cast<std::size_t>(row) * w * 4,
                           static_cast<std::size_t>(w) * 4);
    }
    return screen;
}

struct Pixel {
    int x, y, red, green, blue;
};

// The gateway's TCP connections in state ESTABLISHED whose remote port is `remote` or whose local
// port is `local` (0: not asked), from /proc.
int connections_of(pid_t pid, int remote, int local) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_error;
        const std::string target = fs::read_symlink(fd.path(), link_error).string();
        if (!link_error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout,
                inode;
            fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >>
                uid >> timeout >> inode;
            if (state != "01" || !inodes.count(inode)) continue;
            const int local_port = std::stoi(local_address.substr(local_address.find(':') + 1), nullptr, 16);
            const int remote_port =
                std::stoi(remote_address.substr(remote_address.find(':') + 1), nullptr, 16);
            if ((remote != 0 && remote_port == remote) || (local != 0 && local_port == local)) ++count;
        }
    }
    return count;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

class ScreenBridgeTest : public test::GatewayLabTest {
  protected:
    // A phone under automation; its serial.
    std::string phone_on() {
        const std::string serial = add_phones(1).front();
        EXPECT_TRUE(initialised(serial)) << gateway_log();
        give_own_ports(serial);
        post_action(serial, "start");
        EXPECT_TRUE(reaches(serial, "on")) << consumer_log(serial) << gateway_log();
        return serial;
    }

    int vnc_port(const std::string& serial) const { return visible(serial)["vnc_port"].get<int>(); }

    // The gateway's connections to the phone's forwarded VNC port, and from viewers.
    int vnc_connections(const std::string& serial) {
        return connections_of(gateway_program().pid(), vnc_port(serial), 0);
    }
    int viewer_connections() { return connections_of(gateway_program().pid(), 0, port()); }
    // The open bridges the gateway counts (its metrics page).
    int screen_viewers() const {
        const std::string page = gateway("GET", "/metrics").body;
        const std::string name = "\ntelvane_screen_viewers ";
        const auto at = page.find(name);
        return at == std::string::npos ? -1 : std::stoi(page.substr(at + name.size()));
    }

    // The clients the phone's VNC app has: each viewer's connection reaches it through the adb
    // forward, so a bridge that left its VNC side open shows here even once the gateway is gone.
    int app_clients(const std::string& serial) {
        const Json phone = simulator("GET", "/devices/" + serial);
        const auto app = phone["vnc_app"].find("com.zentrie.vncserverforandroid");
        return app == phone["vnc_app"].end() ? 0 : (*app)["clients"].get<int>();
    }
};

TEST_F(ScreenBridgeTest, CarriesThePhonesScreenAndInputBothWays) {
    const std::string serial = phone_on();
    Viewer viewer;
    ASSERT_EQ(viewer.open(port(), serial, {}), 101) << gateway_log();
    EXPECT_EQ(viewer.protocol(), "binary") << "the subprotocol the browser offered is taken";
    EXPECT_EQ(rfb_handshake(viewer), serial);

    const std::string screen = read_full_screen(viewer);
    for (const Pixel& p : {Pixel{16, 16, 255, 0, 0}, Pixel{344, 16, 0, 255, 0}, Pixel{16, 624, 0, 0, 255},
                           Pixel{344, 624, 255, 255, 0}, Pixel{60, 620, 24, 40, 64},
                           Pixel{80, 600, 48, 72, 104}, Pixel{300, 300, 0, 0, 0}}) {
        const std::size_t at = (static_cast<std::size_t>(p.y) * SCREEN_WIDTH + p.x) * 4;
        EXPECT_EQ(static_cast<unsigned char>(screen[at + 2]), p.red) << p.x << "," << p.y;
        EXPECT_EQ(static_cast<unsigned char>(screen[at + 1]), p.green) << p.x << "," << p.y;
        EXPECT_EQ(static_cast<unsigned char>(screen[at]), p.blue) << p.x << "," << p.y;
    }

    // A click travels the other way: PointerEvent, left button down at (123, 456).
    viewer.send(std::string{'\x05', '\x01'} + be16(123) + be16(456));
    EXPECT_TRUE(test::eventually([&] {
        const Json events = simulator("GET", "/devices/" + serial + "/vnc-events");
        for (const Json& event : events["events"]) {
            if (event["type"] == "pointer" && event["x"] == 123 && event["y"] == 456 && event["buttons"] == 1)
                return true;
        }
        return false;
    })) << simulator("GET", "/devices/" + serial + "/vnc-events").dump();

    // The viewer's close ends the gateway's connection to the VNC port.
    ASSERT_EQ(vnc_connections(serial), 1);
    viewer.close();
    EXPECT_TRUE(test::eventually([&] { return vnc_connections(serial) == 0; }, 10s));
}

TEST_F(ScreenBridgeTest, RefusesBeforeTheUpgrade) {
    const std::string on = phone_on();
    const std::string off = add_phones(1).front();
    ASSERT_TRUE(initialised(off));

    struct Case {
        const char* what;
        std::string serial;
        std::optional<std::string> origin;
        int status;
        std::string host = {};
    };
    for (const Case& c : {Case{"an unknown serial", "no-such-phone", std::nullopt, 404},
                          Case{"a phone whose automation is off", off, std::nullopt, 409},
                          Case{"a foreign origin", on, "http://evil.example", 403},
                          Case{"the gateway's origin on another port", on,
                               "http://127.0.0.1:" + std::to_string(port() + 1), 403},
                          Case{"a host name of another machine (DNS rebinding)", on, "", 403, "evil.example"},
                          Case{"no origin at all (not a browser)", on, "", 101}}) {
        Viewer viewer;
        EXPECT_EQ(viewer.open(port(), c.serial, {c.origin, true, c.host}), c.status) << c.what;
    }

    // Without an upgrade the route is a plain GET, refused.
    EXPECT_EQ(gateway("GET", "/screen/" + on).status, 400);

    // Four viewers at most per phone: the fifth is refused; once one has left, a new one is let in.
    // A viewer's place is given back once its bridge has closed both sides: the table's last
    // viewer may still hold one a moment after it has gone.
    ASSERT_TRUE(test::eventually([&] { return screen_viewers() == 0; })) << screen_viewers();
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 4; ++i) {
        viewers.push_back(std::make_unique<Viewer>());
        ASSERT_EQ(viewers.back()->open(port(), on, {}), 101) << "viewer " << i + 1;
    }
    Viewer fifth;
    EXPECT_EQ(fifth.open(port(), on, {}), 429);
    viewers.front()->close();
    EXPECT_TRUE(test::eventually([&] {
        Viewer again;
        return again.open(port(), on, {}) == 101;
    }));
}

TEST_F(ScreenBridgeTest, AMessageAboveTheLimitIsClosedWith1009) {
    const std::string serial = phone_on();
    Viewer viewer;
    ASSERT_EQ(viewer.open(port(), serial, {}), 101) << viewer.answer() << gateway_console();
    EXPECT_EQ(viewer.read(12), "RFB 003.008\n");
    viewer.send(std::string(screen::ScreenLimits{}.max_message + 1, 'x'));
    EXPECT_EQ(viewer.read_until_closed(), static_cast<int>(websocket::close_code::too_big));
    EXPECT_TRUE(test::eventually([&] { return vnc_connections(serial) == 0; }, 10s));
}

// A viewer that asks for full screens (900 KiB each) and reads nothing: the bridge reads from the
// VNC server only what it has written on, so the gateway holds one read's worth, not the screens.
TEST_F(ScreenBridgeTest, AViewerThatStopsReadingDoesNotGrowTheGatewaysMemory) {
    const std::string serial = phone_on();
    Viewer viewer;
    ASSERT_EQ(viewer.open(port(), serial, {}), 101) << gateway_log();
    rfb_handshake(viewer);
    // One screen read as usual, so that the buffers on the way are in use before the measure.
    read_full_screen(viewer);
    const int small = 16 * 1024;
    ::setsockopt(viewer.socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    const long before = rss_kib(gateway_program().pid());
    const auto until = std::chrono::steady_clock::now() + 5s;
    int asked = 0;
    while (std::chrono::steady_clock::now() < until) {
        viewer.send(full_update_request());
        ++asked;
        std::this_thread::sleep_for(10ms);
    }
    const long after = rss_kib(gateway_program().pid());
    // Unbounded, the gateway would hold the ~`asked` screens of 900 KiB the phone sends on.
    EXPECT_LT(after - before, 32 * 1024) << "VmRSS went from " << before << " KiB to " << after
                                         << " KiB after " << asked << " full screens asked for";
}

// The VNC server's end closes the viewer: the phone's app drops a client that sends a message
// type RFB does not have, and the bridge passes the end on with a normal close.
TEST_F(ScreenBridgeTest, TheVncServersEndClosesTheViewer) {
    const std::string serial = phone_on();
    Viewer viewer;
    ASSERT_EQ(viewer.open(port(), serial, {}), 101) << gateway_log();
    rfb_handshake(viewer);
    ASSERT_EQ(app_clients(serial), 1);
    viewer.send(std::string(1, '\xff'));
    EXPECT_EQ(viewer.read_until_closed(), static_cast<int>(websocket::close_code::normal));
    EXPECT_TRUE(
        test::eventually([&] { return vnc_connections(serial) == 0 && viewer_connections() == 0; }, 10s))
        << "connections to the VNC port or from the viewer are left";
    EXPECT_EQ(status(serial), "on") << "the phone's app went on serving others";
}

TEST_F(ScreenBridgeTest, AutomationStopClosesEveryViewerOfThePhone) {
    const std::string serial = phone_on();
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 2; ++i) {
        viewers.push_back(std::make_unique<Viewer>());
        ASSERT_EQ(viewers.back()->open(port(), serial, {}), 101);
        EXPECT_EQ(viewers.back()->read(12), "RFB 003.008\n");
    }
    const int forwarded = vnc_port(serial);
    ASSERT_EQ(connections_of(gateway_program().pid(), forwarded, 0), 2);
    ASSERT_EQ(app_clients(serial), 2);

    post_action(serial, "stop");
    for (auto& viewer : viewers)
        EXPECT_EQ(viewer->read_until_closed(), static_cast<int>(websocket::close_code::going_away));
    EXPECT_TRUE(reaches(serial, "off"));
    EXPECT_TRUE(test::eventually(
        [&] {
            return connections_of(gateway_program().pid(), forwarded, 0) == 0 && viewer_connections() == 0;
        },
        10s))
        << "connections to the VNC port or from viewers are left";
    EXPECT_TRUE(test::eventually([&] { return app_clients(serial) == 0; }, 10s))
        << "the phone's VNC app still has " << app_clients(serial) << " clients";
}

TEST_F(ScreenBridgeTest, GatewayStopClosesEveryViewer) {
    const std::string serial = phone_on();
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < 2; ++i) {
        viewers.push_back(std::make_unique<Viewer>());
        ASSERT_EQ(viewers.back()->open(port(), serial, {}), 101);
        EXPECT_EQ(viewers.back()->read(12), "RFB 003.008\n");
    }
    ASSERT_EQ(app_clients(serial), 2);
    gateway_program().signal(SIGTERM);
    for (auto& viewer : viewers)
        EXPECT_EQ(viewer->read_until_closed(), static_cast<int>(websocket::close_code::going_away));
    EXPECT_TRUE(gateway_program().wait_for_exit(30s).has_value()) << gateway_log();
    // Nothing of the bridges is left on the phone's side.
    EXPECT_TRUE(test::eventually([&] { return app_clients(serial) == 0; }, 10s))
        << "the phone's VNC app still has " << app_clients(serial) << " clients";
}

}  // namespace
}  // namespace telvane
