// The device registry end to end: the real gateway program with the real adb, on an adb server of
// its own, and simulated phones that are plugged in, changed, unplugged and plugged in again.
#include "device/device_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/device_settings.hpp"
#include "http/http_client.hpp"
#include "support/eventually.hpp"
#include "support/gateway_lab.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string CONFIG_FILE = "/data/local/tmp/telvane_config.properties";

http::HttpResponse request(const std::string& method, const std::string& url, const std::string& body = {}) {
    return test::http(method, url, body);
}

Json json_of(const http::HttpResponse& answer) {
    return Json::parse(answer.body);
}

// The gateway in a root folder of its own, on an adb server of its own, with the simulator's phones
// (test::GatewayLabTest).
class DeviceRegistryE2ETest : public test::GatewayLabTest {
  protected:
    std::string gateway(const std::string& path) const { return gateway_url(path); }

    // A new phone, plugged in or not; its serial.
    std::string add_phone(bool plug) {
        return simulator("POST", "/devices", {{"count", 1}, {"plug", plug}})["devices"][0]["serial"];
    }
    std::string phone_file(const std::string& serial) const {
        const Json file = simulator("GET", "/devices/" + serial + "/file?path=" + CONFIG_FILE);
        return file["exists"] == true ? file["content"].get<std::string>() : std::string();
    }

    std::optional<Json> listed(const std::string& serial) const {
        for (const Json& map : json_of(request("GET", gateway("/devices/"))))
            if (map["serial"] == serial) return map;
        return std::nullopt;
    }
    // True once the device is registered and its initialisation has ended.
    bool initialised(const std::string& serial) const {
        const std::string last = "Log directory for device " + serial + " is stored at " + logs().string();
        return test::eventually([&] {
            const http::HttpResponse answer = request("GET", gateway("/devices/" + serial + "/log"));
            if (answer.status != 200) return false;
            const Json log = json_of(answer);
            return !log.empty() && log.back() == last;
        });
    }
};

TEST_F(DeviceRegistryE2ETest, APhoneIsRegisteredChangedRemovedAndAddedAgain) {
    const std::string serial = add_phone(true);
    ASSERT_TRUE(initialised(serial)) << gateway_log();

    // The visible map: every key in order, the facts read from the phone.
    const Json map = listed(serial).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items())
        keys.push_back(key);
    EXPECT_EQ(keys, std::vector<std::string>(device::DeviceSettings::VISIBLE_KEYS.begin(),
                                             device::DeviceSettings::VISIBLE_KEYS.end()));
    EXPECT_EQ(map["android_version"], "10");
    EXPECT_EQ(map["sdk"], "29");
    EXPECT_EQ(map["model"], "SimPhone");
    EXPECT_EQ(map["manufacturer"], "SimVendor");
    EXPECT_EQ(map["architecture"], "arm64-v8a");
    EXPECT_EQ(map["device_nickname"], "SimVendor-SimPhone");
    EXPECT_EQ(map["automation_status"], "off");
    EXPECT_TRUE(gateway_log().find("Attempting to take device " + serial + " action ADD") !=
                std::string::npos);
    EXPECT_NE(phone_file(serial).find("serial = " + serial), std::string::npos)
        << "written at initialisation";

    // A settings update answers a text per key and rewrites the file on the phone.
    const http::HttpResponse updated = request("POST", gateway("/devices/" + serial),
                                               R"({"vnc_port": 7100, "vnc_password": "pw", "bogus": 1})");
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(json_of(updated), (Json{{"vnc_port", "Successfully set vnc_port to value 7100"},
                                      {"vnc_password", "Successfully set vnc_password to value ********"},
                                      {"bogus", "Possible bad setting bogus with value 1."}}));
    EXPECT_TRUE(test::eventually([&] {
        return phone_file(serial).find("vnc_port = 7100\n") != std::string::npos;
    })) << phone_file(serial);
    EXPECT_NE(phone_file(serial).find("vnc_password = pw\n"), std::string::npos);
    const Json shown = json_of(request("GET", gateway("/devices/" + serial)));
    EXPECT_EQ(shown["vnc_port"], 7100);
    EXPECT_EQ(shown["vnc_password"], "********");

    // Unplugged: gone at the next poll or two.
    const fs::path device_log = logs() / ("Telvane-Device-" + serial.substr(0, serial.find(':')) + "_" +
                                          serial.substr(serial.find(':') + 1) + ".log");
    ASSERT_TRUE(fs::exists(device_log));
    {
        std::FILE* file = std::fopen(device_log.c_str(), "a");
        std::fputs("written during the first plug\n", file);
        std::fclose(file);
    }
    simulator("POST", "/devices/" + serial + "/unplug");
    EXPECT_TRUE(test::eventually([&] { return !listed(serial); })) << gateway_log();
    EXPECT_EQ(request("GET", gateway("/devices/" + serial)).status, 404);

    // Plugged in again: a new device, its settings read again from the phone, the same log file.
    simulator("POST", "/devices/" + serial + "/plug");
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    EXPECT_EQ(listed(serial).value()["vnc_port"], 7100);
    EXPECT_EQ(json_of(request("GET", gateway("/devices/" + serial + "/log"))),
              Json::array({"Log directory for device " + serial + " is stored at " + logs().string()}))
        << "a fresh consumer log, without the first device's messages";
    EXPECT_EQ(test::read_text_file(device_log), "written during the first plug\n");
    int device_logs = 0;
    for (const auto& entry : fs::directory_iterator(logs()))
        device_logs += entry.path().filename().string().starts_with("Telvane-Device-");
    EXPECT_EQ(device_logs, 1);
    EXPECT_EQ(gateway_log().find("Error occurred"), std::string::npos) << gateway_log();
}

