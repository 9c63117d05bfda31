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
const std::string CONFIG_FILE = std::string(PHONE_STORAGE_PATH) + PHONE_CONFIG_NAME;
const std::string PACKAGE = ZENTRIE_VNC_SERVER_PACKAGE_NAME;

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

    pid_t pid() const { return _pid; }

    // SIGTERM, and SIGKILL when the program is still there after `grace`. The wait status of the
    // program's end; none when it had to be killed or had been reaped already.
    std::optional<int> end(std::chrono::milliseconds grace = 15s) {
        if (_ended) return std::nullopt;
        _ended = true;
        ::kill(_pid, SIGTERM);
        int status = 0;
        const bool gone = eventually([&] { return ::waitpid(_pid, &status, WNOHANG) == _pid; }, grace);
        if (gone) return status;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        return std::nullopt;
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
    std::vector<pid_t> found;
    for (const auto& process : fs::directory_iterator("/proc")) {
        const std::string name = process.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(process.path() / "environ", std::ios::binary);
        const std::string environment{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const pid_t pid = std::stoi(name);
        if (pid != except &&
            (std::string(1, '\0') + environment).find('\0' + entry + '\0') != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

// A gateway run from a root folder of its own (the real program, a link to the real adb, a stand-in
// for the VNC server app's APK, a home and a log folder), whose adb server listens on a free port
// of its own; and a device simulator registering its phones with that server again whenever the
// server has forgotten them (the gateway restarts the server as it starts). Everything is ended by
// pid, the adb server last.
class AutomationRestE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(REAL_ADB) || !fs::exists(PYTHON))
            GTEST_SKIP() << "needs " << REAL_ADB << " and " << PYTHON;
        std::error_code ec;
        fs::create_hard_link(TELVANE_BINARY, _root / "telvane", ec);
        if (ec) fs::copy_file(TELVANE_BINARY, _root / "telvane");
        fs::create_directories(_root / "Resources/adb/Linux/1.0.41");
        fs::create_symlink(REAL_ADB, _root / "Resources/adb/Linux/1.0.41/adb");
        const fs::path apk = _root / "Resources/ZentrieVncServer/app/build/outputs/apk/debug";
        fs::create_directories(apk);
        test::write_text_file(apk / ZENTRIE_VNC_SERVER_APK_NAME, "stand-in for the VNC server app");
        fs::create_directories(_root / "home");
        fs::create_directories(logs());

        const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
        _env = {"HOME=" + (_root / "home").string(),
                "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                "ANDROID_ADB_SERVER_PORT=" + _adb_port,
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

    Json simulator(const std::string& method, const std::string& path,
                   const Json& body = Json::object()) const {
        const HttpResponse answer =
            request(method, "http://127.0.0.1:" + std::to_string(_control_port) + path, body.dump());
        if (answer.status != 200) throw std::runtime_error(path + ": " + answer.body);
        return Json::parse(answer.body);
    }
    Json phone(const std::string& serial) const { return simulator("GET", "/devices/" + serial); }
    std::string phone_file(const std::string& serial) const {
        const Json file = simulator("GET", "/devices/" + serial + "/file?path=" + CONFIG_FILE);
        return file["exists"] == true ? file["content"].get<std::string>() : std::string();
    }

    // A phone plugged in and taken in by the gateway (its initialisation has ended); its serial.
    std::string add_phone() {
        const std::string serial =
            simulator("POST", "/devices", {{"count", 1}, {"plug", true}})["devices"][0]["serial"];
        EXPECT_TRUE(initialised(serial)) << gateway_log();
        return serial;
    }
    bool initialised(const std::string& serial) const {
        const std::string last = "Log directory for device " + serial + " is stored at " + logs().string();
        return eventually([&] {
            const HttpResponse answer = request("GET", gateway("/devices/" + serial + "/log"));
            if (answer.status != 200) return false;
            const Json log = json_of(answer);
            return std::find(log.begin(), log.end(), last) != log.end();
        });
    }

    Json visible(const std::string& serial) const {
        return json_of(request("GET", gateway("/devices/" + serial + "/visible")));
    }
    std::string status(const std::string& serial) const {
        const HttpResponse answer = request("GET", gateway("/devices/" + serial));
        return answer.status == 200 ? json_of(answer)["automation_status"].get<std::string>() : "";
    }
    // True once the status is `wanted`; a status that is neither it nor one on the way ends early.
    bool reaches(const std::string& serial, const std::string& wanted,
                 std::chrono::milliseconds timeout = 30s) {
        std::string last;
        const bool reached = eventually(
            [&] {
                last = status(serial);
                return last == wanted || last == "error";
            },
            timeout);
        return reached && last == wanted;
    }
    void post_action(const std::string& serial, const std::string& action, const std::string& answer) {
        const HttpResponse posted = request("POST", gateway("/devices/" + serial + "/" + action), "{}");
        EXPECT_EQ(posted.status, 200);
        EXPECT_EQ(json_of(posted), answer);
    }
    std::string consumer_log(const std::string& serial) const {
        return request("GET", gateway("/devices/" + serial + "/log")).body;
    }

    test::TempDir _root;
    int _port = test::free_loopback_port();
    std::string _adb_port = std::to_string(test::free_loopback_port());
    int _control_port = 0;
    std::vector<std::string> _env;
    std::optional<Child> _gateway;
    std::optional<Child> _simulator;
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
    const pid_t simulator_pid = _simulator->pid();
    const std::string adb_environment = "ANDROID_ADB_SERVER_PORT=" + _adb_port;
    ASSERT_TRUE(accepts_connections(std::stoi(_adb_port)));
    ASSERT_FALSE(processes_with_environment(adb_environment, simulator_pid).empty())
        << "the gateway's adb server is found by its environment";
    const std::optional<int> ended = _gateway->end(20s);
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
    EXPECT_FALSE(accepts_connections(std::stoi(_adb_port))) << "the adb server is still there";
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
    const HttpResponse updated = request("POST", gateway("/devices/" + serial), update.dump());
    EXPECT_EQ(json_of(updated)["auto_start"], "Successfully set auto_start to value True");
    ASSERT_TRUE(eventually([&] {
        return phone_file(serial).find("auto_start = True\n") != std::string::npos;
    })) << phone_file(serial);
    EXPECT_EQ(status(serial), "off") << "setting auto_start starts nothing by itself";

    simulator("POST", "/devices/" + serial + "/unplug");
    ASSERT_TRUE(eventually([&] { return request("GET", gateway("/devices/" + serial)).status == 404; }))
        << gateway_log();
    const auto plugged = std::chrono::steady_clock::now();
    simulator("POST", "/devices/" + serial + "/plug");
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    EXPECT_EQ(status(serial), "off") << "auto-start waits a while after the phone is taken in";

    ASSERT_TRUE(reaches(serial, "on")) << consumer_log(serial) << gateway_log();
    EXPECT_GE(std::chrono::steady_clock::now() - plugged, std::chrono::seconds(START_AUTO_DELAY));
    EXPECT_TRUE(phone(serial)["running"].contains(PACKAGE));
}

}  // namespace
}  // namespace telvane
