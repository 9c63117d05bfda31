// AdbRemote over a scripted stand-in adb: how requests are read, how known commands are split and
// checked before any adb runs, what each action runs and answers, and which raw commands run.
// adb_remote_sim_test.cpp runs the same actions through the real adb against a simulated phone.
#include "remote_command/adb_remote.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "remote_command/strings.hpp"
#include "support/fake_adb_program.hpp"
#include "support/fake_adb_server.hpp"
#include "support/recording_sink.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using Words = std::vector<std::string>;
using nlohmann::json;
using spdlog::level::err;
using spdlog::level::info;

// Known commands speak to the adb server, here a scripted one for the device SER1 that records
// each command as the adb program's words and answers the n-th with outputs[n]; raw commands
// still run the adb program (test::FakeAdbProgram). calls() gives the server's commands, then the
// program's runs.
class FakeAdb {
  public:
    std::string path() const { return _program.path(); }
    void answer_each(const std::vector<std::string>& outputs) {
        _server.answer_each(outputs);
        _program.answer_each(outputs);
    }
    void hang() {
        _server.hang();
        _program.hang();
    }
    std::vector<Words> calls() const {
        std::vector<Words> calls = _server.calls();
        for (const Words& run : _program.runs())
            calls.push_back(run);
        return calls;
    }

  private:
    test::FakeAdbProgram _program;
    test::ScriptedAdbServer _server{"SER1"};
};

class AdbRemoteTest : public ::testing::Test {
  protected:
    // A new spdlog logger drops what is below info, so the level is lowered to let each record
    // reach the sink.
    void SetUp() override { _logger->set_level(spdlog::level::trace); }

    // No request leaves a child of ours behind, running or zombie.
    void TearDown() override {
        // With WNOHANG, waitpid returns 0 while a child still runs and a process id when it reaps
        // a zombie. Only -1 together with ECHILD means that there is no child at all; clearing
        // errno first keeps an older ECHILD from being taken for this call's.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    std::optional<std::string> run(const json& request) {
        remote_command::AdbRemote remote(_scope, _logger);
        adb::AdbInterface adb(std::nullopt, _fake.path(), _logger);
        return remote.handle_adb_remote(request, adb);
    }
    std::optional<std::string> run_command(const std::string& command, const json& timeout = 4) {
        return run(json{{"command", command}, {"timeout", timeout}});
    }
    bool logged(spdlog::level::level_enum level, const std::string& text) {
        return _sink->holds({level, text});
    }

    FakeAdb _fake;
    // The server's device SER1, with the host ports 5900 and 7000 held for it.
    remote_command::RemoteCommandScope _scope{"SER1", [](int port) { return port == 5900 || port == 7000; },
                                              30};
    std::shared_ptr<test::RecordingSink> _sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("adb_remote_test", _sink);
};

const std::string GENERATE_FAILED =
    std::string(remote_command::LOG_FAILED_GENERATE_ADB_REMOTE_ERROR)
        .substr(0, std::string(remote_command::LOG_FAILED_GENERATE_ADB_REMOTE_ERROR).find("{}"));

// Eight requests that cannot be read, each of which has to give no answer and log the same kind of
// error. An unusable timeout rejects the request instead of falling back to the default, unlike a
// readable one that is zero or negative.
TEST_F(AdbRemoteTest, UnusableRequestsFailBeforeAnyAdbRuns) {
    // nlohmann::json turns a braced list into an object when each element is a pair that starts
    // with a string, so the inner braces here are objects. The last case asks for an array
    // explicitly.
    const std::vector<std::pair<const char*, json>> requests = {
        {"no timeout", {{"command", "devices"}}},
        {"no command", {{"timeout", 4}}},
        {"a timeout that is no number", {{"command", "devices"}, {"timeout", "soon"}}},
        {"a timeout of text with more", {{"command", "devices"}, {"timeout", "2 s"}}},
        {"an infinite timeout", {{"command", "devices"}, {"timeout", "inf"}}},
        {"a boolean timeout", {{"command", "devices"}, {"timeout", true}}},
        {"a command that is no text", {{"command", 7}, {"timeout", 4}}},
        {"not an object", json::array({"devices", 4})},
    };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        _sink->forget();
        EXPECT_EQ(run(request), std::nullopt);
        EXPECT_TRUE(_sink->holds_prefix(err, GENERATE_FAILED));
    }
    // One check after the loop covers all the requests, because they share `_fake` and its
    // numbering.
    EXPECT_TRUE(_fake.calls().empty());
}