TEST_F(DeviceRegistryE2ETest, ASettingsFileOnThePhoneIsLoadedAndActionsAnswerAsTheyShould) {
    const std::string serial = add_phone(false);
    simulator("PUT", "/devices/" + serial + "/file",
              {{"path", CONFIG_FILE},
               {"content",
                "[DeviceSettings]\nvnc_port = 7200\ndevice_nickname = Lab phone\nnickname_default = False\n"
                "sharing = never_share\n"
                // The start below must not take the default port that any test beside this one may use.
                "remote_adb_port = " +
                    std::to_string(test::free_loopback_port()) + "\n"}});
    simulator("POST", "/devices/" + serial + "/plug");
    ASSERT_TRUE(initialised(serial)) << gateway_log();

    const Json map = json_of(request("GET", gateway("/devices/" + serial)));
    EXPECT_EQ(map["vnc_port"], 7200);
    EXPECT_EQ(map["device_nickname"], "Lab phone");
    EXPECT_EQ(map["nickname_default"], false);
    EXPECT_EQ(map["sharing"], "never_share");
    const std::string file = phone_file(serial);
    EXPECT_NE(file.find("[Metadata]\nserial = " + serial + "\n"), std::string::npos) << file;
    EXPECT_NE(file.find("vnc_port = 7200\n"), std::string::npos) << file;

    struct Case {
        std::string method;
        std::string path;
        int status;
        Json body;
    };
    const std::vector<Case> cases = {
        {"POST", "/devices/" + serial + "/Dance", 200, "Action Dance not found."},
        {"GET", "/devices/" + serial + "/Dance", 400, "Action Dance not found."},
        {"POST", "/devices/" + serial + "/START", 200, "Attempted to start Vnc server for device " + serial},
        {"POST", "/devices/nosuch/start", 404, "Device nosuch not found."},
        {"GET", "/devices/nosuch/log", 404, "Device nosuch not found."},
        {"GET", "/devices/nosuch", 404, Json::object()},
        {"POST", "/devices/nosuch", 404, Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const http::HttpResponse answer = request(c.method, gateway(c.path), c.method == "POST" ? "{}" : "");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(json_of(answer), c.body);
    }
    EXPECT_EQ(json_of(request("GET", gateway("/devices/" + serial + "/editable"))).size(), 15u);

    // A reboot reaches the phone through the real adb; the phone leaves and comes back.
    const http::HttpResponse reboot = request("POST", gateway("/devices/" + serial + "/reboot"), "{}");
    EXPECT_EQ(json_of(reboot), "Successfully attempted to reboot device " + serial);
    EXPECT_TRUE(test::eventually([&] {
        return gateway_log().find("(INFO) - Successfully rebooted device " + serial) != std::string::npos;
    })) << gateway_log();
}

}  // namespace
}  // namespace telvane
