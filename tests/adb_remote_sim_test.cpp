// Remote commands through the real adb against a simulated phone: every known action with its
// answer, the raw commands, and one server answering curl with what the phone said.
#include "remote_command/adb_remote.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adb/process_runner.hpp"
#include "automation/constants.hpp"
#include "http/http_client.hpp"
#include "remote_command/remote_command_server.hpp"
#include "support/recording_sink.hpp"
#include "support/sim_phone.hpp"
#include "support/simulator.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using spdlog::level::err;
using test::REAL_ADB;

using namespace std::chrono_literals;

const std::string VNC = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME;

// Simulated phones that the adb server takes for emulators (serials emulator-<n>), with an adb
// server of their own on a free port, which the process's adb commands reach while it lives
// (test::Simulator). The first phone is the one the tests serve.
class EmulatorPhone {
  public:
    explicit EmulatorPhone(int count = 1)
        : _adb_port(std::to_string(test::free_loopback_port())),
          _home("HOME", _dir.path().string()),
          _server_port("ANDROID_ADB_SERVER_PORT", _adb_port),
          _simulator(test::SimulatorOptions{
              .phones = count, .adb_server_port = _adb_port, .connect = false, .args = {"--emulator"}}) {}
    EmulatorPhone(const EmulatorPhone&) = delete;
    EmulatorPhone& operator=(const EmulatorPhone&) = delete;

    const std::string& serial() const {
        return _simulator.serials().empty() ? _none : _simulator.serials()[0];
    }
    const std::vector<std::string>& serials() const { return _simulator.serials(); }

    // A request below /devices/0/ of the simulator's control interface.
    json request(const std::string& method, const std::string& path, const std::string& body = "",
                 int device = 0) const {
        return _simulator.control(method, "/devices/" + std::to_string(device) + "/" + path, body);
    }
    json commands(long since = 0, int device = 0) const {
        return request("GET", "commands?since=" + std::to_string(since), "", device)["commands"];
    }

  private:
    test::TempDir _dir;
    std::string _adb_port;
    test::ScopedEnv _home;
    test::ScopedEnv _server_port;
    test::Simulator _simulator;
    std::string _none;
};

// The answer of list_apps on a fresh simulated phone, byte for byte.
const std::string FRESH_APP_LIST =
    R"([{"devicename": "SimPhone", "apps": [)"
    R"({"canUninstall": false, "appname": "android", "appid": "package:/system/framework/framework-res.apk=android"}, )"
    R"({"canUninstall": false, "appname": "com.android.systemui", "appid": "package:/system/priv-app/SystemUI/SystemUI.apk=com.android.systemui"}, )"
    R"({"canUninstall": false, "appname": "com.android.settings", "appid": "package:/system/priv-app/Settings/Settings.apk=com.android.settings"}, )"
    R"({"canUninstall": false, "appname": "com.android.launcher3", "appid": "package:/system/priv-app/Launcher3QuickStep/Launcher3QuickStep.apk=com.android.launcher3"}, )"
    R"({"canUninstall": false, "appname": "com.android.inputmethod.latin", "appid": "package:/system/app/LatinIME/LatinIME.apk=com.android.inputmethod.latin"}, )"
    R"({"canUninstall": false, "appname": "com.android.providers.settings", "appid": "package:/system/priv-app/SettingsProvider/SettingsProvider.apk=com.android.providers.settings"}, )"
    R"({"canUninstall": false, "appname": "com.android.shell", "appid": "package:/system/priv-app/Shell/Shell.apk=com.android.shell"}, )"
    R"({"canUninstall": false, "appname": "com.android.phone", "appid": "package:/system/priv-app/TeleService/TeleService.apk=com.android.phone"}, )"
    R"({"canUninstall": true, "appname": "com.android.chrome", "appid": "package:/product/app/Chrome/Chrome.apk=com.android.chrome"}, )"
    R"({"canUninstall": false, "appname": "com.android.camera2", "appid": "package:/system/app/Camera2/Camera2.apk=com.android.camera2"}, )"
    R"({"canUninstall": false, "appname": "com.android.deskclock", "appid": "package:/system/app/DeskClock/DeskClock.apk=com.android.deskclock"}, )"
    R"({"canUninstall": false, "appname": "com.android.documentsui", "appid": "package:/system/priv-app/DocumentsUI/DocumentsUI.apk=com.android.documentsui"}]}])";

class AdbRemoteSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so the phones are built only
        // where the tools for them exist.
        if (!test::SimPhone::available()) GTEST_SKIP() << "needs " << REAL_ADB << " and " << test::PYTHON;
        _phone = std::make_unique<EmulatorPhone>(2);
        ASSERT_EQ(_phone->serials().size(), 2u) << "the simulator did not come up";
        // A known command is this prefix followed by an action, a colon and its parameter, which
        // may be empty, as in "telvanecommand:emulator-<n>:list_apps:".
        _known = "telvanecommand:" + _phone->serial() + ":";
        _logger->set_level(spdlog::level::trace);
    }

    // One request as the server makes it: a fresh AdbRemote and AdbInterface.
    std::optional<std::string> remote(const std::string& command, const json& timeout = 10) {
        return run_request(json{{"command", command}, {"timeout", timeout}});
    }
    std::optional<std::string> run_request(const json& request) {
        remote_command::AdbRemote adb_remote({_phone->serial(), nullptr, 30}, _logger);
        adb::AdbInterface adb(std::nullopt, REAL_ADB, _logger);
        return adb_remote.handle_adb_remote(request, adb);
    }
    bool logged_error(const std::string& text) { return _sink->holds({err, text}); }
    long last_command() {
        const json commands = _phone->commands();
        return commands.empty() ? 0 : commands.back()["seq"].get<long>();
    }

    // Held by pointer because it can be built only after SetUp has checked for the tools.
    std::unique_ptr<EmulatorPhone> _phone;
    std::string _known;
    std::shared_ptr<test::RecordingSink> _sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("adb_remote_sim_test", _sink);
};

// The steps build on each other: the package must be installed before it can be launched, and
// launched before it can be killed. Each failing step repeats an action whose precondition the
// step before has just removed, or names something that was never there.
TEST_F(AdbRemoteSimTest, KnownActionsManageAppsOnThePhone) {
    const std::string serial = _phone->serial();
    EXPECT_EQ(remote(_known + "list_apps:"), FRESH_APP_LIST);

    // install_app copies the APK into the temporary folder and installs it from there.
    _phone->request("PUT", "file", json{{"path", "/sdcard/Download/app.apk"}, {"content", "an APK"}}.dump());
    EXPECT_EQ(remote(_known + "install_app:/sdcard/Download/app.apk"), "Success");
    EXPECT_EQ(_phone->request("GET", "file?path=/data/local/tmp/app.apk")["content"], "an APK");
    const std::string apps = remote(_known + "list_apps:").value_or("");
    // The new package has to be the last entry, hence the closing brackets and the $ anchor. The
    // folder below /data/app is left open by the pattern.
    EXPECT_TRUE(std::regex_search(
        apps, std::regex(R"(\{"canUninstall": true, "appname": ")" + VNC +
                         R"(", "appid": "package:/data/app/[^"]*base\.apk=)" + VNC + R"("\}\]\}\]$)")))
        << apps;

    EXPECT_EQ(remote(_known + "launch_app:" + VNC), "Success");
    EXPECT_EQ(remote(_known + "kill_app:" + VNC), "Success");
    // The first kill ended the process, so the same request now fails and is logged as not
    // running.
    EXPECT_EQ(remote(_known + "kill_app:" + VNC), std::nullopt);
    EXPECT_TRUE(logged_error("Http action kill app returning failure because package " + VNC +
                             " not running on device " + serial + "."));
    EXPECT_EQ(remote(_known + "launch_app:com.none"), std::nullopt);
    EXPECT_TRUE(logged_error("Http action launch app returning failure with activity com.none on device " +
                             serial + "."));
    EXPECT_EQ(remote(_known + "uninstall_app:" + VNC), "Success");
    EXPECT_EQ(remote(_known + "uninstall_app:" + VNC), std::nullopt);
    EXPECT_TRUE(logged_error("Http action uninstall_app returning failure because package " + VNC +
                             " does not exist on device " + serial + "."));
    EXPECT_EQ(remote(_known + "install_app:/sdcard/none.apk"), std::nullopt);
    EXPECT_TRUE(
        logged_error("Http action install returning failure because path /sdcard/none.apk does not exist on "
                     "device " +
                     serial + "."));
    // After the uninstall the list must be byte for byte what it was at the start, with nothing
    // left by the failed steps either.
    EXPECT_EQ(remote(_known + "list_apps:"), FRESH_APP_LIST);

    // Refused parameters and unknown actions reach no phone.
    const long before = last_command();
    EXPECT_EQ(remote(_known + "kill_app:" + VNC + ";reboot"), std::nullopt);
    EXPECT_EQ(remote(_known + "install_app:../sdcard/Download/app.apk"), std::nullopt);
    EXPECT_EQ(remote(_known + "dance:" + VNC), std::nullopt);
    // An empty optional alone would not tell a refusal from a failure on the phone. No new entry
    // in the phone's log shows that the refusal came first.
    EXPECT_EQ(_phone->commands(before).size(), 0u);
}

