#include "adb/adb_interface.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adb/strings.hpp"
#include "automation/constants.hpp"
#include "support/test_support.hpp"
#include "util/text_form.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using test::run_on_private_loop;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

constexpr double SHORT_LIMIT = 0.3;
const std::string KEYBOARD = automation::ZENTRIE_VNC_SERVER_KEYBOARD_NAME;

// A stand-in adb: a shell script that records the words of every call (call.<n>, NUL-separated),
// prints the canned output for that call (out.<n>, else out), then sleeps if told to (as `sleep`
// itself, so that a kill at a time limit ends it).
constexpr const char* FAKE_ADB_SCRIPT = R"sh(#!/bin/sh
d="$(dirname "$0")"
n=0
while [ -e "$d/call.$n" ]; do n=$((n+1)); done
printf '%s\0' "$@" > "$d/call.$n"
if [ -e "$d/out.$n" ]; then cat "$d/out.$n"; elif [ -e "$d/out" ]; then cat "$d/out"; fi
if [ -e "$d/sleep" ]; then exec sleep "$(cat "$d/sleep")"; fi
)sh";

class FakeAdb {
  public:
    FakeAdb() {
        test::write_text_file(path(), FAKE_ADB_SCRIPT);
        ::chmod(path().c_str(), 0755);
    }

    std::string path() const { return (_dir / "adb").string(); }

    void answer(const std::string& output) { test::write_text_file(_dir / "out", output); }
    void answer_each(const std::vector<std::string>& outputs) {
        for (std::size_t i = 0; i < outputs.size(); ++i)
            test::write_text_file(_dir / ("out." + std::to_string(i)), outputs[i]);
    }
    // After printing, the fake sleeps far longer than any time limit of a test.
    void hang() { test::write_text_file(_dir / "sleep", "30"); }

    // The words of every call so far, the adb path left out.
    std::vector<Words> calls() const {
        std::vector<Words> calls;
        for (int n = 0; std::filesystem::exists(_dir / ("call." + std::to_string(n))); ++n) {
            const std::string text = test::read_text_file(_dir / ("call." + std::to_string(n)));
            Words words;
            std::size_t start = 0;
            for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
                words.push_back(text.substr(start, end - start));
                start = end + 1;
            }
            calls.push_back(words);
        }
        return calls;
    }

    void reset() {
        for (const auto& entry : std::filesystem::directory_iterator(_dir.path())) {
            if (entry.path().filename() != "adb") std::filesystem::remove(entry.path());
        }
    }

  private:
    test::TempDir _dir;
};

class AdbInterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override { _logger->set_level(spdlog::level::trace); }

    // No run leaves a child of ours behind, running or zombie.
    void TearDown() override {
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    struct Record {
        spdlog::level::level_enum level;
        std::string text;
    };
    std::vector<Record> records() {
        std::vector<Record> result;
        for (const auto& record : _sink->last_raw())
            result.push_back({record.level, std::string(record.payload.begin(), record.payload.end())});
        return result;
    }

    FakeAdb _fake;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("adb_test", _sink);
    adb::AdbInterface _adb{"abc", _fake.path(), _logger};
};

// Every operation's answer is compared in its text form, so one table holds them all.
template <typename T>
std::string shown(const T& answer) {
    return util::text_form(answer);
}
std::string shown(const std::optional<std::vector<std::string>>& answer) {
    return answer ? util::text_form(*answer) : "None";
}
using Call = std::function<asio::awaitable<std::string>(adb::AdbInterface&)>;
#define OP(call) \
    [](adb::AdbInterface& adb) -> asio::awaitable<std::string> { co_return shown(co_await adb.call); }

struct OperationCase {
    const char* name;
    Call call;
    std::string output;
    Words words;  // after `-s abc`
    std::string answer;
};

