// AdbInterface through the real adb: starting its server, and every operation against the device
// simulator, in the order automation uses them, on one simulated phone.
#include "adb/adb_interface.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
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

#include "adb/constants.hpp"
#include "automation/constants.hpp"
#include "device/constants.hpp"
#include "support/child_program.hpp"
#include "support/sim_phone.hpp"
#include "support/test_support.hpp"
#include "util/text_form.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using test::run_on_private_loop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::REAL_ADB;
using test::ScopedEnv;
const std::string VNC = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME;
// The apostrophe, the blanks and the line ends must survive the push and the reading back: the
// step that reads the settings compares the whole text.
const std::string SETTINGS_TEXT = "[DeviceSettings]\nvnc_port = 5901\nvnc_password = it's secret\n";
const std::string ODD_NAME = "it's $(reboot) a file.txt";  // must reach the phone as one name

// The first adb command starts the adb server, which lives on after it: the run must still end
// when adb does, and the server's start-up notices must not count as devices.
TEST(AdbInterfaceRealAdbTest, StartingTheServerDoesNotHoldUpTheRun) {
    if (!fs::exists(REAL_ADB)) GTEST_SKIP() << "needs " << REAL_ADB;
    test::TempDir home;
    const std::string port = std::to_string(test::free_loopback_port());
    // A HOME and a port of its own give the test a private adb server, so one that already runs on
    // the default port neither answers here nor is killed at the end.
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv port_env("ANDROID_ADB_SERVER_PORT", port);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto logger = std::make_shared<spdlog::logger>("adb_real_test", sink);
    logger->set_level(spdlog::level::trace);
    adb::AdbInterface listener(std::nullopt, REAL_ADB, logger);

    // The clock runs around get_devices alone; stopping the server is not counted.
    const auto start = std::chrono::steady_clock::now();
    const auto serials = run_on_private_loop(listener.get_devices());
    const auto took = std::chrono::steady_clock::now() - start;
    // Stops the server before the first check, because a failed ASSERT leaves the test at once and
    // the server would live on.
    test::run_program({REAL_ADB, "-P", port, "kill-server"}, test::own_environment(),
                      home / "kill-server.txt");

    EXPECT_TRUE(serials.empty());
    // An upper bound for a run that ends with adb. The server itself went on running until
    // kill-server above, so a run that waited for it could not have ended by itself.
    EXPECT_LT(took, 10s);
    const auto records = sink->last_formatted();
    ASSERT_FALSE(records.empty());
    // The notice and the heading stand in the same record: the notice is logged with the listing,
    // yet gave no serial.
    EXPECT_NE(records[0].find("* daemon started successfully"), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("List of devices attached"), std::string::npos) << records[0];
}

// Values known only at run time. The lambdas of STEP capture nothing, so the folder and the ports
// reach them through this parameter.
struct Host {
    fs::path folder;
    int forward_port;
    int reverse_port;
};

// Puts answers of different types into one text form, so that a single column of the table can
// hold them: a bool reads True or False, a missing activity None.
template <typename T>
std::string shown(const T& answer) {
    return util::text_form(answer);
}

using Step = std::function<asio::awaitable<std::string>(adb::AdbInterface&, const Host&)>;
// Wraps a call in a coroutine whose parameters are named adb and host, the names the call has to
// use. The operation starts only when the step is run, not when the table is built, and both
// objects must live until it has ended.
#define STEP(call)                                                                                  \
    [](adb::AdbInterface& adb, [[maybe_unused]] const Host& host) -> asio::awaitable<std::string> { \
        co_return shown(co_await (call));                                                           \
    }

// Takes the package by value: a coroutine keeps its own copy of a value, while a reference could
// outlive the string it was given.
asio::awaitable<bool> package_listed(adb::AdbInterface& adb, std::string package) {
    const auto lines = co_await adb.list_packages();
    // No list at all counts as not listed. A line ends in = and the name, as in
    // package:/data/app/com.a-1/base.apk=com.a; the = in the comparison keeps out a longer name
    // that merely ends in com.a.
    co_return lines&& std::any_of(lines->begin(), lines->end(),
                                  [&](const std::string& line) { return line.ends_with("=" + package); });
}

// The app's windows come a moment after the launch or the key.
asio::awaitable<bool> window_shows(adb::AdbInterface& adb, std::string keyword) {
    // The keyword and the shell time-out are the arguments for the lambda. Its reference to adb
    // holds because this coroutine waits until the helper has ended.
    co_return co_await adb::run_command_for_time(
        [&adb](std::string word, double timeout) { return adb.check_for_window(std::move(word), timeout); },
        5.0, keyword, double(adb::SHELL_TIMEOUT));
}

// The name goes into the trace of a failure; answer is the whole text that the step must give, not
// a part of it.
struct ScenarioStep {
    const char* name;
    Step step;
    std::string answer;
};

