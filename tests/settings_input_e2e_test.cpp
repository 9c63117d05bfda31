// What REST clients send as settings, through the real gateway with the real adb and a simulated
// phone: a flood of long nicknames leaves the gateway's memory, its log files and the device's
// consumer log bounded, and a settings map posted back as it was read keeps the VNC password.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/eventually.hpp"
#include "support/gateway_lab.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string CONFIG_FILE = "/data/local/tmp/telvane_config.properties";

class SettingsInputE2ETest : public test::GatewayLabTest {
  protected:
    long gateway_rss_kib() {
        std::ifstream status("/proc/" + std::to_string(gateway_program().pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        }
        return -1;
    }

    // The bytes of Telvane.log and all its backups.
    std::uintmax_t gateway_log_bytes() const {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::directory_iterator(logs()))
            if (entry.path().filename().string().starts_with("Telvane.log")) total += entry.file_size();
        return total;
    }

    std::string phone_file(const std::string& serial) const {
        const Json file = simulator("GET", "/devices/" + serial + "/file?path=" + CONFIG_FILE);
        return file["exists"] == true ? file["content"].get<std::string>() : std::string();
    }
};

// 1,500 nicknames of 64 KiB (refused: a text setting takes at most 256 characters) between 1,500
// of 256 characters (taken). Unbounded, the consumer log would hold some 96 MiB of them and
// Telvane.log would take two records of 64 KiB for each refusal, rolling over several times.
TEST_F(SettingsInputE2ETest, AFloodOfLongNicknamesLeavesMemoryAndLogsBounded) {
    const std::string serial = add_phones(1).front();
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    const long rss_before = gateway_rss_kib();
    const std::uintmax_t log_before = gateway_log_bytes();

    constexpr int ROUNDS = 1500;
    std::string accepted;
    int wrong_answers = 0;  // counted, not asserted: the bounds below are checked whatever they were
    for (int i = 0; i < ROUNDS; ++i) {
        const std::string tag = std::to_string(i) + ":";
        const std::string refused = tag + std::string(64 * 1024, 'r');
        const http::HttpResponse no =
            gateway("POST", "/devices/" + serial, Json{{"device_nickname", refused}}.dump());
        ASSERT_EQ(no.status, 200) << no.body.substr(0, 200);
        if (Json::parse(no.body)["device_nickname"] != "Failed to set device_nickname to value " + refused)
            ++wrong_answers;
        accepted = tag + std::string(256 - tag.size(), 'a');
        const http::HttpResponse yes =
            gateway("POST", "/devices/" + serial, Json{{"device_nickname", accepted}}.dump());
        ASSERT_EQ(yes.status, 200) << yes.body.substr(0, 200);
        if (Json::parse(yes.body)["device_nickname"] !=
            "Successfully set device_nickname to value " + accepted)
            ++wrong_answers;
    }
    EXPECT_EQ(wrong_answers, 0);
    EXPECT_EQ(visible(serial)["device_nickname"], accepted);

    const long rss_after = gateway_rss_kib();
    RecordProperty("rss_growth_kib", std::to_string(rss_after - rss_before));
    RecordProperty("log_growth_bytes", std::to_string(gateway_log_bytes() - log_before));
    // Kept: at most 1,000 consumer-log lines of some 8 KiB and the event ring's 4 MiB. As in the
    // event stream's test, the sanitizers' allocators keep freed memory resident, so there the
    // figure says nothing.
    const bool own_allocator = test::SANITIZERS.find("address") == std::string_view::npos &&
                               test::SANITIZERS.find("thread") == std::string_view::npos;
    if (own_allocator) {
        EXPECT_LT(rss_after - rss_before, 48 * 1024) << rss_before << " KiB -> " << rss_after << " KiB";
    }

    // The log files: the refusal names the length only, the result line is cut to 8 KiB.
    const std::string text = gateway_log();
    EXPECT_NE(text.find("Attempted to set device_nickname on device " + serial + " to a value of " +
                        std::to_string(std::to_string(ROUNDS - 1).size() + 1 + 64 * 1024) +
                        " characters. Must be at most 256 characters"),
              std::string::npos);
    EXPECT_LT(gateway_log_bytes() - log_before, 24u * 1024 * 1024);
    EXPECT_FALSE(fs::exists(logs() / "Telvane.log.1"));

    // The consumer log: its last 1,000 lines, each at most 8 KiB and a mark, behind one line that
    // says how many older ones were dropped.
    const std::string body = consumer_log(serial);
    EXPECT_LT(body.size(), 9u * 1024 * 1024);
    const Json log = Json::parse(body);
    ASSERT_EQ(log.size(), 1001u);
    EXPECT_TRUE(log.front().get<std::string>().starts_with("Older lines dropped: ")) << log.front();
    EXPECT_EQ(log.back(), "device_nickname: Successfully set device_nickname to value " + accepted);
    const std::string last_refusal = log[log.size() - 2];
    EXPECT_TRUE(last_refusal.starts_with("device_nickname: Failed to set device_nickname to value " +
                                         std::to_string(ROUNDS - 1) + ":rrr"));
    EXPECT_TRUE(last_refusal.ends_with(" more bytes)")) << last_refusal.substr(0, 100);
}

// A client that reads the editable map, changes one value and posts the whole map back (as the
// dashboard's settings form or a script does) sends the password's mask, `********`: the password
// on the phone stays what it was.
TEST_F(SettingsInputE2ETest, TheMaskedPasswordPostedBackKeepsThePassword) {
    const std::string serial = add_phones(1).front();
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    ASSERT_EQ(gateway("POST", "/devices/" + serial, Json{{"vnc_password", "s3cret"}}.dump()).status, 200);

    Json editable = Json::parse(gateway("GET", "/devices/" + serial + "/editable").body);
    ASSERT_EQ(editable["vnc_password"], "********");
    editable["vnc_port"] = 7200;
    const http::HttpResponse answer = gateway("POST", "/devices/" + serial, editable.dump());
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(Json::parse(answer.body)["vnc_password"], "Successfully set vnc_password to value ********");

    // The save of that update has reached the phone once its new port is in the file.
    EXPECT_TRUE(test::eventually([&] {
        return phone_file(serial).find("vnc_port = 7200\n") != std::string::npos;
    })) << phone_file(serial);
    const std::string file = phone_file(serial);
    EXPECT_NE(file.find("vnc_password = s3cret\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("vnc_password = ********"), std::string::npos) << file;
    EXPECT_EQ(visible(serial)["vnc_password"], "********");
}

}  // namespace
}  // namespace telvane
