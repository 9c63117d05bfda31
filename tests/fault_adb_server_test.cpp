// The adb server dies while an automation start is talking to a phone: the start ends, the device
// listener brings the server back, the phone registers with it again without being reported gone
// or added twice, and automation works again. The real
// gateway program, the real adb, a simulated phone that registers again with a new server.
#include "adb/adb_listener.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "adb/error.hpp"
#include "adb/server_client.hpp"
#include "automation/constants.hpp"
#include "gateway/constants.hpp"
#include "support/gateway_lab.hpp"
#include "support/proc_table.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string PACKAGE = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME;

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

}  // namespace
}  // namespace telvane