// Runs the table from top to bottom on one phone, and each step may leave state that later ones
// rely on. The VNC package is absent, then installed, then gone again, with the same
// package_exists call answering False, True and False, so a step that is moved or removed changes
// what its followers answer.
TEST(AdbInterfaceSimTest, EveryOperationAgainstASimulatedPhone) {
    if (!test::SimPhone::available()) GTEST_SKIP() << "needs " << REAL_ADB << " and " << test::PYTHON;
    test::SimPhone phone;
    ASSERT_FALSE(phone.serial().empty()) << "the simulator did not come up";

    test::TempDir host_dir;
    test::write_text_file(host_dir / automation::ZENTRIE_VNC_SERVER_APK_NAME,
                          "any file installs as the VNC app");
    test::write_text_file(host_dir / "copy.properties", SETTINGS_TEXT);
    // The host file bears the odd name too, so the host side of the push meets the apostrophe and
    // the blanks as well as the phone's shell.
    test::write_text_file(host_dir / ODD_NAME, "odd");
    // The ports are picked at run time, so the forward and reverse steps need no fixed port to be
    // free on the host.
    const Host host{host_dir.path(), test::free_loopback_port(), test::free_loopback_port()};
    auto logger =
        std::make_shared<spdlog::logger>("adb_sim_test", std::make_shared<spdlog::sinks::null_sink_mt>());
    adb::AdbInterface adb(phone.serial(), REAL_ADB, logger);

    // Some steps repeat a call to pin its second answer: enabling the keyboard again is still
    // True, while unforward and uninstall find nothing the second time and answer False. Asking
    // for com.zentrie while com.zentrie.vncserverforandroid is installed must be False, since only
    // a whole name counts. Steps that expect a window wait for it through window_shows; the one
    // that expects no keyboard asks check_for_window directly.
    const std::vector<ScenarioStep> scenario = {
        {"model", STEP(adb.get_prop("ro.product.model")), "SimPhone"},
        {"booted", STEP(adb.check_device_booted()), "True"},
        {"wifi", STEP(adb.check_for_wifi()), "True"},
        {"app not installed", STEP(adb.package_exists(VNC)), "False"},
        {"install", STEP(adb.install(host.folder.string(), automation::ZENTRIE_VNC_SERVER_APK_NAME)), "True"},
        {"installed", STEP(adb.package_exists(VNC)), "True"},
        {"prefix of an installed name", STEP(adb.package_exists("com.zentrie")), "False"},
        {"package list", STEP(package_listed(adb, VNC)), "True"},
        {"grant", STEP(adb.grant_props(VNC, "android.permission.ACCESS_FINE_LOCATION")), "True"},
        {"grant refused", STEP(adb.grant_props(VNC, "android.permission.WRITE_SETTINGS")), "False"},
        {"app op", STEP(adb.set_app_ops("PROJECT_MEDIA", VNC, "allow")), "True"},
        {"accessibility",
         STEP(adb.set_accessibility_setting(automation::ZENTRIE_VNC_SERVER_INPUT_SERVICE_NAME)), "True"},
        {"enable keyboard", STEP(adb.enable_ime(automation::ZENTRIE_VNC_SERVER_KEYBOARD_NAME)), "True"},
        {"enable keyboard again", STEP(adb.enable_ime(automation::ZENTRIE_VNC_SERVER_KEYBOARD_NAME)), "True"},
        {"select keyboard", STEP(adb.set_ime(automation::ZENTRIE_VNC_SERVER_KEYBOARD_NAME)), "True"},
        {"select unknown keyboard", STEP(adb.set_ime("com.none/.Ime")), "False"},
        {"settings file missing", STEP(adb.file_exists("/data/local/tmp/telvane_config.properties")),
         "False"},
        {"save settings",
         STEP(adb.push(host.folder.string(), "copy.properties", device::PHONE_STORAGE_PATH,
                       device::PHONE_CONFIG_NAME)),
         "True"},
        {"settings file there", STEP(adb.file_exists("/data/local/tmp/telvane_config.properties")), "True"},
        {"read settings", STEP(adb.read_file("/data/local/tmp", device::PHONE_CONFIG_NAME)), SETTINGS_TEXT},
        {"push to a read-only folder",
         STEP(adb.push(host.folder.string(), "copy.properties", "/system", "x")), "False"},
        {"push a missing host file", STEP(adb.push(host.folder.string(), "missing", "/sdcard", "x")),
         "False"},
        {"push an odd name", STEP(adb.push(host.folder.string(), ODD_NAME, "/sdcard", ODD_NAME)), "True"},
        {"odd name there", STEP(adb.file_exists("/sdcard/" + ODD_NAME)), "True"},
        {"copy the odd name", STEP(adb.copy_file("/sdcard/" + ODD_NAME, "/data/local/tmp/" + ODD_NAME)),
         "True"},
        {"read the copy", STEP(adb.read_file("/data/local/tmp/", ODD_NAME)), "odd"},
        {"copy a missing file", STEP(adb.copy_file("/sdcard/none", "/data/local/tmp/none")), "False"},
        {"wake", STEP(adb.send_key_event("224")), "True"},
        {"screen on", STEP(adb.check_screen_on()), "True"},
        {"menu key", STEP(adb.send_key_event("82")), "True"},
        {"unlocked", STEP(adb.check_screen_unlocked()), "True"},
        {"launch",
         STEP(adb.start_apk(automation::ZENTRIE_VNC_SERVER_ACTIVITY, "android.intent.action.Main",
                            "android.intent.category.LAUNCHER")),
         "True"},
        {"running", STEP(adb.check_apk_running(VNC)), "True"},
        {"input window", STEP(window_shows(adb, "com.zentrie.vncserverforandroid.InputActivity")), "True"},
        {"keyboard hidden", STEP(adb.check_for_window("InputMethod")), "False"},
        {"keyboard key", STEP(adb.send_key_event("108")), "True"},
        {"keyboard shown", STEP(window_shows(adb, "InputMethod")), "True"},
        {"forward", STEP(adb.forward(host.forward_port, host.forward_port)), "True"},
        {"unforward", STEP(adb.unforward(host.forward_port)), "True"},
        {"unforward again", STEP(adb.unforward(host.forward_port)), "False"},
        {"reverse", STEP(adb.reverse(host.reverse_port, host.reverse_port)), "True"},
        {"unreverse", STEP(adb.unreverse(host.reverse_port)), "True"},
        {"force-stop", STEP(adb.disable_running_apk(VNC)), "True"},
        {"not running", STEP(adb.check_apk_running(VNC)), "False"},
        {"launchable activity", STEP(adb.resolve_package_activity(VNC)),
         "com.zentrie.vncserverforandroid/.MainActivity"},
        {"no launchable activity", STEP(adb.resolve_package_activity("com.none")), "None"},
        {"start the activity", STEP(adb.start_apk_activity("com.zentrie.vncserverforandroid/.MainActivity")),
         "True"},
        {"uninstall", STEP(adb.uninstall(VNC)), "True"},
        {"gone", STEP(adb.package_exists(VNC)), "False"},
        {"uninstall again", STEP(adb.uninstall(VNC)), "False"},
        {"push an apk",
         STEP(adb.push(host.folder.string(), automation::ZENTRIE_VNC_SERVER_APK_NAME, "/data/local/tmp",
                       "a.apk")),
         "True"},
        {"install on the phone", STEP(adb.install_on_device("/data/local/tmp/a.apk")), "True"},
        {"install a missing file", STEP(adb.install_on_device("/data/local/tmp/none.apk")), "False"},
    };
    // A wrong answer does not stop the scenario, so one broken step can fail those that build on
    // it: the first trace is the one to look at.
    for (const auto& s : scenario) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(run_on_private_loop(s.step(adb, host)), s.answer);
    }

    // The list is compared whole, so a second device on the same adb server would fail this check.
    adb::AdbInterface listener(std::nullopt, REAL_ADB, logger);
    EXPECT_EQ(run_on_private_loop(listener.get_devices()), std::vector<std::string>{phone.serial()});
    // The two blanks before shell must not become an empty word. The output comes back raw, with
    // its line break, whereas get_prop in the table gave SimPhone without one.
    EXPECT_EQ(listener.dispatch_sync_request("-s " + phone.serial() + "  shell getprop ro.product.model"),
              "SimPhone\n");

    // The device log streams until it is closed.
    asio::io_context context;
    // co_spawn gets the lambda itself, not its awaitable, and so keeps the captures alive while
    // the coroutine runs. The objects they refer to outlive it because context.run() below works
    // until it is done.
    auto log_text = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<std::string> {
            // Without a stream the text returned lacks the words looked for, so the check at the
            // end fails and no null pointer is read.
            auto stream = co_await adb.stream_logcat();
            if (!stream) co_return "no stream";
            std::string text;
            // Searches all the text gathered so far, because the words may be split between two
            // reads.
            while (text.find("Installed " + VNC) == std::string::npos) {
                std::optional<std::string> bytes = co_await stream->read_some();
                // An empty optional means that nothing more will come; the text so far is then
                // judged as it is.
                if (!bytes) break;
                text += *bytes;
            }
            stream->close();
            co_return text;
        },
        asio::use_future);
    context.run();
    EXPECT_NE(log_text.get().find("Installed " + VNC), std::string::npos);

    // Comes last because the steps above need a phone that is up.
    EXPECT_TRUE(run_on_private_loop(adb.reboot_device()));
}

}  // namespace
}  // namespace telvane
