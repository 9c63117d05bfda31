// The adb server dies while an automation start is talking to a phone: the start ends, the device
// listener brings the server back, the phone registers with it again without being reported gone
// or added twice, and automation works again. The adb server dies under phones that are on: the
// new server gets their forwards and reverses again, or a phone whose port cannot be set up again
// is in error with the cause. The real gateway program, the real adb, simulated phones that
// register again with a new server.
#include "adb/adb_listener.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "adb/error.hpp"
#include "adb/server_client.hpp"
#include "automation/constants.hpp"
#include "gateway/constants.hpp"
#include "support/gateway_lab.hpp"
#include "support/proc_table.hpp"
#include "support/tcp_peer.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string PACKAGE = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME;
const std::string VNC_BANNER = "RFB 003.008\n";

// What the phone's VNC app first sends to a viewer of the gateway's screen route: its banner when
// the upgrade was accepted and the bridge reached the app, otherwise the answer or the error.
std::string screen_greeting(int gateway_port, const std::string& serial) {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    boost::system::error_code ec;
    ws.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(gateway_port)},
                            ec);
    if (ec) return "connect: " + ec.message();
    const timeval limit{10, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string host = "127.0.0.1:" + std::to_string(gateway_port);
    ws.set_option(websocket::stream_base::decorator([host](websocket::request_type& request) {
        request.set(boost::beast::http::field::origin, "http://" + host);
        request.set(boost::beast::http::field::sec_websocket_protocol, "binary");
    }));
    websocket::response_type response;
    ws.handshake(response, host, "/screen/" + serial, ec);
    if (ec) return "upgrade: " + std::to_string(response.result_int()) + " " + ec.message();
    std::string greeting;
    while (greeting.size() < VNC_BANNER.size()) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) return "read: " + ec.message();
        greeting += boost::beast::buffers_to_string(buffer.data());
    }
    // Closed with the handshake, so that the bridge has ended before the next viewer comes.
    ws.close(websocket::close_code::normal, ec);
    return greeting;
}

