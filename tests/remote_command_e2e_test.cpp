// A phone's remote command port on the real gateway program, with a simulated phone under
// automation: the Host names the gateway was given with --allowed_hosts reach the port as they
// reach the REST API, and a client that floods the port with refused commands of a mebibyte each
// leaves Telvane.log small (no backup rotated in) while the commands that run are logged.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/gateway_lab.hpp"
#include "support/tcp_peer.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;

class RemoteCommandE2ETest : public test::GatewayLabTest {
  protected:
    std::vector<std::string> gateway_args() const override {
        return {"--allowed_hosts", "lab-proxy.example"};
    }

    // A phone under automation; its remote command port.
    int phone_on() {
        const std::string serial = add_phones(1).front();
        EXPECT_TRUE(initialised(serial)) << gateway_log();
        give_own_ports(serial);
        post_action(serial, "start");
        EXPECT_TRUE(reaches(serial, "on")) << consumer_log(serial) << gateway_log();
        _serial = serial;
        return visible(serial)["remote_adb_port"].get<int>();
    }

    // Sends one request on a fresh connection and reads the answer to its end.
    static std::string exchange(int port, const std::string& request) {
        const test::Fd socket = test::connect_tcp("127.0.0.1", port);
        if (!socket) return "";
        test::send_all(socket.get(), request);
        return test::receive(socket.get(), std::string::npos, 30s);
    }

    static std::string post(const std::string& host_header, const std::string& body) {
        return "POST / HTTP/1.1\r\n" + host_header + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    std::uintmax_t log_size() const {
        std::error_code error;
        const auto size = std::filesystem::file_size(logs() / "Telvane.log", error);
        return error ? 0 : size;
    }

    std::string _serial;
};

TEST_F(RemoteCommandE2ETest, TakesTheAllowedHostsAndKeepsItsLogSmallUnderAFloodOfRefusals) {
    const int port = phone_on();
    const std::string echo = R"({"command": "shell echo reached", "timeout": 10})";
    struct HostCase {
        const char* name;
        std::string header;
        std::string status_line;
    };
    for (const HostCase& c : std::vector<HostCase>{
             {"an allowed host", "Host: lab-proxy.example:" + std::to_string(port) + "\r\n",
              "HTTP/1.0 200 OK\r\n"},
             {"this host", "Host: localhost\r\n", "HTTP/1.0 200 OK\r\n"},
             {"a rebound name", "Host: rebind.evil.example\r\n", "HTTP/1.0 421 Misdirected Request\r\n"},
         }) {
        SCOPED_TRACE(c.name);
        const std::string answer = exchange(port, post(c.header, echo));
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        EXPECT_EQ(answer.ends_with("\r\n\r\nreached\n"), c.status_line == "HTTP/1.0 200 OK\r\n") << answer;
    }
    EXPECT_NE(
        gateway_log().find("Remote command server of " + _serial + " runs for 127.0.0.1: shell echo reached"),
        std::string::npos);

    const std::uintmax_t before = log_size();
    const auto began = std::chrono::steady_clock::now();
    const std::string refused =
        post("", R"({"command": "push )" + std::string(1048576 - 64, 'A') + R"( /sdcard/x", "timeout": 5})");
    constexpr int FLOOD = 400;
    for (int i = 0; i < FLOOD; ++i)
        ASSERT_TRUE(exchange(port, refused).starts_with("HTTP/1.0 400 ")) << i;
    // A command that runs ends the burst: its count is logged.
    EXPECT_TRUE(exchange(port, post("", echo)).starts_with("HTTP/1.0 200 OK\r\n"));
    EXPECT_TRUE(gateway_process().wait_for_log("more refusals from 127.0.0.1"));

    // One refusal in full per burst of 10 s (a slow machine sees more bursts; the rebound name's
    // refusal above began the first), each line short, the others counted; the rest of the log is
    // the gateway's own.
    const auto bursts = static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / 10s) + 1;
    std::size_t logged = 0;
    std::size_t counted = 0;
    std::istringstream log(gateway_log());
    for (std::string line; std::getline(log, line);) {
        if (line.find("Refused raw adb command push") != std::string::npos ||
            line.find("refuses a request from") != std::string::npos) {
            ++logged;
            EXPECT_LT(line.size(), 1024u);
        }
        const std::size_t more = line.find(" more refusals from 127.0.0.1 ");
        if (more != std::string::npos) counted += std::stoul(line.substr(line.rfind(' ', more - 1) + 1));
    }
    EXPECT_LE(logged, bursts);
    EXPECT_EQ(logged + counted, FLOOD + 1u);
    EXPECT_LT(log_size() - before, 1024u * 1024) << "the flood grew Telvane.log by " << log_size() - before;
    EXPECT_FALSE(std::filesystem::exists(logs() / "Telvane.log.1"));
}

}  // namespace
}  // namespace telvane