TEST_F(AdbRemoteTest, TheTimeoutIsCutToWholeSecondsAndDefaultsToFour) {
    // The fraction is cut before the value is tested: 0.9 becomes 0 and so gets the default 4,
    // just as 0 and -3 do, while 12.99 becomes 12. Text is read as a number too, with surrounding
    // spaces, a sign or an exponent allowed, so " +7 " gives 7 and "2e1" gives 20.
    const std::vector<std::pair<json, std::string>> timeouts = {
        {0, "4"}, {-3, "4"}, {0.9, "4"}, {"2.9", "2"}, {" +7 ", "7"}, {12.99, "12"}, {"2e1", "20"},
    };
    for (const auto& [timeout, seconds] : timeouts) {
        SCOPED_TRACE(timeout.dump());
        _sink->forget();
        // The answer is ignored on purpose. The fake prints nothing, so the app counts as not
        // running and the request fails, but the line with the timeout is logged all the same.
        run_command("telvanecommand:SER1:kill_app:com.example", timeout);
        EXPECT_TRUE(logged(info, "Executing http action kill_app for serial SER1 with timeout " + seconds));
    }
}

TEST_F(AdbRemoteTest, TheTimeoutBoundsEachAdbRun) {
    // Each run now sleeps 30 s, far beyond the timeouts asked for below, so both requests end
    // through their time limit. "1.5" is cut to 1 second.
    _fake.hang();
    EXPECT_EQ(run_command("devices", "1.5"), "");  // a raw command that outlives it answers nothing
    // The cut-off run leaves no output, and a known command reads an empty process list as an app
    // that is not running. It therefore fails with that message rather than with one about time.
    EXPECT_EQ(run_command("telvanecommand:SER1:kill_app:com.example", 1), std::nullopt);
    EXPECT_TRUE(logged(err,
                       "Http action kill app returning failure because package com.example not running on "
                       "device SER1."));
}