TEST_F(AdbInterfaceTest, OperationsRunTheirWordsAndReadTheirOutput) {
    const std::string window_pattern = "'mCurrentFocus|mFocusedApp|mSurface'";
    const std::vector<OperationCase> cases = {
        // Device state and input
        {"get_prop drops line breaks",
         OP(get_prop("ro.product.model", 10)),
         "Pixel 7\r\n",
         {"shell", "getprop", "ro.product.model"},
         "Pixel 7"},
        {"check_for_wifi",
         OP(check_for_wifi(10)),
         "ident=[{type=WIFI, networkId=\"home\"}]\n",
         {"shell", "dumpsys", "netstats", "|", "grep", "wlan"},
         "True"},
        {"check_for_wifi without wlan",
         OP(check_for_wifi(10)),
         "",
         {"shell", "dumpsys", "netstats", "|", "grep", "wlan"},
         "False"},
        {"check_screen_on ignores blanks",
         OP(check_screen_on(10)),
         "  mScreenOn = true\r\n",
         {"shell", "dumpsys", "deviceidle", "|", "grep", "-i", "mScreenOn"},
         "True"},
        {"check_screen_on off",
         OP(check_screen_on(10)),
         "  mScreenOn=false\n",
         {"shell", "dumpsys", "deviceidle", "|", "grep", "-i", "mScreenOn"},
         "False"},
        {"check_screen_unlocked",
         OP(check_screen_unlocked(10)),
         "    mDreamingLockscreen=false mDreaming=false\n",
         {"shell", "dumpsys", "window", "|", "grep", "-i", "mDreamingLockscreen"},
         "True"},
        {"check_screen_unlocked locked",
         OP(check_screen_unlocked(10)),
         "    mDreamingLockscreen=true\n",
         {"shell", "dumpsys", "window", "|", "grep", "-i", "mDreamingLockscreen"},
         "False"},
        {"check_for_window",
         OP(check_for_window("InputMethod", 10)),
         "  mCurrentFocus=Window{1 u0 InputMethod}\n",
         {"shell", "dumpsys", "window", "windows", "|", "grep", "-E", window_pattern},
         "True"},
        {"check_for_window is case-sensitive",
         OP(check_for_window("InputMethod", 10)),
         "inputmethod\n",
         {"shell", "dumpsys", "window", "windows", "|", "grep", "-E", window_pattern},
         "False"},
        {"send_key_event",
         OP(send_key_event("224", 10)),
         "\r\n",
         {"shell", "input", "keyevent", "224"},
         "True"},
        {"send_key_event refused",
         OP(send_key_event("224", 10)),
         "Error: Unknown keycode\n",
         {"shell", "input", "keyevent", "224"},
         "False"},
        {"reboot_device whatever the output",
         OP(reboot_device()),
         "error: closed\n",
         {"shell", "reboot"},
         "True"},
        {"shutdown_device", OP(shutdown_device()), "", {"shell", "reboot", "-p"}, "True"},
        // Packages and apps
        {"package_exists",
         OP(package_exists("com.example", 10)),
         "package:com.example\r\n",
         {"shell", "pm", "list", "packages", "com.example"},
         "True"},
        {"package_exists with only a longer name",
         OP(package_exists("com.example", 10)),
         "package:com.example.longer\n",
         {"shell", "pm", "list", "packages", "com.example"},
         "False"},
        {"list_packages",
         OP(list_packages(10)),
         "package:/data/app/com.a-1/base.apk=com.a\r\n\r\npackage:/system/app/B/B.apk=com.b\r\n",
         {"shell", "pm", "list", "packages", "-f"},
         "['package:/data/app/com.a-1/base.apk=com.a', 'package:/system/app/B/B.apk=com.b']"},
        {"list_packages empty", OP(list_packages(10)), "", {"shell", "pm", "list", "packages", "-f"}, "[]"},
        {"install",
         OP(install("/opt/apks", "app-debug.apk", 10)),
         "Performing Streamed Install\nSuccess\n",
         {"install", "-r", "/opt/apks/app-debug.apk"},
         "True"},
        {"install needs the streamed line",
         OP(install("/opt/apks", "app-debug.apk", 10)),
         "Success\n",
         {"install", "-r", "/opt/apks/app-debug.apk"},
         "False"},
        {"install failure",
         OP(install("/opt/apks/", "app-debug.apk", 10)),
         "Performing Streamed Install\nadb: failed to install: Failure "
         "[INSTALL_FAILED_INSUFFICIENT_STORAGE]\n",
         {"install", "-r", "/opt/apks/app-debug.apk"},
         "False"},
        {"install_on_device",
         OP(install_on_device("/data/local/tmp/app.apk", 10)),
         "Success\n",
         {"shell", "pm", "install", "-r", "/data/local/tmp/app.apk"},
         "True"},
        {"install_on_device failure",
         OP(install_on_device("/data/local/tmp/app.apk", 10)),
         "Failure [INSTALL_FAILED_INVALID_APK]\n",
         {"shell", "pm", "install", "-r", "/data/local/tmp/app.apk"},
         "False"},
        {"uninstall",
         OP(uninstall("com.example", 10)),
         "Success\n",
         {"shell", "pm", "uninstall", "--user", "0", "com.example"},
         "True"},
        {"uninstall failure",
         OP(uninstall("com.example", 10)),
         "Failure [DELETE_FAILED_INTERNAL_ERROR]\n",
         {"shell", "pm", "uninstall", "--user", "0", "com.example"},
         "False"},
        {"grant_props",
         OP(grant_props("com.example", "android.permission.WRITE_SETTINGS", 10)),
         "",
         {"shell", "pm", "grant", "com.example", "android.permission.WRITE_SETTINGS"},
         "True"},
        {"grant_props refused",
         OP(grant_props("com.example", "android.permission.WRITE_SETTINGS", 10)),
         "Exception occurred while executing 'grant':\n",
         {"shell", "pm", "grant", "com.example", "android.permission.WRITE_SETTINGS"},
         "False"},
        {"set_app_ops puts the package first",
         OP(set_app_ops("PROJECT_MEDIA", "com.example", "allow", 10)),
         "",
         {"shell", "cmd", "appops", "set", "com.example", "PROJECT_MEDIA", "allow"},
         "True"},
        {"set_accessibility_setting",
         OP(set_accessibility_setting(KEYBOARD, 10)),
         "",
         {"shell", "settings", "put", "secure", "enabled_accessibility_services", KEYBOARD},
         "True"},
        {"start_apk quotes the activity",
         OP(start_apk("com.x/com.x.MainActivity", "android.intent.action.Main",
                      "android.intent.category.LAUNCHER", 10)),
         "Starting: Intent { act=android.intent.action.Main cmp=com.x/.MainActivity }\n",
         {"shell", "am", "start", "-n", "\"com.x/com.x.MainActivity\"", "-a", "android.intent.action.Main",
          "-c", "android.intent.category.LAUNCHER"},
         "True"},
        {"start_apk not started",
         OP(start_apk("com.x/.Main", "a", "c", 10)),
         "Error: Activity not started\n",
         {"shell", "am", "start", "-n", "\"com.x/.Main\"", "-a", "a", "-c", "c"},
         "False"},
        {"start_apk_activity",
         OP(start_apk_activity("com.x/.Main", 10)),
         "Starting: Intent { cmp=com.x/.Main }\n",
         {"shell", "am", "start", "-n", "com.x/.Main"},
         "True"},
        {"resolve_package_activity",
         OP(resolve_package_activity("com.x", 10)),
         "com.x/.MainActivity\r\n",
         {"shell", "cmd", "package", "resolve-activity", "--brief", "com.x", "|", "tail", "-n", "1"},
         "com.x/.MainActivity"},
        {"resolve_package_activity none",
         OP(resolve_package_activity("com.x", 10)),
         "No activity found\n",
         {"shell", "cmd", "package", "resolve-activity", "--brief", "com.x", "|", "tail", "-n", "1"},
         "None"},
        {"check_apk_running",
         OP(check_apk_running("com.x", 10)),
         "u0_a80  1234  567 com.x\n",
         {"shell", "ps", "-A", "|", "grep", "com.x", ";", "ps", "|", "grep", "com.x"},
         "True"},
        {"check_apk_running not running",
         OP(check_apk_running("com.x", 10)),
         "",
         {"shell", "ps", "-A", "|", "grep", "com.x", ";", "ps", "|", "grep", "com.x"},
         "False"},
        {"disable_running_apk",
         OP(disable_running_apk("com.x", 10)),
         "",
         {"shell", "am", "force-stop", "com.x"},
         "True"},
        // Input methods
        {"enable_ime already enabled",
         OP(enable_ime(KEYBOARD, 10)),
         "Input method " + KEYBOARD + ": already enabled\n",
         {"shell", "ime", "enable", KEYBOARD},
         "True"},
        {"enable_ime now enabled",
         OP(enable_ime(KEYBOARD, 10)),
         "Input method " + KEYBOARD + ": now enabled\n",
         {"shell", "ime", "enable", KEYBOARD},
         "True"},
        {"enable_ime naming another service",
         OP(enable_ime(KEYBOARD, 10)),
         "Input method com.other/.Ime: already enabled\n",
         {"shell", "ime", "enable", KEYBOARD},
         "False"},
        {"enable_ime unknown",
         OP(enable_ime(KEYBOARD, 10)),
         "Unknown input method " + KEYBOARD + " cannot be enabled\n",
         {"shell", "ime", "enable", KEYBOARD},
         "False"},
        {"set_ime",
         OP(set_ime(KEYBOARD, 10)),
         "Input method " + KEYBOARD + " selected for user #0\n",
         {"shell", "ime", "set", KEYBOARD},
         "True"},
        {"set_ime refused",
         OP(set_ime(KEYBOARD, 10)),
         "Unknown input method " + KEYBOARD + " cannot be selected for user #0\n",
         {"shell", "ime", "set", KEYBOARD},
         "False"},
        // Files
        {"file_exists",
         OP(file_exists("/data/local/tmp/x", 10)),
         "/data/local/tmp/x\n",
         {"shell", "ls", "/data/local/tmp/x"},
         "True"},
        {"file_exists missing",
         OP(file_exists("/data/local/tmp/x", 10)),
         "ls: /data/local/tmp/x: No such file or directory\n",
         {"shell", "ls", "/data/local/tmp/x"},
         "False"},
        {"read_file",
         OP(read_file("/data/local/tmp", "telvane_config.properties", 10)),
         "[DeviceSettings]\r\n",
         {"shell", "cat", "/data/local/tmp/telvane_config.properties"},
         "[DeviceSettings]\r\n"},
        {"push",
         OP(push("/tmp/host", "copy.properties", "/data/local/tmp/", "telvane_config.properties", 10)),
         "/tmp/host/copy.properties: 1 file pushed, 0 skipped. 0.1 MB/s (212 bytes in 0.002s)\n",
         {"push", "/tmp/host/copy.properties", "/data/local/tmp/telvane_config.properties"},
         "True"},
        {"push permission denied",
         OP(push("/tmp/host", "c", "/system", "c", 10)),
         "adb: error: failed to copy '/tmp/host/c' to '/system/c': remote Permission denied\n",
         {"push", "/tmp/host/c", "/system/c"},
         "False"},
        {"push missing host file",
         OP(push("/tmp/host", "c", "/sdcard", "c", 10)),
         "adb: error: cannot stat '/tmp/host/c': No such file or directory\n",
         {"push", "/tmp/host/c", "/sdcard/c"},
         "False"},
        {"copy_file",
         OP(copy_file("/sdcard/Download/app.apk", "/data/local/tmp/app.apk", 10)),
         "",
         {"shell", "cp", "/sdcard/Download/app.apk", "/data/local/tmp/app.apk"},
         "True"},
        {"copy_file failure",
         OP(copy_file("/sdcard/a", "/data/local/tmp/a", 10)),
         "cp: /sdcard/a: No such file or directory\n",
         {"shell", "cp", "/sdcard/a", "/data/local/tmp/a"},
         "False"},
        {"move_file",
         OP(move_file("/data/local/tmp/a.part", "/data/local/tmp/a", 10)),
         "moved\r\n",
         {"shell", "mv", "/data/local/tmp/a.part", "/data/local/tmp/a", "&&", "echo", "moved"},
         "True"},
        {"move_file failure",
         OP(move_file("/data/local/tmp/a.part", "/data/local/tmp/a", 10)),
         "mv: bad '/data/local/tmp/a.part': No such file or directory\n",
         {"shell", "mv", "/data/local/tmp/a.part", "/data/local/tmp/a", "&&", "echo", "moved"},
         "False"},
        // adb prints nothing when the device leaves in the middle of a shell command.
        {"move_file without an answer",
         OP(move_file("/data/local/tmp/a.part", "/data/local/tmp/a", 10)),
         "",
         {"shell", "mv", "/data/local/tmp/a.part", "/data/local/tmp/a", "&&", "echo", "moved"},
         "False"},
        // Port forwarding
        {"forward", OP(forward(7000, 7000, 10)), "7000\n", {"-a", "forward", "tcp:7000", "tcp:7000"}, "True"},
        {"forward error",
         OP(forward(7000, 7000, 10)),
         "adb: error: cannot bind listener: Address already in use\n",
         {"-a", "forward", "tcp:7000", "tcp:7000"},
         "False"},
        {"forward answers the device port",
         OP(forward(7001, 7000, 10)),
         "7001\n",
         {"-a", "forward", "tcp:7001", "tcp:7000"},
         "False"},
        {"unforward", OP(unforward(7000, 10)), "", {"forward", "--remove", "tcp:7000"}, "True"},
        {"unforward error",
         OP(unforward(7000, 10)),
         "adb: error: listener 'tcp:7000' not found\n",
         {"forward", "--remove", "tcp:7000"},
         "False"},
        {"reverse",
         OP(reverse(7001, 7001, 10)),
         "7001\r\n",
         {"-a", "reverse", "tcp:7001", "tcp:7001"},
         "True"},
        {"unreverse", OP(unreverse(7001, 10)), "", {"reverse", "--remove", "tcp:7001"}, "True"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _fake.reset();
        _fake.answer(c.output);
        EXPECT_EQ(run_on_private_loop(c.call(_adb)), c.answer);
        Words expected = {"-s", "abc"};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(_fake.calls(), std::vector<Words>{expected});
    }
}

// Outside values that reach a device shell line arrive as one word that the device's shell reads
// back unchanged; commands that do not go through a shell take them as they are.
TEST_F(AdbInterfaceTest, OutsideValuesCannotChangeTheDeviceCommand) {
    const std::vector<OperationCase> cases = {
        {"package with a command",
         OP(uninstall("x; reboot", 10)),
         "",
         {"shell", "pm", "uninstall", "--user", "0", "'x; reboot'"},
         "False"},
        {"path with blanks",
         OP(file_exists("/sdcard/My Files/a.apk", 10)),
         "",
         {"shell", "ls", "'/sdcard/My Files/a.apk'"},
         "True"},
        {"package with a pipe",
         OP(check_apk_running("a|reboot", 10)),
         "",
         {"shell", "ps", "-A", "|", "grep", "'a|reboot'", ";", "ps", "|", "grep", "'a|reboot'"},
         "False"},
        {"quote in a path",
         OP(read_file("/sdcard", "it's", 10)),
         "",
         {"shell", "cat", "'/sdcard/it'\"'\"'s'"},
         ""},
        {"substitution in a property",
         OP(get_prop("$(reboot)", 10)),
         "",
         {"shell", "getprop", "'$(reboot)'"},
         ""},
        {"inner-class activity",
         OP(start_apk("com.x/.Outer$Inner", "a", "c", 10)),
         "",
         {"shell", "am", "start", "-n", "'com.x/.Outer$Inner'", "-a", "a", "-c", "c"},
         "False"},
        {"push takes a device path unquoted",
         OP(push("/tmp", "a b", "/sdcard/x y", "a b", 10)),
         "",
         {"push", "/tmp/a b", "/sdcard/x y/a b"},
         "True"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _fake.reset();
        _fake.answer(c.output);
        EXPECT_EQ(run_on_private_loop(c.call(_adb)), c.answer);
        Words expected = {"-s", "abc"};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(_fake.calls(), std::vector<Words>{expected});
    }
}

TEST_F(AdbInterfaceTest, BootCheck) {
    const Words animation = {"-s", "abc", "shell", "getprop", "init.svc.bootanim"};
    const Words completed = {"-s", "abc", "shell", "getprop", "sys.boot_completed"};
    struct BootCase {
        const char* name;
        std::vector<std::string> outputs;
        bool answer;
        std::vector<Words> calls;
    };
    const std::vector<BootCase> cases = {
        {"animation stopped", {"Stopped\n"}, true, {animation}},
        {"animation running, boot completed", {"running\n", "1\n"}, true, {animation, completed}},
        {"still booting", {"running\n", "\n"}, false, {animation, completed}},
        {"adb error", {"error: device offline\n", "error: device offline\n"}, false, {animation, completed}},
        // A device that left: adb prints nothing for a command cut off, then names the serial.
        {"device gone", {"", "error: device '127.0.0.1:5555' not found\n"}, false, {animation, completed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _fake.reset();
        _fake.answer_each(c.outputs);
        EXPECT_EQ(run_on_private_loop(_adb.check_device_booted(10)), c.answer);
        EXPECT_EQ(_fake.calls(), c.calls);
    }
}

TEST_F(AdbInterfaceTest, GetDevicesRunsWithoutSerial) {
    adb::AdbInterface listener(std::nullopt, _fake.path(), _logger);
    _fake.answer(
        "* daemon not running; starting now at tcp:5037\r\n* daemon started successfully\r\n"
        "List of devices attached\r\nA1\tdevice\r\nB2\tunauthorized\r\n\r\n");
    EXPECT_EQ(run_on_private_loop(listener.get_devices()), (Words{"A1"}));
    EXPECT_EQ(_fake.calls(), std::vector<Words>{{"devices"}});

    // An instance with a serial still lists every device, through its serial prefix.
    _fake.reset();
    _fake.answer("List of devices attached\nA1\tdevice");
    EXPECT_EQ(run_on_private_loop(_adb.get_devices()), (Words{"A1"}));
    EXPECT_EQ(_fake.calls(), (std::vector<Words>{{"-s", "abc", "devices"}}));
}

// Without a serial nothing runs and each operation answers its fallback.
TEST_F(AdbInterfaceTest, SerialGuard) {
    adb::AdbInterface no_serial(std::nullopt, _fake.path(), _logger);
    adb::AdbInterface empty_serial("", _fake.path(), _logger);
    const std::vector<std::pair<Call, std::string>> fallbacks = {
        {OP(get_prop("ro.product.model")), ""},
        {OP(check_device_booted()), "False"},
        {OP(check_for_wifi()), "False"},
        {OP(check_screen_on()), "False"},
        {OP(check_screen_unlocked()), "False"},
        {OP(check_for_window("x")), "False"},
        {OP(send_key_event("3")), "False"},
        {OP(reboot_device()), "False"},
        {OP(shutdown_device()), "False"},
        {OP(package_exists("com.x")), "False"},
        {OP(list_packages()), "None"},
        {OP(install("/tmp", "a.apk")), "False"},
        {OP(install_on_device("/data/local/tmp/a.apk")), "False"},
        {OP(uninstall("com.x")), "False"},
        {OP(grant_props("com.x", "p")), "False"},
        {OP(set_app_ops("o", "com.x", "allow")), "False"},
        {OP(set_accessibility_setting("com.x")), "False"},
        {OP(start_apk("a", "m", "i")), "False"},
        {OP(start_apk_activity("a")), "False"},
        {OP(resolve_package_activity("com.x")), "None"},
        {OP(check_apk_running("com.x")), "False"},
        {OP(disable_running_apk("com.x")), "False"},
        {OP(enable_ime("s")), "False"},
        {OP(set_ime("s")), "False"},
        {OP(file_exists("/x")), "False"},
        {OP(read_file("/data/local/tmp", "x")), ""},
        {OP(push("/tmp", "a", "/sdcard", "a")), "False"},
        {OP(copy_file("/a", "/b")), "False"},
        {OP(forward(7000, 7000)), "False"},
        {OP(unforward(7000)), "False"},
        {OP(reverse(7000, 7000)), "False"},
        {OP(unreverse(7000)), "False"},
    };
    _fake.answer("Success\n");  // would turn most answers true if anything ran
    for (std::size_t i = 0; i < fallbacks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run_on_private_loop(fallbacks[i].first(no_serial)), fallbacks[i].second);
    }
    EXPECT_EQ(run_on_private_loop(no_serial.stream_logcat()), nullptr);
    EXPECT_TRUE(_fake.calls().empty());

    // An empty serial stops only the package queries; the others run with no -s option.
    EXPECT_EQ(run_on_private_loop(empty_serial.package_exists("com.x")), false);
    EXPECT_EQ(run_on_private_loop(empty_serial.list_packages()), std::nullopt);
    EXPECT_TRUE(_fake.calls().empty());
    _fake.answer("");
    EXPECT_TRUE(run_on_private_loop(empty_serial.grant_props("com.x", "p")));
    EXPECT_EQ(_fake.calls(), (std::vector<Words>{{"shell", "pm", "grant", "com.x", "p"}}));

    // set_serial gives the instance its device.
    _fake.reset();
    _fake.answer("Pixel\n");
    no_serial.set_serial("SER1");
    EXPECT_EQ(run_on_private_loop(no_serial.get_prop("ro.product.model")), "Pixel");
    EXPECT_EQ(_fake.calls(), (std::vector<Words>{{"-s", "SER1", "shell", "getprop", "ro.product.model"}}));
}

// A run that passes its time limit reads as the empty output: "output empty" tests and
// file_exists answer true, every other test its failure value.
TEST_F(AdbInterfaceTest, TimedOutRunReadsAsEmptyOutput) {
    _fake.hang();
    const std::vector<std::pair<Call, std::string>> cases = {
        {OP(grant_props("com.x", "p", SHORT_LIMIT)), "True"},
        {OP(file_exists("/data/local/tmp/x", SHORT_LIMIT)), "True"},
        {OP(install("/tmp", "a.apk", SHORT_LIMIT)), "False"},
        {OP(forward(7000, 7000, SHORT_LIMIT)), "False"},
        {OP(get_prop("ro.product.model", SHORT_LIMIT)), ""},
        {OP(list_packages(SHORT_LIMIT)), "[]"},
        {OP(check_device_booted(SHORT_LIMIT)), "False"},
    };
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run_on_private_loop(cases[i].first(_adb)), cases[i].second);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Every run was started and cut off, the boot check's twice. Counted in the log rather than
    // in the fake's records: on a busy machine the fake may be cut off before it writes one.
    const std::string timed_out(std::string_view(adb::LOG_COMMAND_TIMEOUT)
                                    .substr(0, std::string_view(adb::LOG_COMMAND_TIMEOUT).find("{}")));
    std::size_t timeouts = 0;
    for (const auto& record : records())
        timeouts += record.level == spdlog::level::err && record.text.starts_with(timed_out);
    EXPECT_EQ(timeouts, cases.size() + 1);
}

TEST_F(AdbInterfaceTest, RunnerErrorsReachTheCaller) {
    adb::AdbInterface missing("abc", "/nonexistent/adb", _logger);
    EXPECT_THROW(run_on_private_loop(missing.get_prop("ro.product.model")), std::system_error);
    EXPECT_THROW(run_on_private_loop(missing.get_devices()), std::system_error);
    EXPECT_THROW(missing.dispatch_sync_request("devices"), std::system_error);

    _fake.answer("Pixel\xff\n");
    EXPECT_THROW(run_on_private_loop(_adb.get_prop("ro.product.model")), adb::OutputDecodeError);
    EXPECT_THROW(run_on_private_loop(_adb.grant_props("com.x", "p")), adb::OutputDecodeError);
    EXPECT_THROW(_adb.dispatch_sync_request("shell getprop"), adb::OutputDecodeError);
}

TEST_F(AdbInterfaceTest, ResultLine) {
    _fake.answer("Pixel\n");
    run_on_private_loop(_adb.get_prop("ro.product.model"));
    run_on_private_loop(_adb.list_packages());
    adb::AdbInterface listener(std::nullopt, _fake.path(), _logger);
    run_on_private_loop(listener.get_devices());
    const auto logged = records();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].level, spdlog::level::info);
    EXPECT_EQ(logged[0].text,
              "Result of running command(abc) ['shell', 'getprop', 'ro.product.model']: Pixel\n");
    EXPECT_EQ(logged[1].level, spdlog::level::debug);
    EXPECT_EQ(logged[1].text,
              "Result of running command(abc) ['shell', 'pm', 'list', 'packages', '-f']: Pixel\n");
    EXPECT_EQ(logged[2].level, spdlog::level::debug);
    EXPECT_EQ(logged[2].text, "Result of running command() ['devices']: Pixel\n");
}