TEST_F(AdbRemoteSimTest, RawCommandsAnswerWhatAdbPrints) {
    const std::string serial = _phone->serial();
    const std::string other = _phone->serials()[1];
    EXPECT_EQ(remote("telvanecommand:127.0.0.1:5555:list_apps:"),
              std::nullopt);  // not this server's phone
    const std::string devices = remote("devices").value_or("");
    EXPECT_TRUE(devices.starts_with("List of devices attached\n")) << devices;
    EXPECT_NE(devices.find("\n" + serial + "\tdevice\n"), std::string::npos) << devices;
    EXPECT_NE(devices.find("\n" + other + "\tdevice\n"), std::string::npos) << devices;
    EXPECT_EQ(remote("-s " + serial + " shell getprop ro.product.model"), "SimPhone\n");
    EXPECT_EQ(remote("-s " + serial + " shell sleep 5", 1), "");  // outlived its time-out
    EXPECT_EQ(remote("-s " + serial + " pull /data/local/tmp /tmp/x"), std::nullopt);
}

// The server belongs to the first phone: without -s adb is told that phone (it would refuse to
// pick one of two), and nothing reaches the other one.
TEST_F(AdbRemoteSimTest, CommandsReachOnlyTheOwnPhone) {
    const std::string serial = _phone->serial();
    const std::string other = _phone->serials()[1];
    EXPECT_EQ(remote("get-serialno"), serial + "\n");
    EXPECT_EQ(remote("wait-for-device shell getprop ro.product.model"), "SimPhone\n");

    // The file really exists on the phone, so a pull that got through would create the host file.
    // Its absence below then proves the refusal and not a missing source.
    _phone->request("PUT", "file", json{{"path", "/sdcard/p.sh"}, {"content", "echo owned"}}.dump());
    const long before = last_command();
    // Each phone has its own log, and last_command() reads only that of the first, so the mark for
    // the second is taken here.
    const long other_before = [&] {
        const json commands = _phone->commands(0, 1);
        return commands.empty() ? 0 : commands.back()["seq"].get<long>();
    }();
    const test::TempDir host;
    const std::string host_file = (host.path() / "p.sh").string();
    for (const std::string& command : std::vector<std::string>{
             "-s " + other + " shell getprop ro.product.model",
             "-s NONE get-state",
             "-e get-state",
             "-s " + serial + " wait-for-device pull /sdcard/p.sh " + host_file,
             "wait-for-device push /etc/hostname /sdcard/x",
             "-H 127.0.0.1 -P 1 get-state",  // (never an adb server that adb could start)
             "telvanecommand:" + other + ":list_apps:",
         }) {
        SCOPED_TRACE(command);
        // These are refused for different reasons: some name another phone or leave the choice to
        // adb, one turns to another adb server, and the pull and push would move files between
        // phone and host. The pull is refused even though it names the right phone, and
        // wait-for-device in front does not hide either of them.
        EXPECT_EQ(remote(command), std::nullopt);
    }
    EXPECT_FALSE(std::filesystem::exists(host_file));
    // Both logs are checked, because a command led astray would show on the second phone and not
    // on the first.
    EXPECT_EQ(_phone->commands(before).size(), 0u);
    EXPECT_EQ(_phone->commands(other_before, 1).size(), 0u);
    EXPECT_TRUE(logged_error("Http action list_apps returning failure because device " + other +
                             " is not this server's device " + serial + "."));
}

