// The gateway under the usual open-file limit (1024, soft and hard): a flood of idle REST
// connections from one address must leave descriptors for everything else, and a gateway that
// has run out of descriptors all the same must not take its own failed adb conversations for a
// dead VNC server. The real gateway program, the real adb, a simulated phone under automation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/gateway_lab.hpp"
#include "support/proc_table.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::size_t GATEWAY_DESCRIPTORS = 1024;

// A client connection from a loopback address of the test's choosing; empty when not made.
test::Fd connect_from(const std::string& source, int port) {
    test::Fd socket = test::tcp_socket();
    if (!socket) return {};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
    return test::connect_tcp(std::move(socket), "127.0.0.1", port);
}

class DescriptorFaultTest : public test::GatewayLabTest {
  protected:
    std::vector<std::string> gateway_launcher() const override {
        const std::string limit = std::to_string(GATEWAY_DESCRIPTORS);
        return {"prlimit", "--nofile=" + limit + ":" + limit, "--"};
    }

    // A phone under automation, with its remote command port.
    std::pair<std::string, int> phone_on() {
        const std::string serial = add_phones(1).front();
        EXPECT_TRUE(initialised(serial)) << gateway_log();
        give_own_ports(serial);
        post_action(serial, "start");
        EXPECT_TRUE(reaches(serial, "on")) << consumer_log(serial) << gateway_log();
        return {serial, visible(serial).value("remote_adb_port", 0)};
    }

    // How many process-list queries (the VNC server check) the phone has received.
    std::size_t app_checks(const std::string& serial) {
        const Json commands = simulator("GET", "/devices/" + serial + "/commands")["commands"];
        return static_cast<std::size_t>(std::count_if(
            commands.begin(), commands.end(),
            [](const Json& entry) { return entry.value("service", "").find("ps -A") != std::string::npos; }));
    }
};

TEST_F(DescriptorFaultTest, AFloodOfIdleConnectionsFromOneAddressLeavesTheApiThePhoneAndItsCommandPort) {
    const auto phone = phone_on();
    const std::string serial = phone.first;
    const int remote_port = phone.second;
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(remote_port, 0);

    // More connections than the gateway has descriptors, all from 127.0.0.2 and silent.
    std::vector<test::Fd> flood;
    for (int i = 0; i < 1100; ++i) {
        test::Fd connection = connect_from("127.0.0.2", port());
        if (!connection) break;
        flood.push_back(std::move(connection));
    }
    ASSERT_EQ(flood.size(), 1100u) << "this test needs 1,100 descriptors of its own";
    // The listen queue is drained once a later connection has been answered.
    const http::HttpResponse health = gateway_process().request("GET", "/checkhealth");
    EXPECT_EQ(health.status, 200) << health.body;

    // The VNC server check goes on reaching the phone, which stays on.
    const std::size_t checks = app_checks(serial);
    ASSERT_TRUE(test::eventually([&] { return app_checks(serial) >= checks + 2; })) << gateway_log();
    EXPECT_EQ(status(serial), "on") << consumer_log(serial);

    // The phone's remote command port still accepts and runs a command.
    test::Fd command = test::connect_tcp("127.0.0.1", remote_port);
    ASSERT_TRUE(command) << "the remote command port refused the connection";
    const std::string body = R"({"command":"get-state","timeout":10})";
    test::send_all(command.get(), "POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string answer = test::receive(command.get(), 1 << 16, 15s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 200")) << answer;

    // The gateway held its REST connections within bounds and said so once.
    EXPECT_LT(test::open_descriptors(gateway_process().pid()).size(), GATEWAY_DESCRIPTORS / 2);
    const std::string log = gateway_log();
    EXPECT_NE(log.find("REST connections at their bounds (256 in all, 128 per peer address)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Open file limit: 1024"), std::string::npos);
    EXPECT_EQ(log.find("Vnc server failed"), std::string::npos) << log;
}

TEST_F(DescriptorFaultTest, OutOfDescriptorsThePhoneStaysOnAndTheCheckResumesOnceTheyAreFree) {
    // UndefinedBehaviorSanitizer cannot check a program that has no descriptor left (its check of
    // an object's type probes memory through a pipe and, failing to make one, reports a valid
    // object as one of the wrong type): the plain build runs this.
    if (test::SANITIZERS.find("undefined") != std::string_view::npos)
        GTEST_SKIP() << "UndefinedBehaviorSanitizer needs free descriptors to check a program";
    const std::string serial = phone_on().first;
    ASSERT_FALSE(HasFailure());
    const pid_t pid = gateway_process().pid();

    // Not one descriptor to spare: the soft limit is lowered to what the gateway holds now.
    test::DescriptorsExhausted exhausted(pid);
    ASSERT_TRUE(exhausted.active());
    const std::string warned = "Could not ask device " + serial + " whether its VNC server runs";
    const bool warning_seen = gateway_process().wait_for_log(warned, 60s);
    exhausted.restore();
    ASSERT_TRUE(warning_seen) << gateway_log();

    // Descriptors free again: the check reaches the phone, which was never taken for dead.
    const std::string back = "Device " + serial + " answers the VNC server check again";
    ASSERT_TRUE(gateway_process().wait_for_log(back, 60s)) << gateway_log();
    EXPECT_EQ(status(serial), "on") << consumer_log(serial);
    const std::string log = gateway_log();
    EXPECT_EQ(log.find("Vnc server failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Device daemon shut down for device " + serial), std::string::npos) << log;
    EXPECT_NE(consumer_log(serial).find(warned), std::string::npos);
}

TEST_F(DescriptorFaultTest, AStartThatFailedOutOfDescriptorsIsMadeAgainOnceTheyAreFree) {
    // UndefinedBehaviorSanitizer cannot check a program that has no descriptor left (its check of
    // an object's type probes memory through a pipe and, failing to make one, reports a valid
    // object as one of the wrong type): the plain build runs this.
    if (test::SANITIZERS.find("undefined") != std::string_view::npos)
        GTEST_SKIP() << "UndefinedBehaviorSanitizer needs free descriptors to check a program";
    // The app's installation is held on the phone long enough to take the descriptors under it.
    const std::string serial = add_phones(1, {{"delay_on", {{"install", 3}}}}).front();
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    give_own_ports(serial);
    post_action(serial, "start");
    ASSERT_TRUE(test::eventually([&] {
        const Json commands = simulator("GET", "/devices/" + serial + "/commands")["commands"];
        return std::any_of(commands.begin(), commands.end(), [](const Json& entry) {
            const std::string service = entry.value("service", "");
            return service.find("install") != std::string::npos &&
                   service.find("uninstall") == std::string::npos;
        });
    })) << gateway_log();

    test::DescriptorsExhausted exhausted(gateway_process().pid());
    ASSERT_TRUE(exhausted.active());
    const std::string waits = "while automation started on device " + serial + "; it stops and starts";
    const bool failed = gateway_process().wait_for_log(waits, 60s);
    exhausted.restore();
    ASSERT_TRUE(failed) << gateway_log();
    EXPECT_NE(gateway_log().find("Failed to start automation on device " + serial), std::string::npos);

    // Free again: the gateway stops and starts automation by itself, and the phone is on.
    simulator("POST", "/devices/" + serial + "/knobs", {{"delay_on", nullptr}});
    ASSERT_TRUE(test::eventually([&] { return status(serial) == "on"; }, 90s))
        << consumer_log(serial) << gateway_log();
    EXPECT_NE(consumer_log(serial).find("The gateway has file descriptors again"), std::string::npos);
}

}  // namespace
}  // namespace telvane