// The settings file holds the VNC password: read_file shows what it read neither in its result
// line nor in the record of a run that timed out.
TEST_F(AdbInterfaceTest, ReadFileNeverLogsWhatItRead) {
    const std::string secret = "vnc_password = s3cr3t-pw\n";
    _fake.answer("[DeviceSettings]\n" + secret);
    EXPECT_EQ(run_on_private_loop(_adb.read_file("/data/local/tmp", "telvane_config.properties")),
              "[DeviceSettings]\n" + secret);
    _fake.hang();
    EXPECT_EQ(
        run_on_private_loop(_adb.read_file("/data/local/tmp", "telvane_config.properties", SHORT_LIMIT)), "");

    const auto logged = records();
    ASSERT_EQ(logged.size(), 3u);
    const std::string words = "['shell', 'cat', '/data/local/tmp/telvane_config.properties']";
    EXPECT_EQ(logged[0].level, spdlog::level::info);
    EXPECT_EQ(logged[0].text, "Result of running command(abc) " + words);
    EXPECT_EQ(logged[1].level, spdlog::level::err);
    EXPECT_EQ(logged[1].text.rfind(
                  "Timeout occurred running command ['" + _fake.path() + "', '-s', 'abc', 'shell'", 0),
              0u)
        << logged[1].text;
    EXPECT_EQ(logged[2].text, logged[0].text);
    for (const auto& record : logged)
        EXPECT_EQ(record.text.find("s3cr3t"), std::string::npos) << record.text;
}

