// The road of a device across a network, end to end: the real gateway program, its adb server and
// the device simulator all run in a network namespace of the test's own (the lab), joined by a
// veth pair to a second one (the viewer), which plays another machine on the network. Automation
// is started and stopped through REST; the viewer reaches the phone's VNC app through the relay at
// the lab's address, the phone reaches the device's remote command server through adb reverse,
// and a multicast DNS browser in the viewer sees the phone announced by an avahi-daemon of the
// lab's own (on a private system bus). Nothing here touches the host's own network.
#include "automation/automation_manager.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/constants.hpp"
#include "support/eventually.hpp"
#include "support/gateway_lab.hpp"
#include "support/gateway_process.hpp"
#include "support/mdns_lab.hpp"
#include "support/net_namespace.hpp"
#include "support/proc_table.hpp"
#include "support/sim_phone.hpp"
#include "support/simulator.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::eventually;

const std::string AVAHI_DAEMON = "/usr/sbin/avahi-daemon";
const std::string DBUS_DAEMON = "/usr/bin/dbus-daemon";
const std::string VNC_BANNER = "RFB 003.008\n";

// `ip` by its full path: the gateway and the simulator are started with an environment of their
// own, without a search along PATH.
std::string ip_program() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(path, X_OK) == 0) return path;
    return "ip";
}

// Why the multicast DNS part cannot run here, or nothing when it can.
std::optional<std::string> mdns_unavailable() {
    for (const auto& program : {AVAHI_DAEMON, DBUS_DAEMON})
        if (::access(program.c_str(), X_OK) != 0) return "needs " + program;
    if (test::run_program({test::PYTHON, "-c", "import zeroconf"}).status != 0)
        return "needs python3-zeroconf";
    return std::nullopt;
}

// The status line, headers and body of an HTTP answer read to the end of its connection.
struct RawAnswer {
    std::string head;
    std::string body;
};

RawAnswer split_answer(const std::string& whole) {
    const auto end = whole.find("\r\n\r\n");
    if (end == std::string::npos) return {whole, ""};
    return {whole.substr(0, end), whole.substr(end + 4)};
}