// The device's shell_timeout is the longest time a request may ask for.
TEST_F(AdbRemoteTest, TheTimeoutIsCappedAtTheDevicesLimit) {
    // Each row holds the device's limit, the timeout asked for and the seconds expected. The cap
    // comes after the cut and the default: 9.5 within 10 gives 9, 100000 within 10 gives 10, and 0
    // within 2 first becomes the default 4 and then 2.
    const std::vector<std::tuple<double, json, std::string>> cases = {
        {10, 100000, "10"}, {10, "1e9", "10"}, {10, 9.5, "9"}, {10, 0, "4"}, {2, 0, "2"}, {2, -1, "2"},
    };
    for (const auto& [limit, timeout, seconds] : cases) {
        SCOPED_TRACE(timeout.dump() + " within " + std::to_string(limit));
        // Must be set before run_command, which builds the AdbRemote from `_scope`.
        _scope.time_limit = limit;
        _sink->forget();
        run_command("telvanecommand:SER1:kill_app:com.example", timeout);
        EXPECT_TRUE(logged(info, "Executing http action kill_app for serial SER1 with timeout " + seconds));
    }
    // A raw command that would run for 30 s is ended at the limit.
    _fake.hang();
    _scope.time_limit = 1;
    // The bound of 20 s lies below the fake's 30 s sleep, so staying under it shows that the run
    // was ended early. It lies far above the 1 s limit so that a slow machine does not fail the
    // test.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_command("track-devices", 100000), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(AdbRemoteTest, MalformedKnownCommandsRunNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"telvanecommand:SER1:kill_app",
         "Failed to split known http command. Returning failure with original command: "
         "telvanecommand:SER1:kill_app."},
        {"telvanecommand:SER1",
         "Failed to split known http command. Returning failure with original command: "
         "telvanecommand:SER1."},
        {"telvanecommand:127.0.0.1:5555:kill_app:com.example",
         "Http action kill_app returning failure because device 127.0.0.1:5555 is not this server's "
         "device SER1."},
        // A parameter never holds a colon: what follows the last one is the parameters.
        {"telvanecommand:SER1:kill_app:com.example:x",
         "Http action com.example returning failure because device SER1:kill_app is not this server's "
         "device SER1."},
        {"telvanecommand:SER1:dance:com.example",
         "Unknown action dance received in known http request. Returning failure with original command: "
         "telvanecommand:SER1:dance:com.example"},
        {"telvanecommand:SER1:kill_app:",
         "Http action kill_app returning failure because package was not provided."},
        {"telvanecommand:SER1:kill_app:a,b",
         "Http action kill_app returning failure because package was not provided."},
        {"telvanecommand:SER1:kill_app:,",
         "Http action kill_app returning failure because package was not provided."},
        {"telvanecommand:SER1:kill_app:com example",
         "Http action kill_app returning failure because package was not provided."},
        {"telvanecommand:SER1:uninstall_app:com;reboot",
         "Http action uninstall_app returning failure because package was not provided."},
        {"telvanecommand:SER1:launch_app:$(reboot)",
         "Http action launch_app returning failure because package was not provided."},
        {"telvanecommand:SER1:install_app:/sdcard/a.apk,/sdcard/b.apk",
         "Http action install_app returning failure because path was not provided."},
        // An install path must be absolute and end in a file name.
        {"telvanecommand:SER1:install_app:sdcard/app.apk",
         "Http action install_app returning failure because path was not provided."},
        {"telvanecommand:SER1:install_app:-rf",
         "Http action install_app returning failure because path was not provided."},
        {"telvanecommand:SER1:install_app:/sdcard/Download/",
         "Http action install_app returning failure because path was not provided."},
        {"telvanecommand:SER1:install_app:/data/local/tmp/..",
         "Http action install_app returning failure because path was not provided."},
        {"telvanecommand:SER1:install_app:/sdcard/.",
         "Http action install_app returning failure because path was not provided."},
    };
    for (const auto& [command, message] : cases) {
        SCOPED_TRACE(command);
        _sink->forget();
        EXPECT_EQ(run_command(command), std::nullopt);
        EXPECT_TRUE(logged(err, message));
    }
    EXPECT_TRUE(_fake.calls().empty());
}

// The serial may hold colons; the action and the parameters hold none, so the fields are read
// from both ends.
TEST(KnownCommandSplit, ReadsTheCommandFromBothEnds) {
    using remote_command::KnownCommand;
    const std::vector<std::pair<std::string, std::optional<KnownCommand>>> cases = {
        {"telvanecommand:SER1:kill_app:com.example", KnownCommand{"SER1", "kill_app", "com.example"}},
        {"telvanecommand:127.0.0.1:43857:list_apps:", KnownCommand{"127.0.0.1:43857", "list_apps", ""}},
        {"telvanecommand:[::1]:5555:kill_app:a.b", KnownCommand{"[::1]:5555", "kill_app", "a.b"}},
        {"telvanecommand:emulator-5554:install_app:/sdcard/a.apk,/sdcard/b.apk",
         KnownCommand{"emulator-5554", "install_app", "/sdcard/a.apk,/sdcard/b.apk"}},
        {"telvanecommandX::list_apps:", KnownCommand{"", "list_apps", ""}},
        {"telvanecommand:::", KnownCommand{"", "", ""}},
        {"telvanecommand:SER1:kill_app", std::nullopt},
        {"telvanecommand:SER1", std::nullopt},
        {"telvanecommand", std::nullopt},
        {"telvanecommand::", std::nullopt},
    };
    for (const auto& [command, expected] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(remote_command::split_known_command(command), expected);
    }
}

// One scripted conversation: `outputs` is what the device says at each step, and `calls` is how
// far the action is expected to get before it stops. A failing case lists the call that failed as
// its last.
struct ActionCase {
    const char* name;
    std::string command;
    std::vector<std::string> outputs;  // of the adb calls, in order
    std::optional<std::string> result;
    std::vector<Words> calls;
    std::string message;  // the error logged, or "" for none
};

