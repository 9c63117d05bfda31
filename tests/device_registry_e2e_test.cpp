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
#include "support/test_support.hpp"

extern char** environ;

namespace telvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string REAL_ADB = "/usr/lib/android-sdk/platform-tools/adb";
const std::string PYTHON = "/usr/bin/python3";
const std::string SIMULATOR = std::string(TELVANE_SOURCE_DIR) + "/tools/device-sim/device_sim.py";
const std::string CONFIG_FILE = "/data/local/tmp/telvane_config.properties";

// True once `condition` holds; false when `timeout` passes first.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A program started with the given environment and its output in a file; ended by its pid.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : env)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int error = posix_spawn(&_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("cannot start " + args.front());
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // SIGTERM, and SIGKILL when the program is still there after `grace`.
    void end(std::chrono::milliseconds grace = 15s) {
        if (_ended) return;
        _ended = true;
        ::kill(_pid, SIGTERM);
        const bool gone = eventually([this] { return ::waitpid(_pid, nullptr, WNOHANG) == _pid; }, grace);
        if (!gone) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }

  private:
    pid_t _pid = 0;
    bool _ended = false;
};

HttpResponse request(const std::string& method, const std::string& url, const std::string& body = {}) {
    HttpRequestSpec spec;
    spec.method = method;
    spec.url = url;
    spec.body = body;
    if (!body.empty()) spec.headers = {{"Content-Type", "application/json"}};
    spec.timeout = 10s;
    spec.follow_redirects = false;
    return http_request(spec);
}

Json json_of(const HttpResponse& answer) {
    return Json::parse(answer.body);
}

// A gateway run from a root folder of its own (the real program beside a link to the real adb, a
// home and a log folder), whose adb server listens on a free port of its own; and a device
// simulator registering its phones with that server. The simulator starts with no phone and
// registers a phone again whenever the server has forgotten it, so the gateway's restart of the
// adb server at its start loses nothing. Everything is ended by pid, the adb server last.
class DeviceRegistryE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(REAL_ADB) || !fs::exists(PYTHON))
            GTEST_SKIP() << "needs " << REAL_ADB << " and " << PYTHON;
        std::error_code ec;
        fs::create_hard_link(TELVANE_BINARY, _root / "telvane", ec);
        if (ec) fs::copy_file(TELVANE_BINARY, _root / "telvane");
        fs::create_directories(_root / "Resources/adb/Linux/1.0.41");
        fs::create_symlink(REAL_ADB, _root / "Resources/adb/Linux/1.0.41/adb");
        fs::create_directories(_root / "home");
        fs::create_directories(logs());

        const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
        _env = {"HOME=" + (_root / "home").string(),
                "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                "ANDROID_ADB_SERVER_PORT=" + _adb_port,
                test::NO_SYSTEM_BUS,
                "TELVANE_USAGE_URL=" + closed + "/usage",
                "TELVANE_VERSION_URL=" + closed + "/downloads/Lumvik/Telvane.txt",
                "TELVANE_CA_BUNDLE=" + (_root / "no-bundle.pem").string()};
        test::add_sanitizer_options(_env);
        _gateway.emplace(std::vector<std::string>{(_root / "telvane").string(), "--port",
                                                  std::to_string(_port), "--logdirectory", logs().string()},
                         _env, _root / "gateway-console.txt");
        ASSERT_TRUE(eventually([this] {
            try {
                return request("GET", gateway("/checkhealth")).status == 200;
            } catch (const std::exception&) {
                return false;
            }
        })) << test::read_text_file(_root / "gateway-console.txt");

        const fs::path ready = _root / "simulator.json";
        _simulator.emplace(
            std::vector<std::string>{PYTHON, SIMULATOR, "--devices", "0", "--connect", "--adb-server-port",
                                     _adb_port, "--reconnect", "0.3", "--ready-file", ready.string()},
            _env, _root / "simulator-console.txt");
        ASSERT_TRUE(eventually([&] { return test::read_text_file(ready).ends_with("\n"); }))
            << test::read_text_file(_root / "simulator-console.txt");
        _control_port = nlohmann::json::parse(test::read_text_file(ready))["control_port"];
    }

    void TearDown() override {
        if (_gateway) _gateway->end();
        if (_simulator) _simulator->end();
        std::vector<std::string> args{REAL_ADB, "-P", _adb_port, "kill-server"};
        Child(args, _env, _root / "kill-server.txt").end(10s);
    }

    fs::path logs() const { return _root / "logs"; }
    std::string gateway_log() const { return test::read_text_file(logs() / "Telvane.log"); }
    std::string gateway(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(_port) + path;
    }

    // One request to the simulator's control interface; its JSON answer.
    Json simulator(const std::string& method, const std::string& path,
                   const Json& body = Json::object()) const {
        const HttpResponse answer =
            request(method, "http://127.0.0.1:" + std::to_string(_control_port) + path, body.dump());
        if (answer.status != 200) throw std::runtime_error(path + ": " + answer.body);
        return Json::parse(answer.body);
    }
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
        return eventually([&] {
            const HttpResponse answer = request("GET", gateway("/devices/" + serial + "/log"));
            if (answer.status != 200) return false;
            const Json log = json_of(answer);
            return !log.empty() && log.back() == last;
        });
    }

    test::TempDir _root;
    int _port = test::free_loopback_port();
    std::string _adb_port = std::to_string(test::free_loopback_port());
    int _control_port = 0;
    std::vector<std::string> _env;
    std::optional<Child> _gateway;
    std::optional<Child> _simulator;
};

TEST_F(DeviceRegistryE2ETest, APhoneIsRegisteredChangedRemovedAndAddedAgain) {
    const std::string serial = add_phone(true);
    ASSERT_TRUE(initialised(serial)) << gateway_log();

    // The visible map: every key in order, the facts read from the phone.
    const Json map = listed(serial).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items())
        keys.push_back(key);
    EXPECT_EQ(keys, std::vector<std::string>(DeviceSettings::VISIBLE_KEYS.begin(),
                                             DeviceSettings::VISIBLE_KEYS.end()));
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
    const HttpResponse updated = request("POST", gateway("/devices/" + serial),
                                         R"({"vnc_port": 7100, "vnc_password": "pw", "bogus": 1})");
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(json_of(updated), (Json{{"vnc_port", "Successfully set vnc_port to value 7100"},
                                      {"vnc_password", "Successfully set vnc_password to value ********"},
                                      {"bogus", "Possible bad setting bogus with value 1."}}));
    EXPECT_TRUE(eventually([&] { return phone_file(serial).find("vnc_port = 7100\n") != std::string::npos; }))
        << phone_file(serial);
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
    EXPECT_TRUE(eventually([&] { return !listed(serial); })) << gateway_log();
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
                "sharing = never_share\n"}});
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
        const HttpResponse answer = request(c.method, gateway(c.path), c.method == "POST" ? "{}" : "");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(json_of(answer), c.body);
    }
    EXPECT_EQ(json_of(request("GET", gateway("/devices/" + serial + "/editable"))).size(), 15u);

    // A reboot reaches the phone through the real adb; the phone leaves and comes back.
    const HttpResponse reboot = request("POST", gateway("/devices/" + serial + "/reboot"), "{}");
    EXPECT_EQ(json_of(reboot), "Successfully attempted to reboot device " + serial);
    EXPECT_TRUE(eventually([&] {
        return gateway_log().find("(INFO) - Successfully rebooted device " + serial) != std::string::npos;
    })) << gateway_log();
}

}  // namespace
}  // namespace telvane
