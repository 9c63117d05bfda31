/*
 * Runs a gateway and a phone simulator side by side for a test fixture, and gives tests the
 * helpers to drive both. Set-up starts the gateway first and then the simulator, on the same adb
 * port and with the gateway's environment. The helpers send requests to the gateway or the
 * simulator's control interface, and the waiting ones poll the gateway until a state shows or time
 * runs out. Tear-down ends both, kills marked processes and checks for leftovers.
 */
#include "support/gateway_lab.hpp"

#include <signal.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "support/proc_table.hpp"

namespace telvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

http::HttpResponse http(const std::string& method, const std::string& url, const std::string& body) {
    http::HttpRequestSpec spec;
    spec.method = method;
    spec.url = url;
    spec.body = body;
    if (!body.empty()) spec.headers = {{"Content-Type", "application/json"}};
    spec.timeout = 10s;
    // A redirect comes back as the answer itself, so a test can check its status and headers.
    spec.follow_redirects = false;
    return http::http_request(spec);
}

void GatewayLabTest::SetUp() {
    // The skip returns from SetUp with _gateway and _simulator empty. TearDown still runs, which
    // is why it tests both before use.
    if (!Simulator::available()) GTEST_SKIP() << "needs " << REAL_ADB << " and " << PYTHON;
    _gateway.emplace(GatewayOptions{.args = {"--logdirectory", "{root}/logs"},
                                    .launcher = gateway_launcher(),
                                    .env = {"ANDROID_ADB_SERVER_PORT=" + _adb_port, NO_SYSTEM_BUS}});
    // The log directory and the subclass's preparations must be in place before the gateway
    // process starts.
    fs::create_directories(logs());
    before_gateway_start();
    _gateway->start();
    ASSERT_TRUE(_gateway->wait_until_serving());

    // Starts without phones, which tests add through add_phones, and without an adb server of its
    // own starting.
    _simulator.emplace(SimulatorOptions{.phones = 0,
                                        .adb_server_port = _adb_port,
                                        .start_adb_server = false,
                                        .reconnect = 0.3,
                                        .args = simulator_args(),
                                        .env = _gateway->env()});
    ASSERT_TRUE(_simulator->ready()) << _simulator->console();
}

// Also runs after a set-up that stopped halfway, so each part is ended only if it exists. Marked
// processes are killed before the final leftovers check, and the gateway's log and console are
// printed only for a failed test.
void GatewayLabTest::TearDown() {
    if (_gateway && _gateway->started()) _gateway->end();
    if (_simulator) _simulator->stop();  // the adb server too
    if (!_gateway) return;
    for (const pid_t pid : marked_processes())
        ::kill(pid, SIGKILL);
    if (HasFailure() && _gateway->started())
        std::cout << "The gateway's log:\n"
                  << gateway_log() << "\nIts console:\n"
                  << gateway_console() << "\n";
    _leftovers.expect_none_left();
}

std::string GatewayLabTest::gateway_log() const {
    return _gateway->log();
}

std::string GatewayLabTest::gateway_console() const {
    return _gateway->console();
}

std::vector<pid_t> GatewayLabTest::marked_processes() const {
    return processes_with_environment(mark());
}

std::string GatewayLabTest::gateway_url(const std::string& path) const {
    return _gateway->url(path);
}

http::HttpResponse GatewayLabTest::gateway(const std::string& method, const std::string& path,
                                           const std::string& body) const {
    return http(method, gateway_url(path), body);
}

GatewayLabTest::Json GatewayLabTest::simulator(const std::string& method, const std::string& path,
                                               const Json& body) const {
    const nlohmann::json answer = _simulator->control(method, path, body.dump());
    // The control call returns nlohmann::json; going through text turns the answer into the
    // fixture's own Json type.
    return Json::parse(answer.dump());
}

std::vector<std::string> GatewayLabTest::add_phones(int count, const Json& knobs) {
    const Json added = simulator("POST", "/devices", {{"count", count}, {"plug", true}, {"knobs", knobs}});
    std::vector<std::string> serials;
    for (const Json& phone : added["devices"])
        serials.push_back(phone["serial"]);
    return serials;
}

bool GatewayLabTest::initialised(const std::string& serial, std::chrono::milliseconds timeout) const {
    const std::string last = "Log directory for device " + serial + " is stored at " + logs().string();
    return eventually(
        [&] {
            const http::HttpResponse answer = gateway("GET", "/devices/" + serial + "/log");
            if (answer.status != 200) return false;
            const Json log = Json::parse(answer.body);
            // Compares whole log entries, so the line must match exactly, directory included. Any
            // status but 200 counts as not yet and is tried again.
            return std::find(log.begin(), log.end(), last) != log.end();
        },
        timeout);
}

std::string GatewayLabTest::status(const std::string& serial) const {
    const http::HttpResponse answer = gateway("GET", "/devices/" + serial);
    // Any other status gives an empty string, so a device the gateway does not know yet can be
    // polled without an error.
    return answer.status == 200 ? Json::parse(answer.body)["automation_status"].get<std::string>() : "";
}

bool GatewayLabTest::reaches(const std::string& serial, const std::string& wanted,
                             std::chrono::milliseconds timeout) const {
    std::string last;
    const bool ended = eventually(
        [&] {
            last = status(serial);
            // "error" ends the wait early, so a failed device does not use up the whole timeout.
            // The return then compares again: ending on "error" is a success only if that was the
            // wanted status.
            return last == wanted || last == "error";
        },
        timeout);
    return ended && last == wanted;
}

GatewayLabTest::Json GatewayLabTest::visible(const std::string& serial) const {
    return Json::parse(gateway("GET", "/devices/" + serial + "/visible").body);
}

std::string GatewayLabTest::consumer_log(const std::string& serial) const {
    return gateway("GET", "/devices/" + serial + "/log").body;
}

void GatewayLabTest::post_action(const std::string& serial, const std::string& action) const {
    const http::HttpResponse answer = gateway("POST", "/devices/" + serial + "/" + action, "{}");
    // A wrong status marks the test as failed but lets it go on.
    EXPECT_EQ(answer.status, 200) << action << " " << serial << ": " << answer.body;
}

void GatewayLabTest::give_own_ports(const std::string& serial) const {
    const Json ports{{"vnc_port", free_loopback_port()}, {"remote_adb_port", free_loopback_port()}};
    const http::HttpResponse answer = gateway("POST", "/devices/" + serial, ports.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
}

}  // namespace telvane::test