// A process list row that contains the package name, which is what lets a kill go on from `ps` to
// `force-stop`.
const std::string PS_LINE = "u0_a1 4242 1 0 S com.example\n";

// Adds the words that address the device's shell. Pipes and semicolons passed in here are ordinary
// arguments of adb: no shell on the host acts on them, and the device's shell is the one that
// interprets the joined line.
Words on_device(const Words& words) {
    Words all = {"-s", "SER1", "shell"};
    all.insert(all.end(), words.begin(), words.end());
    return all;
}

TEST_F(AdbRemoteTest, EachActionRunsItsStepsInOrderAndStopsAtTheFirstFailure) {
    const Words ls = on_device({"ls", "/sdcard/Download/app.apk"});
    const Words cp = on_device({"cp", "/sdcard/Download/app.apk", "/data/local/tmp/app.apk"});
    const Words pm_install = on_device({"pm", "install", "-r", "/data/local/tmp/app.apk"});
    const Words listed = on_device({"pm", "list", "packages", "com.example"});
    const Words pm_uninstall = on_device({"pm", "uninstall", "--user", "0", "com.example"});
    const Words ps =
        on_device({"ps", "-A", "|", "grep", "com.example", ";", "ps", "|", "grep", "com.example"});
    const Words force_stop = on_device({"am", "force-stop", "com.example"});
    const Words resolve =
        on_device({"cmd", "package", "resolve-activity", "--brief", "com.example", "|", "tail", "-n", "1"});
    const Words am_start = on_device({"am", "start", "-n", "com.example/.Main"});
    const std::string install = "telvanecommandX:SER1:install_app:/sdcard/Download/app.apk";

    const std::vector<ActionCase> cases = {
        {"install",
         install,
         {"/sdcard/Download/app.apk\n", "", "Success\n"},
         "Success",
         {ls, cp, pm_install},
         ""},
        {"install of a missing file",
         install,
         {"ls: /sdcard/Download/app.apk: No such file or directory\n"},
         std::nullopt,
         {ls},
         "Http action install returning failure because path /sdcard/Download/app.apk does not exist on "
         "device "
         "SER1."},
        {"install whose copy fails",
         install,
         {"/sdcard/Download/app.apk\n", "cp: /data/local/tmp/app.apk: No space left on device\n"},
         std::nullopt,
         {ls, cp},
         "Http action copy from path /sdcard/Download/app.apk to path /data/local/tmp/app.apk failed on "
         "device SER1"},
        {"install that the device refuses",
         install,
         {"/sdcard/Download/app.apk\n", "", "Failure [INSTALL_FAILED_INVALID_APK]\n"},
         std::nullopt,
         {ls, cp, pm_install},
         "Http action install returning failure because install failed from path /data/local/tmp/app.apk on "
         "device "
         "SER1."},
        {"uninstall",
         "telvanecommand:SER1:uninstall_app:com.example",
         {"package:com.example\n", "Success\n"},
         "Success",
         {listed, pm_uninstall},
         ""},
        {"uninstall of a missing package",
         "telvanecommand:SER1:uninstall_app:com.example",
         {""},
         std::nullopt,
         {listed},
         "Http action uninstall_app returning failure because package com.example does not exist on device "
         "SER1."},
        {"uninstall that fails",
         "telvanecommand:SER1:uninstall_app:com.example",
         {"package:com.example\n", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"},
         std::nullopt,
         {listed, pm_uninstall},
         "Http action uninstall returning failure because uninstall failed for path com.example on device "
         "SER1."},
        {"kill", "telvanecommand:SER1:kill_app:com.example", {PS_LINE, ""}, "Success", {ps, force_stop}, ""},
        {"kill of an app that does not run",
         "telvanecommand:SER1:kill_app:com.example",
         {""},
         std::nullopt,
         {ps},
         "Http action kill app returning failure because package com.example not running on device SER1."},
        {"kill that fails",
         "telvanecommand:SER1:kill_app:com.example",
         {PS_LINE, "Error: permission denied\n"},
         std::nullopt,
         {ps, force_stop},
         "Http action kill app returning failure apk failed to be stopped for package com.example on device "
         "SER1."},
        {"launch",
         "telvanecommand:SER1:launch_app:com.example",
         {"com.example/.Main\n", "Starting: Intent { cmp=com.example/.Main }\n"},
         "Success",
         {resolve, am_start},
         ""},
        {"launch without a launchable activity",
         "telvanecommand:SER1:launch_app:com.example",
         {"No activity found\n"},
         std::nullopt,
         {resolve},
         "Http action launch app returning failure with activity com.example on device SER1."},
        {"launch that fails",
         "telvanecommand:SER1:launch_app:com.example",
         {"com.example/.Main\n", "Error: Activity class {com.example/.Main} does not exist.\n"},
         std::nullopt,
         {resolve, am_start},
         "Http action launch app returning failure with activity com.example/.Main on device SER1."},
        {"list without packages",
         "telvanecommand:SER1:list_apps:",
         {"Pixel\n", ""},
         std::nullopt,
         {on_device({"getprop", "ro.product.model"}), on_device({"pm", "list", "packages", "-f"})},
         "Failed to fetch app list from device SER1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdb fake;
        fake.answer_each(c.outputs);
        _sink->forget();
        remote_command::AdbRemote remote(_scope, _logger);
        adb::AdbInterface adb(std::nullopt, fake.path(), _logger);

        EXPECT_EQ(remote.handle_adb_remote(json{{"command", c.command}, {"timeout", 4}}, adb), c.result);

        EXPECT_EQ(fake.calls(), c.calls);
        if (!c.message.empty()) {
            EXPECT_TRUE(logged(err, c.message));
        }
    }
}

TEST_F(AdbRemoteTest, ListAppsAnswersItsJsonTextExactly) {
    // The first output answers the model query and the second the package list, so the order
    // matters. The package rows mix line endings, a row without an equals sign, paths and names
    // with extra equals signs, and characters outside ASCII.
    _fake.answer_each({
        "Pixel \"\xc3\x9cn\xc3\xaf\"\r\n",  // Pixel "Ünï"
        "package:/system/app/Foo/Foo.apk=com.foo\r\n"
        "package:/data/app/com.bar-1/base.apk=com.bar\n"
        "no equals sign here\n"
        "package:/data/app/x=y/base.apk=com.baz\n"
        "package:/data/app/a/base.apk=one/base.apk=two\n"
        "package:/product/app/B/B.apk=com.b=extra\n"
        "package:/data/app/\xf0\x9f\x98\x80/base.apk=com.\xe2\x9c\x93\n",
    });

    // list_apps takes no parameter, so text that other actions would reject is accepted here.
    const auto result = run_command("telvanecommand:SER1:list_apps:ignored,params;here");

    EXPECT_EQ(
        result,
        R"([{"devicename": "Pixel \"\u00dcn\u00ef\"", "apps": [)"
        R"({"canUninstall": false, "appname": "com.foo", "appid": "package:/system/app/Foo/Foo.apk=com.foo"}, )"
        R"({"canUninstall": true, "appname": "com.bar", "appid": "package:/data/app/com.bar-1/base.apk=com.bar"}, )"
        R"({"canUninstall": true, "appname": "com.baz", "appid": "package:/data/app/x=y/base.apk=com.baz"}, )"
        R"({"canUninstall": true, "appname": "one/", "appid": "package:/data/app/a/base.apk=one/base.apk=two"}, )"
        R"({"canUninstall": true, "appname": "com.b", "appid": "package:/product/app/B/B.apk=com.b=extra"}, )"
        R"({"canUninstall": true, "appname": "com.\u2713", "appid": "package:/data/app/\ud83d\ude00/base.apk=com.\u2713"}]}])");
}

TEST_F(AdbRemoteTest, RawCommandsRunAdbWithTheirWordsOnTheOwnDeviceOrAreRefused) {
    // Covers the first three runs; the later ones have no canned output and answer with empty
    // text.
    _fake.answer_each({"List of devices attached\nSER1\tdevice\n\n", "", "Ünï\n"});

    EXPECT_EQ(run_command("devices"), "List of devices attached\nSER1\tdevice\n\n");
    // Words are split at runs of spaces and tabs. A `-s SER1` already present is not added a
    // second time, and $(reboot) reaches adb as plain text because no host shell is involved.
    EXPECT_EQ(run_command(" -s  SER1\tshell echo $(reboot) ; ls "), "");  // adb's output, even when empty
    EXPECT_EQ(run_command("shell getprop x", 0), "Ünï\n");
    // A command that only mentions the keyword somewhere else is a raw command.
    EXPECT_EQ(run_command("shell echo telvanecommand:SER1:kill_app:x"), "");
    // The host side, port 7000, is one of the two that the fixture's scope accepts.
    // `wait-for-device` may stand before the actual command.
    EXPECT_EQ(run_command("wait-for-device reverse tcp:5556 tcp:7000"), "");

    // The check looks past `wait-for-device` to the command behind it, and it rejects options that
    // choose another device or another adb server. Port 32000 is refused because the scope's port
    // function returns false for it.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"push /etc/passwd /sdcard/", "adb command 'push' is not allowed"},
        {"-s SER1 wait-for-device push /etc/passwd /sdcard/x", "adb command 'push' is not allowed"},
        {"-s SER1 wait-for-device pull /sdcard/p.sh /tmp/p.sh", "adb command 'pull' is not allowed"},
        {"-P 5037 kill-server", "adb option '-P' is not allowed"},
        {"-H 127.0.0.1 devices", "adb option '-H' is not allowed"},
        {"-s SER2 shell ls", "the serial 'SER2' is not this server's device SER1"},
        {"-d shell ls", "adb option '-d' is not allowed"},
        {"-s SER1 reverse tcp:5556 tcp:32000",
         "the host side 'tcp:32000' of a reverse is not a tcp: port of this device"},
    };
    for (const auto& [command, reason] : refused) {
        SCOPED_TRACE(command);
        _sink->forget();
        EXPECT_EQ(run_command(command), std::nullopt);
        EXPECT_TRUE(logged(err, "Refused raw adb command " + command + ": " + reason));
    }

    // Holds the five accepted commands and nothing else, so the refused ones did not reach adb.
    // `-s SER1` leads each entry, whether or not the request named it.
    const std::vector<Words> calls = {
        {"-s", "SER1", "devices"},
        {"-s", "SER1", "shell", "echo", "$(reboot)", ";", "ls"},
        {"-s", "SER1", "shell", "getprop", "x"},
        {"-s", "SER1", "shell", "echo", "telvanecommand:SER1:kill_app:x"},
        {"-s", "SER1", "wait-for-device", "reverse", "tcp:5556", "tcp:7000"},
    };
    EXPECT_EQ(_fake.calls(), calls);
}

TEST_F(AdbRemoteTest, KnownCommandsActOnlyOnTheOwnDevice) {
    // The serial has to match in full and in case: SER10 merely begins with the own serial, and an
    // empty one does not stand for the default device.
    for (const std::string serial : {"SER2", "", "SER10", "ser1"}) {
        SCOPED_TRACE(serial);
        _sink->forget();
        EXPECT_EQ(run_command("telvanecommand:" + serial + ":kill_app:com.example"), std::nullopt);
        EXPECT_TRUE(logged(err, "Http action kill_app returning failure because device " + serial +
                                    " is not this server's device SER1."));
    }
    EXPECT_TRUE(_fake.calls().empty());
}

TEST_F(AdbRemoteTest, WithoutAScopeNothingRuns) {
    _scope = remote_command::RemoteCommandScope{};
    EXPECT_EQ(run_command("devices"), std::nullopt);
    EXPECT_TRUE(logged(err, "Refused raw adb command devices: this server has no device"));
    EXPECT_EQ(run_command("telvanecommand::list_apps:"), std::nullopt);
    EXPECT_TRUE(_fake.calls().empty());
}

}  // namespace
}  // namespace telvane