// One remote command over a connection already made, as a client of the remote command server
// sends it (HTTP/1.0, one request per connection); the whole answer once the server has closed.
RawAnswer remote_command(const test::Fd& connection, const std::string& command) {
    const std::string body = Json{{"command", command}, {"timeout", 10}}.dump();
    test::send_all(connection.get(), "POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
    return split_answer(test::receive(connection.get(), 1 << 20, 15s));
}

class AutomationNetworkE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = test::net_namespace_unavailable()) GTEST_SKIP() << *reason;
        if (!test::SimPhone::available())
            GTEST_SKIP() << "needs " << test::REAL_ADB << " and " << test::PYTHON;
        _lab.emplace("netlab");
        _viewer.emplace("netview");
        const auto pair = test::free_ipv4_pair();
        const auto veth = _lab->add_veth({pair.outer}, {pair.inner}, &*_viewer);
        _lab_address = test::without_prefix(pair.inner);
        _viewer_address = test::without_prefix(pair.outer);
        // A default route gives the lab an outward interface, from which the gateway takes the
        // host address it announces; the viewer end is as far as anything gets.
        const auto routed =
            test::run_program({"ip", "-n", _lab->name(), "route", "add", "default", "via", _viewer_address});
        ASSERT_EQ(routed.status, 0) << routed.output;

        _mdns_unavailable = mdns_unavailable();
        if (!_mdns_unavailable) start_mdns(veth.inner);
        if (HasFatalFailure()) return;
        start_gateway();
        if (HasFatalFailure()) return;
        start_simulator();
    }

    void TearDown() override {
        if (_gateway && _gateway->started()) _gateway->end();
        if (_simulator) _simulator->stop();
        if (_lab && !_adb_port.empty()) _lab->run({test::REAL_ADB, "-P", _adb_port, "kill-server"});
        if (_gateway)
            for (const pid_t pid : test::processes_with_environment(_gateway->mark()))
                ::kill(pid, SIGKILL);
        // The bus, avahi-daemon and the browser end with their namespaces.
        _viewer.reset();
        _lab.reset();
    }

    // A private system bus and an avahi-daemon in the lab, limited to its end of the link, and
    // a browser in the viewer. The gateway reaches the bus through its path socket.
    void start_mdns(const std::string& interface) {
        const fs::path bus_socket = _root / "system_bus_socket";
        _bus_address = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus_socket.string();
        test::write_text_file(_root / "bus.conf", test::bus_config(bus_socket));
        test::write_text_file(_root / "avahi.conf", test::avahi_config(interface, "tv-netlab"));
        test::write_text_file(_root / "browser.py", test::MDNS_BROWSER_SCRIPT);
        _lab->spawn(
            {DBUS_DAEMON, "--config-file=" + (_root / "bus.conf").string(), "--nofork", "--nopidfile"},
            (_root / "bus.log").string());
        ASSERT_TRUE(eventually([&] { return test::connectable(bus_socket); }))
            << test::read_text_file(_root / "bus.log");
        // `ip netns exec` gives the daemon a mount namespace of its own: its /run meets no other
        // daemon's pid file or socket. (The test's own environment names no bus at all.)
        const fs::path avahi_log = _root / "avahi.log";
        _lab->spawn({"sh", "-c",
                     "export " + _bus_address +
                         " && mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec " + AVAHI_DAEMON +
                         " --no-drop-root --no-chroot --no-rlimits -f " + (_root / "avahi.conf").string()},
                    avahi_log.string());
        ASSERT_TRUE(eventually([&] {
            return test::read_text_file(avahi_log).find("Server startup complete") != std::string::npos;
        })) << test::read_text_file(avahi_log);
        _viewer->spawn({test::PYTHON, (_root / "browser.py").string(), _viewer_address,
                        automation::ZERO_CONF_SERVICE_TYPE},
                       browser_log().string());
        ASSERT_TRUE(eventually([&] {
            return find_event([](const Json& e) { return e["event"] == "ready"; }).has_value();
        })) << test::read_text_file(browser_log());
    }

    // The gateway from a root folder of its own (test::GatewayProcess), started inside the lab:
    // its adb server starts there too. Nothing listens at the closed port of its usage beacon and
    // upgrade check in the lab: they fail at once.
    void start_gateway() {
        _adb_port = std::to_string(test::free_loopback_port());
        _gateway.emplace(test::GatewayOptions{
            .args = {"--logdirectory", "{root}/logs"},
            .launcher = {ip_program(), "netns", "exec", _lab->name()},
            .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ANDROID_ADB_SERVER_PORT=" + _adb_port,
                    _bus_address.empty() ? test::NO_SYSTEM_BUS : _bus_address}});
        fs::create_directories(logs());
        _gateway->start();
        ASSERT_TRUE(eventually([this] {
            try {
                return gateway("GET", "/checkhealth").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        })) << _gateway->console();
    }

    // Registers its phones with the lab's adb server at the lab's loopback, again whenever the
    // server has forgotten them.
    void start_simulator() {
        _simulator.emplace(test::SimulatorOptions{.phones = 0,
                                                  .adb_server_port = _adb_port,
                                                  .start_adb_server = false,
                                                  .reconnect = 0.3,
                                                  .env = _gateway->env(),
                                                  .launcher = {ip_program(), "netns", "exec", _lab->name()},
                                                  .kill_adb_server = false});
        ASSERT_TRUE(_simulator->ready()) << _simulator->console();
    }

    // Requests to the gateway and the simulator are made from inside the lab, at its loopback.
    http::HttpResponse gateway(const std::string& method, const std::string& path,
                               const std::string& body = {}) const {
        const std::string url = _gateway->url(path);
        return _lab->enter([&] { return test::http(method, url, body); });
    }
    Json simulator(const std::string& method, const std::string& path,
                   const Json& body = Json::object()) const {
        const std::string url = "http://127.0.0.1:" + std::to_string(_simulator->control_port()) + path;
        const http::HttpResponse answer = _lab->enter([&] { return test::http(method, url, body.dump()); });
        if (answer.status != 200) throw std::runtime_error(method + " " + path + ": " + answer.body);
        return Json::parse(answer.body);
    }
    test::Fd connect_in_lab(const std::string& address, int port) const {
        return _lab->enter([&] { return test::connect_tcp(address, port); });
    }
    test::Fd connect_from_viewer(int port) const {
        return _viewer->enter([&] { return test::connect_tcp(_lab_address, port); });
    }
    // The payload of one request to the lab's adb server (its own protocol, so that no adb client
    // could start a server of its own); empty when the server refuses it.
    std::string adb_server(const std::string& service) const {
        const test::Fd connection = connect_in_lab("127.0.0.1", std::stoi(_adb_port));
        if (!connection) throw std::runtime_error("the lab's adb server is not there");
        char length[5];
        std::snprintf(length, sizeof length, "%04zx", service.size());
        test::send_all(connection.get(), length + service);
        const std::string head = test::receive(connection.get(), 8);
        if (!head.starts_with("OKAY") || head.size() < 8) return "";
        return test::receive(connection.get(), std::stoul(head.substr(4), nullptr, 16));
    }

    fs::path logs() const { return _gateway->log_directory(); }
    fs::path browser_log() const { return _root / "browser.log"; }
    std::string gateway_log() const { return _gateway->log(); }
    std::string consumer_log(const std::string& serial) const {
        return gateway("GET", "/devices/" + serial + "/log").body;
    }

    std::string add_phone() {
        const std::string serial =
            simulator("POST", "/devices", {{"count", 1}, {"plug", true}})["devices"][0]["serial"];
        const std::string last = "Log directory for device " + serial + " is stored at " + logs().string();
        EXPECT_TRUE(eventually(
            [&] {
                const http::HttpResponse answer = gateway("GET", "/devices/" + serial + "/log");
                if (answer.status != 200) return false;
                const Json log = Json::parse(answer.body);
                return std::find(log.begin(), log.end(), last) != log.end();
            },
            20s))
            << gateway_log();
        return serial;
    }
    std::string status(const std::string& serial) const {
        const http::HttpResponse answer = gateway("GET", "/devices/" + serial);
        return answer.status == 200 ? Json::parse(answer.body)["automation_status"].get<std::string>() : "";
    }
    // True once the status is `wanted`; an `error` on the way ends the wait early.
    bool reaches(const std::string& serial, const std::string& wanted) const {
        std::string last;
        const bool ended = eventually(
            [&] {
                last = status(serial);
                return last == wanted || last == "error";
            },
            30s);
        return ended && last == wanted;
    }
    void post_action(const std::string& serial, const std::string& action) const {
        const http::HttpResponse answer = gateway("POST", "/devices/" + serial + "/" + action, "{}");
        EXPECT_EQ(answer.status, 200) << action << ": " << answer.body;
    }

    std::vector<Json> events() const {
        std::vector<Json> found;
        for (const std::string& line : test::browser_event_lines(browser_log()))
            found.push_back(Json::parse(line));
        return found;
    }
    std::optional<Json> find_event(const std::function<bool(const Json&)>& match) const {
        for (const auto& event : events())
            if (match(event)) return event;
        return std::nullopt;
    }
    std::optional<Json> wait_for_event(const std::string& kind, const std::string& name) const {
        std::optional<Json> found;
        eventually([&] {
            return (found =
                        find_event([&](const Json& e) { return e["event"] == kind && e["name"] == name; }))
                .has_value();
        });
        return found;
    }

    // Declared first, so that it outlives the programs working in it.
    test::TempDir _root;
    std::optional<test::NetNamespace> _lab;
    std::optional<test::NetNamespace> _viewer;
    std::string _lab_address;
    std::string _viewer_address;
    std::optional<std::string> _mdns_unavailable;
    std::string _bus_address;
    std::string _adb_port;
    std::optional<test::GatewayProcess> _gateway;
    std::optional<test::Simulator> _simulator;
};

TEST_F(AutomationNetworkE2ETest, ThePhoneIsReachedAcrossTheNetworkWhileOnAndNoLongerOnceStopped) {
    EXPECT_EQ(Json::parse(gateway("GET", "/hostip").body)["hostip"], _lab_address)
        << "the gateway takes its host address from the lab";
    const std::string serial = add_phone();
    post_action(serial, "start");
    ASSERT_TRUE(reaches(serial, "on")) << consumer_log(serial) << gateway_log();
    const Json settings = Json::parse(gateway("GET", "/devices/" + serial + "/visible").body);
    const int vnc_port = settings["vnc_port"];
    const int remote_port = settings["remote_adb_port"];

    // The VNC app on the phone greets a viewer on another machine through the relay at the lab's
    // address, adb's forward and the phone.
    test::Fd viewer = connect_from_viewer(vnc_port);
    ASSERT_TRUE(viewer) << "nothing listens at " << _lab_address << ":" << vnc_port << "\n" << gateway_log();
    EXPECT_EQ(test::receive(viewer.get(), VNC_BANNER.size()), VNC_BANNER);
    const std::string vnc_spec = "tcp:" + std::to_string(vnc_port);
    EXPECT_NE(adb_server("host:list-forward").find(serial + " " + vnc_spec + " " + vnc_spec + "\n"),
              std::string::npos);

    // An app on the phone reaches the device's remote command server through adb reverse; the
    // command runs against the lab's adb server and the phone.
    const Json phone = simulator("GET", "/devices/" + serial);
    const std::string remote_spec = "tcp:" + std::to_string(remote_port);
    EXPECT_EQ(phone["reverse"], (Json{{remote_spec, remote_spec}})) << phone.dump();
    const int tunnel =
        simulator("POST", "/devices/" + serial + "/connect", {{"port", remote_port}})["host_port"];
    {
        const test::Fd from_phone = connect_in_lab("127.0.0.1", tunnel);
        ASSERT_TRUE(from_phone);
        const RawAnswer answer =
            remote_command(from_phone, "-s " + serial + " shell getprop ro.product.model");
        EXPECT_TRUE(answer.head.starts_with("HTTP/1.0 200 ")) << answer.head;
        EXPECT_NE(answer.head.find("Content-Type: text/plain"), std::string::npos) << answer.head;
        EXPECT_EQ(answer.body, phone["props"]["ro.product.model"].get<std::string>() + "\n");
    }
    // Another machine reaches the same server through the relay of the remote command port.
    {
        const test::Fd from_viewer = connect_from_viewer(remote_port);
        ASSERT_TRUE(from_viewer) << "nothing listens at " << _lab_address << ":" << remote_port;
        const RawAnswer answer = remote_command(from_viewer, "devices");
        EXPECT_TRUE(answer.head.starts_with("HTTP/1.0 200 ")) << answer.head;
        EXPECT_NE(answer.body.find(serial + "\tdevice"), std::string::npos) << answer.body;
    }

    // A viewer on the network finds the phone by its announcement: the lab's address and the VNC
    // port it has just connected to.
    const std::string instance =
        automation::ZERO_CONF_INSTANCE_PREFIX + serial + "." + automation::ZERO_CONF_SERVICE_TYPE;
    if (!_mdns_unavailable) {
        const auto added = wait_for_event("Added", instance);
        ASSERT_TRUE(added) << test::read_text_file(browser_log());
        EXPECT_EQ((*added)["server"], serial + automation::ZERO_CONF_HOST_DOMAIN);
        EXPECT_EQ((*added)["addresses"], Json::array({_lab_address}));
        EXPECT_EQ((*added)["port"], vnc_port);
    } else {
        std::cout << "[ NOTE     ] announcement not checked: " << *_mdns_unavailable << "\n";
    }

    post_action(serial, "stop");
    ASSERT_TRUE(reaches(serial, "off")) << consumer_log(serial) << gateway_log();
    // The open VNC connection ends with the relay, and neither port takes new connections from
    // the network or on the lab's loopback.
    EXPECT_TRUE(test::ends_within(viewer.get())) << "the viewer's connection outlived the stop";
    EXPECT_FALSE(connect_from_viewer(vnc_port)) << "the VNC relay still accepts";
    EXPECT_FALSE(connect_from_viewer(remote_port)) << "the remote command relay still accepts";
    EXPECT_FALSE(connect_in_lab("127.0.0.1", remote_port)) << "the remote command server still listens";
    EXPECT_FALSE(connect_in_lab("127.0.0.1", vnc_port)) << "adb's forward still listens";
    EXPECT_EQ(adb_server("host:list-forward").find(vnc_spec), std::string::npos);

    // The phone was told to drop the reverse, and an app on it no longer reaches the server.
    const Json commands = simulator("GET", "/devices/" + serial + "/commands")["commands"];
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [&](const Json& command) {
        return command["service"] == "reverse:killforward:" + remote_spec;
    })) << commands.dump();
    const Json after = simulator("GET", "/devices/" + serial);
    EXPECT_EQ(after["reverse"], Json::object()) << after.dump();
    EXPECT_EQ(std::count(after["listeners"].begin(), after["listeners"].end(), remote_port), 0)
        << after.dump();
    {
        const test::Fd from_phone = connect_in_lab("127.0.0.1", tunnel);
        ASSERT_TRUE(from_phone) << "the simulator's tunnel is its own and stays";
        EXPECT_TRUE(test::ends_within(from_phone.get())) << "an app on the phone still reaches the port";
    }

    if (!_mdns_unavailable) {
        EXPECT_TRUE(wait_for_event("Removed", instance)) << test::read_text_file(browser_log());
    }
    // The relays held their ports at the lab's address themselves; no adb listener was in the way.
    const std::string log = gateway_log();
    EXPECT_EQ(log.find("Cannot relay port"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error occurred"), std::string::npos) << log;
}

}  // namespace
}  // namespace telvane