TEST_F(AdbInterfaceTest, StreamLogcatHandsOverARunningProcess) {
    _fake.answer("--------- beginning of main\n01-01 00:00:00.000  1  1 I tag: hello\n");
    _fake.hang();
    asio::io_context context;
    auto future = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<std::string> {
            std::unique_ptr<adb::RunningProcess> process = co_await _adb.stream_logcat();
            EXPECT_NE(process, nullptr);
            if (!process) co_return "";
            EXPECT_EQ(::getpgid(process->pid()), process->pid());  // its own process group
            std::string text;
            boost::system::error_code error;
            while (!error && !text.ends_with("hello\n")) {
                co_await asio::async_read(*process->output(), asio::dynamic_buffer(text),
                                          asio::transfer_at_least(1),
                                          asio::redirect_error(asio::use_awaitable, error));
            }
            process->kill();
            EXPECT_EQ(co_await process->async_wait(), -SIGKILL);
            co_return text;
        },
        asio::use_future);
    context.run();
    EXPECT_EQ(future.get(), "--------- beginning of main\n01-01 00:00:00.000  1  1 I tag: hello\n");
    EXPECT_EQ(_fake.calls(), (std::vector<Words>{{"-s", "abc", "logcat"}}));
}

TEST_F(AdbInterfaceTest, StreamLogcatThatCannotStartAnswersNoProcess) {
    adb::AdbInterface missing("abc", "/nonexistent/adb", _logger);
    EXPECT_EQ(run_on_private_loop(missing.stream_logcat()), nullptr);
    const auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, spdlog::level::err);
}

TEST_F(AdbInterfaceTest, DispatchSyncRequestRunsTheWordsAsGiven) {
    _fake.answer("file.txt\n");
    EXPECT_EQ(_adb.dispatch_sync_request("-s   abc  shell\tls", 10), "file.txt\n");
    // No serial prefix of its own, even on an instance with a serial, and no result line.
    EXPECT_EQ(_fake.calls(), (std::vector<Words>{{"-s", "abc", "shell", "ls"}}));
    EXPECT_TRUE(records().empty());

    _fake.reset();
    _fake.hang();
    adb::AdbInterface no_serial(std::nullopt, _fake.path(), _logger);
    EXPECT_EQ(no_serial.dispatch_sync_request("devices", SHORT_LIMIT), "");
    EXPECT_EQ(_fake.calls(), std::vector<Words>{{"devices"}});
}

}  // namespace
}  // namespace telvane