std::size_t occurrences(const std::string& text, const std::string& part, std::size_t from = 0) {
    std::size_t count = 0;
    for (auto at = text.find(part, from); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class AdbServerFaultTest : public test::GatewayLabTest {
  protected:
    // True once the phone has been asked for a command holding `text`.
    bool phone_received(const std::string& serial, const std::string& text) {
        return test::eventually(
            [&] {
                const Json commands = simulator("GET", "/devices/" + serial + "/commands")["commands"];
                return std::any_of(commands.begin(), commands.end(), [&](const Json& entry) {
                    return entry.value("service", "").find(text) != std::string::npos;
                });
            },
            30s);
    }

    // The server on the gateway's adb port, once it is the one the gateway started (its own
    // restart of the server at its start is over); 0 when that does not come.
    pid_t gateways_adb_server() {
        pid_t server = 0;
        const bool found = test::eventually([&] {
            const std::vector<pid_t> listening = test::listening_pids(adb_server_port());
            const std::vector<pid_t> marked = marked_processes();
            if (listening.size() != 1 ||
                std::find(marked.begin(), marked.end(), listening.front()) == marked.end())
                return false;
            server = listening.front();
            return true;
        });
        return found ? server : 0;
    }
};

TEST_F(AdbServerFaultTest, AServerKilledDuringAStartEndsTheStartAndThePhoneComesBack) {
    // The gateway's own restart of the adb server at its start is over: the server on the port is
    // the one the gateway started (phones are taken in fast enough now to come before it).
    const auto started_by_gateway = [&] {
        const std::vector<pid_t> listening = test::listening_pids(adb_server_port());
        const std::vector<pid_t> marked = marked_processes();
        return listening.size() == 1 &&
               std::find(marked.begin(), marked.end(), listening.front()) != marked.end();
    };
    ASSERT_TRUE(test::eventually(started_by_gateway)) << gateway_log();
    // The app's installation is held on the phone long enough to kill the server under it.
    const std::string serial = add_phones(1, {{"delay_on", {{"install", 3}}}}).front();
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    post_action(serial, "start");
    ASSERT_TRUE(phone_received(serial, "install")) << gateway_log();

    const std::vector<pid_t> servers = test::listening_pids(adb_server_port());
    ASSERT_EQ(servers.size(), 1u) << test::describe_processes(servers);
    const std::vector<pid_t> marked = marked_processes();
    ASSERT_NE(std::find(marked.begin(), marked.end(), servers.front()), marked.end())
        << "the server on the gateway's adb port was started by the gateway: "
        << test::describe_process(servers.front());
    ASSERT_EQ(::kill(servers.front(), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();

    // The command in flight fails, and with it the start.
    const std::string failed = "(ERROR) - Failed to start automation on device " + serial;
    ASSERT_TRUE(test::eventually([&] { return gateway_log().find(failed) != std::string::npos; }, 15s))
        << gateway_log();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s);
    EXPECT_NE(gateway_log().find("Executing execution sequence call 'check android vnc server'"),
              std::string::npos);
    EXPECT_EQ(gateway_log().find("Executing execution sequence call 'check vnc server keyboard'"),
              std::string::npos);

    // The listener finds the server gone and starts a new one (adb start-server), which knows no
    // phone at first; the phone registers with it again within the listener's grace, so the
    // device is neither reported gone nor added again: it stays registered.
    EXPECT_TRUE(test::eventually([&] { return test::listening_pids(adb_server_port()).size() == 1; }));
    const adb::ServerClient server(static_cast<std::uint16_t>(adb_server_port()));
    ASSERT_TRUE(test::eventually([&] {
        try {
            const auto devices = test::run_on_private_loop(server.devices());
            return std::any_of(devices.begin(), devices.end(), [&](const adb::DeviceEntry& device) {
                return device.serial == serial && device.state == "device";
            });
        } catch (const adb::AdbError&) {
            return false;
        }
    })) << "the phone did not come back to a new server";
    const std::string removed = "Attempting to take device " + serial + " action REMOVE";
    const std::string added = "Attempting to take device " + serial + " action ADD";
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    // A stop asked of a device in error answers at once and leaves it in error until the stop
    // sequence begins: wait for off itself, not for the first state that is not on the way.
    if (status(serial) == "error") post_action(serial, "stop");
    ASSERT_TRUE(test::eventually([&] { return status(serial) == "off"; })) << gateway_log();

    // Automation works on the device that came back.
    simulator("POST", "/devices/" + serial + "/knobs", {{"delay_on", nullptr}});
    give_own_ports(serial);
    post_action(serial, "start");
    ASSERT_TRUE(reaches(serial, "on")) << consumer_log(serial) << gateway_log();
    EXPECT_TRUE(simulator("GET", "/devices/" + serial)["running"].contains(PACKAGE));

    // And the gateway still stops cleanly, the new server with it.
    const std::optional<int> ended = gateway_program().end(2 * gateway::STOP_TIMEOUT + 2s);
    ASSERT_TRUE(ended.has_value()) << "the gateway had to be killed\n" << gateway_log();
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << test::describe_wait_status(ended);
    const std::string log = gateway_log();
    EXPECT_NE(log.find("Device daemon shut down for device " + serial, log.find("Starting to stop Telvane")),
              std::string::npos)
        << log;
    EXPECT_EQ(occurrences(log, removed), 0u) << log;
    EXPECT_EQ(occurrences(log, added), 1u) << log;
    EXPECT_TRUE(test::eventually([&] { return marked_processes().empty(); }, 5s))
        << test::describe_processes(marked_processes());
}

// The adb server is killed under two phones that are on. The new server knows neither their
// forwards (kept by the server) nor their reverses (kept by the phone for the server's connection):
// the gateway notices the new server, says so, and sets up both again for every phone under
// automation as it comes back, so the screen, the VNC port and the remote command port work again.
// A phone that refuses its reverse on the new server is in error with the cause instead.
struct ServerRestartCase {
    const char* name;
    bool second_refuses_reverse;
};

class AdbServerRestartTest : public AdbServerFaultTest,
                             public ::testing::WithParamInterface<ServerRestartCase> {};

TEST_P(AdbServerRestartTest, PhonesThatAreOnGetTheirPortsBackOrAreInError) {
    const std::string refusal = "cannot bind listener: Address already in use (from the test)";
    const pid_t server = gateways_adb_server();
    ASSERT_NE(server, 0) << test::describe_processes(test::listening_pids(adb_server_port()));
    const std::vector<std::string> serials = add_phones(2);
    for (const std::string& serial : serials) {
        ASSERT_TRUE(initialised(serial)) << gateway_log();
        give_own_ports(serial);
        post_action(serial, "start");
    }
    for (const std::string& serial : serials) {
        ASSERT_TRUE(reaches(serial, "on")) << consumer_log(serial) << gateway_log();
        ASSERT_EQ(screen_greeting(port(), serial), VNC_BANNER) << gateway_log();
    }
    const std::set<std::string> refusing =
        GetParam().second_refuses_reverse ? std::set<std::string>{serials[1]} : std::set<std::string>{};
    for (const std::string& serial : refusing)
        simulator("POST", "/devices/" + serial + "/knobs", {{"reverse_failure", refusal}});

    // Only the server of this test's port, by the PID the listening socket has.
    ASSERT_EQ(test::listening_pids(adb_server_port()), std::vector<pid_t>{server});
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();

    const std::string warning = "(WARNING) - The adb server at tcp:" + std::to_string(adb_server_port()) +
                                " went away and a new one answers";
    EXPECT_TRUE(test::eventually([&] { return gateway_log().find(warning) != std::string::npos; }, 60s))
        << gateway_log();
    for (const std::string& serial : serials) {
        const Json ports = visible(serial);
        const int vnc_port = ports["vnc_port"];
        const std::string remote_spec = "tcp:" + std::to_string(ports["remote_adb_port"].get<int>());
        if (refusing.count(serial)) {
            EXPECT_TRUE(test::eventually([&] { return status(serial) == "error"; }, 60s))
                << status(serial) << "\n"
                << gateway_log();
            EXPECT_NE(consumer_log(serial).find(refusal), std::string::npos) << consumer_log(serial);
            EXPECT_NE(gateway_log().find("(ERROR) - Failed to set up the RemotePort port " +
                                         remote_spec.substr(4) + " again for device " + serial),
                      std::string::npos)
                << gateway_log();
            continue;
        }
        // The VNC port on the host reaches the app through the new server's forward, the phone
        // reverses its remote command port to the host again, and the screen route bridges to the
        // phone's VNC app again.
        std::string seen;
        EXPECT_TRUE(test::eventually(
            [&] {
                const test::Fd viewer = test::connect_tcp("127.0.0.1", vnc_port);
                seen = viewer ? test::receive(viewer.get(), VNC_BANNER.size()) : "VNC port refused";
                if (seen != VNC_BANNER) return false;
                const Json reverse = simulator("GET", "/devices/" + serial)["reverse"];
                seen = "reverses " + reverse.dump();
                return reverse == Json{{remote_spec, remote_spec}};
            },
            60s, [&] { return seen; }))
            << gateway_log();
        EXPECT_EQ(screen_greeting(port(), serial), VNC_BANNER) << gateway_log();
        EXPECT_EQ(status(serial), "on") << consumer_log(serial);
        EXPECT_NE(consumer_log(serial).find("The VncPort port " + std::to_string(vnc_port) + " of device " +
                                            serial + " is set up again on the new adb server"),
                  std::string::npos)
            << consumer_log(serial);
    }
    std::cout << "[ NOTE     ] ports back or phones in error "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       killed)
                     .count()
              << " ms after the kill\n";
}

INSTANTIATE_TEST_SUITE_P(Cases, AdbServerRestartTest,
                         ::testing::Values(ServerRestartCase{"BothPhonesGetTheirPortsBack", false},
                                           ServerRestartCase{"APhoneThatRefusesItsReverseIsInError", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvane
