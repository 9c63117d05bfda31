// Automation end to end through REST: the real gateway program with the real adb on an adb server of
// its own, and simulated phones whose VNC server app is installed from a stand-in APK in the
// gateway's resources. Start and stop by request, the gateway's stop with a device still on, and
// auto-start when a phone set to it is plugged in again. The gateway's own step timings apply.
#include "automation/automation_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "automation/constants.hpp"
#include "device/constants.hpp"
#include "http/http_client.hpp"
#include "support/eventually.hpp"
#include "support/gateway_lab.hpp"
#include "support/proc_table.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string CONFIG_FILE = std::string(device::PHONE_STORAGE_PATH) + device::PHONE_CONFIG_NAME;
const std::string PACKAGE = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME;

http::HttpResponse request(const std::string& method, const std::string& url, const std::string& body = {}) {
    return test::http(method, url, body);
}

Json json_of(const http::HttpResponse& answer) {
    return Json::parse(answer.body);
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The pids of this user's processes whose environment holds `entry`, except `except`.
std::vector<pid_t> processes_with_environment(const std::string& entry, pid_t except) {
    std::vector<pid_t> found = test::processes_with_environment(entry);
    std::erase(found, except);
    return found;
}

// The gateway in a root folder of its own, on an adb server of its own, with the simulator's phones
// (test::GatewayLabTest).
class AutomationRestE2ETest : public test::GatewayLabTest {
  protected:
    std::string gateway(const std::string& path) const { return gateway_url(path); }
    Json phone(const std::string& serial) const { return simulator("GET", "/devices/" + serial); }
    std::string phone_file(const std::string& serial) const {
        const Json file = simulator("GET", "/devices/" + serial + "/file?path=" + CONFIG_FILE);
        return file["exists"] == true ? file["content"].get<std::string>() : std::string();
    }

    // A phone plugged in and taken in by the gateway (its initialisation has ended); its serial.
    std::string add_phone() {
        const std::string serial = add_phones(1).front();
        EXPECT_TRUE(initialised(serial)) << gateway_log();
        return serial;
    }
    void post_action(const std::string& serial, const std::string& action, const std::string& answer) {
        const http::HttpResponse posted = request("POST", gateway("/devices/" + serial + "/" + action), "{}");
        EXPECT_EQ(posted.status, 200);
        EXPECT_EQ(json_of(posted), answer);
    }
};

TEST_F(AutomationRestE2ETest, StartAndStopByRequestThenTheGatewaysStopEndsAutomation) {
    const std::string first = add_phone();
    const std::string second = add_phone();
    ASSERT_EQ(status(first), "off");

    post_action(first, "start", "Attempted to start Vnc server for device " + first);
    ASSERT_TRUE(reaches(first, "on")) << consumer_log(first) << gateway_log();
    const Json started = visible(first);
    const Json on_phone = phone(first);
    EXPECT_TRUE(on_phone["packages"].contains(PACKAGE)) << on_phone.dump();
    EXPECT_TRUE(on_phone["running"].contains(PACKAGE)) << on_phone.dump();
    EXPECT_EQ(on_phone["vnc_app"][PACKAGE]["port"], started["vnc_port"]) << "the app read the saved settings";
    EXPECT_GE(started["vnc_port"].get<int>(), 7000);
    EXPECT_GE(started["remote_adb_port"].get<int>(), 35000);
    EXPECT_NE(phone_file(first).find("remote_adb_port = " + started["remote_adb_port"].dump() + "\n"),
              std::string::npos)
        << phone_file(first);
    EXPECT_NE(consumer_log(first).find("Vnc server started for device " + first), std::string::npos);

    // The first phone's ports are registered: the second, searching from the same defaults while
    // nothing listens on them yet, gets others.
    post_action(second, "start", "Attempted to start Vnc server for device " + second);
    ASSERT_TRUE(reaches(second, "on")) << consumer_log(second) << gateway_log();
    const Json other = visible(second);
    EXPECT_NE(other["vnc_port"], started["vnc_port"]);
    EXPECT_NE(other["remote_adb_port"], started["remote_adb_port"]);

    post_action(first, "stop", "Attempting to shutdown automation for device " + first);
    ASSERT_TRUE(reaches(first, "off")) << consumer_log(first) << gateway_log();
    const Json stopped = phone(first);
    EXPECT_FALSE(stopped["packages"].contains(PACKAGE)) << stopped.dump();
    EXPECT_FALSE(stopped["running"].contains(PACKAGE)) << stopped.dump();
    EXPECT_NE(consumer_log(first).find("Device daemon shut down for device " + first), std::string::npos);
    EXPECT_EQ(status(second), "on") << "one device's stop leaves the other running";

    // The gateway's stop with the second phone on: its stop sequence runs, then everything ends.
    const pid_t simulator_pid = simulator_process().pid();
    const std::string adb_environment = "ANDROID_ADB_SERVER_PORT=" + std::to_string(adb_server_port());
    ASSERT_TRUE(accepts_connections(adb_server_port()));
    ASSERT_FALSE(processes_with_environment(adb_environment, simulator_pid).empty())
        << "the gateway's adb server is found by its environment";
    const std::optional<int> ended = gateway_program().end(20s);
    ASSERT_TRUE(ended.has_value()) << "the gateway had to be killed\n" << gateway_log();
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "wait status " << *ended;
    const std::string log = gateway_log();
    const auto shutting_down = log.find("Shutting down device manager");
    ASSERT_NE(shutting_down, std::string::npos) << log;
    EXPECT_NE(log.find("Device daemon shut down for device " + second, shutting_down), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Error occurred"), std::string::npos) << log;
    const Json after = phone(second);
    EXPECT_FALSE(after["packages"].contains(PACKAGE)) << after.dump();
    EXPECT_FALSE(after["running"].contains(PACKAGE)) << after.dump();
    EXPECT_FALSE(accepts_connections(adb_server_port())) << "the adb server is still there";
    EXPECT_EQ(processes_with_environment(adb_environment, simulator_pid), std::vector<pid_t>{})
        << "processes the gateway started are still running";
}

TEST_F(AutomationRestE2ETest, APhoneSetToAutoStartStartsByItselfWhenPluggedInAgain) {
    const std::string serial = add_phone();
    // With ports of its own: the gateways of the tests beside this one start from the same
    // default ports, and a port another one has reserved but not yet bound looks free.
    const Json update{{"auto_start", true},
                      {"vnc_port", test::free_loopback_port()},
                      {"remote_adb_port", test::free_loopback_port()}};
    const http::HttpResponse updated = request("POST", gateway("/devices/" + serial), update.dump());
    EXPECT_EQ(json_of(updated)["auto_start"], "Successfully set auto_start to value True");
    ASSERT_TRUE(test::eventually([&] {
        return phone_file(serial).find("auto_start = True\n") != std::string::npos;
    })) << phone_file(serial);
    EXPECT_EQ(status(serial), "off") << "setting auto_start starts nothing by itself";

    simulator("POST", "/devices/" + serial + "/unplug");
    ASSERT_TRUE(test::eventually([&] { return request("GET", gateway("/devices/" + serial)).status == 404; }))
        << gateway_log();
    const auto plugged = std::chrono::steady_clock::now();
    simulator("POST", "/devices/" + serial + "/plug");
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    EXPECT_EQ(status(serial), "off") << "auto-start waits a while after the phone is taken in";

    ASSERT_TRUE(reaches(serial, "on")) << consumer_log(serial) << gateway_log();
    EXPECT_GE(std::chrono::steady_clock::now() - plugged, device::START_AUTO_DELAY);
    EXPECT_TRUE(phone(serial)["running"].contains(PACKAGE));
}

}  // namespace
}  // namespace telvane