TEST_F(AdbRemoteSimTest, TheServerAnswersCurlWithThePhonesAnswer) {
    asio::io_context loop;
    const auto command = [this](const json& request, const remote_command::CommandContext&) {
        return run_request(request);
    };
    remote_command::RemoteCommandServer server(
        {"localhost", 0}, remote_command::handler_factory(command, std::chrono::seconds(5), _logger),
        _logger);
    asio::co_spawn(loop, server.start(), asio::use_future);
    loop.run();
    loop.restart();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    adb::ProcessRunner shell(_logger);
    const auto curl = [&](const json& request) {
        return shell.sync_run_command({"curl", "-s", "-i", "--data-binary", request.dump(), url}, 20);
    };

    const std::string apps = curl(json{{"command", _known + "list_apps:"}, {"timeout", "10"}});
    const std::string failed = curl(json{{"command", _known + "kill_app:com.none"}, {"timeout", 10}});

    EXPECT_TRUE(apps.starts_with("HTTP/1.0 200 OK\r\nDate: ")) << apps;
    EXPECT_TRUE(apps.ends_with("\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(FRESH_APP_LIST.size()) + "\r\n\r\n" + FRESH_APP_LIST))
        << apps;
    EXPECT_TRUE(failed.starts_with("HTTP/1.0 400 Bad Request\r\n")) << failed;
    EXPECT_TRUE(failed.ends_with("\r\nContent-Length: 0\r\n\r\n")) << failed;
    asio::co_spawn(loop, server.stop(), asio::use_future);
    loop.run();
}

// A phone that adb reaches over the network (adb connect) has the serial <address>:<port>: its
// known commands are served like any other's, through the server as curl reaches it.
TEST(AdbRemoteNetworkSerialTest, KnownCommandsServeASerialWithAColon) {
    if (!test::SimPhone::available()) GTEST_SKIP() << "needs " << REAL_ADB << " and " << test::PYTHON;
    const test::SimPhone phone;
    ASSERT_NE(phone.serial().find(':'), std::string::npos) << "not a network serial: " << phone.serial();
    auto sink = std::make_shared<test::RecordingSink>();
    auto logger = std::make_shared<spdlog::logger>("adb_remote_network_serial_test", sink);
    const auto command = [&](const json& request, const remote_command::CommandContext& context) {
        remote_command::AdbRemote adb_remote({phone.serial(), nullptr, 30}, logger);
        adb::AdbInterface adb(std::nullopt, REAL_ADB, logger);
        return adb_remote.handle_adb_remote(request, adb, context);
    };
    asio::io_context loop;
    remote_command::RemoteCommandServer server(
        {"localhost", 0}, remote_command::handler_factory(command, std::chrono::seconds(5), logger), logger);
    asio::co_spawn(loop, server.start(), asio::use_future);
    loop.run();
    loop.restart();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    adb::ProcessRunner shell(logger);
    const auto curl = [&](const json& request) {
        return shell.sync_run_command({"curl", "-s", "-i", "--data-binary", request.dump(), url}, 20);
    };
    const std::string known = "telvanecommand:" + phone.serial() + ":";

    const std::string apps = curl(json{{"command", known + "list_apps:"}, {"timeout", 5}});
    phone.post("install", json{{"package", VNC}});
    phone.post("app/start");
    const std::string killed = curl(json{{"command", known + "kill_app:" + VNC}, {"timeout", 5}});

    EXPECT_TRUE(apps.starts_with("HTTP/1.0 200 OK\r\n")) << apps;
    EXPECT_TRUE(apps.ends_with("\r\n\r\n" + FRESH_APP_LIST)) << apps;
    EXPECT_TRUE(killed.starts_with("HTTP/1.0 200 OK\r\n")) << killed;
    EXPECT_TRUE(killed.ends_with("\r\n\r\nSuccess")) << killed;
    EXPECT_FALSE(sink->holds_prefix(err, "Failed to split known http command"));
    asio::co_spawn(loop, server.stop(), asio::use_future);
    loop.run();
}

}  // namespace
}  // namespace telvane
