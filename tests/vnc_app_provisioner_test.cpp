// The VNC server app's provisioning (VncAppProvisioner) and its input method's (VncKeyboardProvisioner):
// the exact adb commands and their order against a scripted adb, each failure's message and where it
// stops, and the whole round trip through the real adb and the device simulator.
#include "automation/vnc_app_provisioner.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "adb/adb_parsers.hpp"
#include "automation/constants.hpp"
#include "automation/vnc_keyboard_provisioner.hpp"
#include "http/http_client.hpp"
#include "support/fake_adb_server.hpp"
#include "support/sim_phone.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace telvane {
namespace {

namespace asio = boost::asio;
using test::run_on_private_loop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

const std::string SERIAL = "abc";
const std::string PACKAGE = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME;
const std::string KEYBOARD = automation::ZENTRIE_VNC_SERVER_KEYBOARD_NAME;
const std::string INPUT_SERVICE = automation::ZENTRIE_VNC_SERVER_INPUT_SERVICE_NAME;
constexpr double RETRY_LIMIT = 0.3;  // seconds of each retried keyboard stage in the tests

// A scripted adb server whose device answers by rules. Rule <i> is a shell pattern matched
// against the command's words (as the adb program would have been given them) joined by
// blanks; its k-th match answers outputs[k], or the last of them once they run out. No matching
// rule: no output. A rule may hang instead, so that the operation's time limit ends it.
class FakeAdb {
  public:
    FakeAdb() {
        _server.respond([this](const Words& call) -> std::optional<test::ScriptedAdbServer::Reply> {
            std::string line;
            for (const auto& word : call)
                line += (line.empty() ? "" : " ") + word;
            std::lock_guard lock(_mutex);
            for (Rule& rule : _rules) {
                if (::fnmatch(rule.pattern.c_str(), line.c_str(), 0) != 0) continue;
                if (rule.hang) return test::ScriptedAdbServer::Reply{"", true, std::nullopt};
                const std::size_t k = std::min(rule.matched++, rule.outputs.size() - 1);
                return test::ScriptedAdbServer::Reply{rule.outputs.empty() ? "" : rule.outputs[k], false,
                                                      std::nullopt};
            }
            return test::ScriptedAdbServer::Reply{};
        });
    }

    // The adb program: what the interface runs only to start a server, which this one stands for.
    std::string path() const { return "/nonexistent/adb"; }

    // Answers calls whose words match `pattern` with `outputs`, one per call, the last repeated.
    // Earlier rules win.
    void on(const std::string& pattern, const std::vector<std::string>& outputs) {
        std::lock_guard lock(_mutex);
        _rules.push_back({pattern, outputs.empty() ? std::vector<std::string>{""} : outputs, false, 0});
    }
    void on(const std::string& pattern, const std::string& output) { on(pattern, std::vector{output}); }
    void hang_on(const std::string& pattern) {
        std::lock_guard lock(_mutex);
        _rules.push_back({pattern, {""}, true, 0});
    }

    // The words of every command so far.
    std::vector<Words> calls() const { return _server.calls(); }
    std::vector<std::string> installs() const { return _server.installs(); }

  private:
    struct Rule {
        std::string pattern;
        std::vector<std::string> outputs;
        bool hang;
        std::size_t matched;
    };
    std::mutex _mutex;
    std::vector<Rule> _rules;
    test::ScriptedAdbServer _server{"abc"};  // last: it calls the rules
};

// What a device answers, in the forms the adb wrapper reads.
const std::string INSTALLED = "Success\n";  // after the streamed package
const std::string INSTALL_REFUSED = "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n";
const std::string UNINSTALLED = "Success\n";
const std::string UNINSTALL_REFUSED = "Failure [DELETE_FAILED_INTERNAL_ERROR]\n";
const std::string NO_UID = "Error: No UID for com.zentrie.vncserverforandroid in user 0\n";
const std::string GRANT_REFUSED =
    "Exception occurred while executing 'grant':\njava.lang.SecurityException: Permission is not a "
    "changeable "
    "permission type\n";
const std::string SETTING_REFUSED = "java.lang.SecurityException: Permission denial\n";
const std::string LISTED = "package:com.zentrie.vncserverforandroid\n";
const std::string IME_ENABLED =
    "Input method com.zentrie.vncserverforandroid/.KeyboardService: now enabled\n";
const std::string IME_UNKNOWN =
    "Unknown input method com.zentrie.vncserverforandroid/.KeyboardService cannot be "
    "enabled for user #0\n";
const std::string IME_SELECTED =
    "Input method com.zentrie.vncserverforandroid/.KeyboardService selected for user #0\n";
const std::string IME_NOT_SELECTABLE =
    "Unknown input method com.zentrie.vncserverforandroid/.KeyboardService "
    "cannot be selected for user #0\n";

// The words of each command, after `-s <serial>`.
const Words INSTALL = {"install", "-r"};  // streamed: the package, not its host path
const Words MEDIA_ALLOW = {"shell", "cmd", "appops", "set", PACKAGE, "PROJECT_MEDIA", "allow"};
const Words MEDIA_IGNORE = {"shell", "cmd", "appops", "set", PACKAGE, "PROJECT_MEDIA", "ignore"};
const Words ACCESSIBILITY = {"shell",      "settings", "put", "secure", "enabled_accessibility_services",
                             INPUT_SERVICE};
const Words GRANT_SECURE = {"shell", "pm", "grant", PACKAGE, "android.permission.WRITE_SECURE_SETTINGS"};
const Words GRANT_SETTINGS = {"shell", "pm", "grant", PACKAGE, "android.permission.WRITE_SETTINGS"};
const Words GRANT_COARSE = {"shell", "pm", "grant", PACKAGE, "android.permission.ACCESS_COARSE_LOCATION"};
const Words GRANT_FINE = {"shell", "pm", "grant", PACKAGE, "android.permission.ACCESS_FINE_LOCATION"};
const Words MOCK_ALLOW = {"shell", "cmd", "appops", "set", PACKAGE, "android:mock_location", "allow"};
const Words MOCK_DENY = {"shell", "cmd", "appops", "set", PACKAGE, "android:mock_location", "deny"};
const Words UNINSTALL = {"shell", "pm", "uninstall", "--user", "0", PACKAGE};
const Words LIST_PACKAGE = {"shell", "pm", "list", "packages", PACKAGE};
const Words ENABLE_IME = {"shell", "ime", "enable", KEYBOARD};
const Words SET_IME = {"shell", "ime", "set", KEYBOARD};

// Shell patterns over the joined words.
std::string pattern(const Words& words) {
    std::string joined = "-s " + SERIAL;
    for (const auto& word : words)
        joined += " " + word;
    return joined;
}

// The calls without their `-s <serial>` prefix.
Words command_of(Words call) {
    EXPECT_GE(call.size(), 2u);
    EXPECT_EQ(call[0], "-s");
    EXPECT_EQ(call[1], SERIAL);
    call.erase(call.begin(), call.begin() + 2);
    return call;
}

class ProvisioningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _logger->set_level(spdlog::level::trace);
        test::write_text_file(_apk_dir / automation::ZENTRIE_VNC_SERVER_APK_NAME, "the app's package");
        _keyboard.set_retry_time_limit(RETRY_LIMIT);
    }

    std::vector<Words> commands() const {
        std::vector<Words> result;
        for (auto& call : _fake.calls())
            result.push_back(command_of(call));
        return result;
    }

    // The texts of the ERROR records of the process log.
    std::vector<std::string> errors() const {
        std::vector<std::string> result;
        for (const auto& record : _sink->last_raw()) {
            if (record.level == spdlog::level::err)
                result.emplace_back(record.payload.begin(), record.payload.end());
        }
        return result;
    }

    void answer_every_stage_with_success() {
        _fake.on(pattern(INSTALL), INSTALLED);
        _fake.on(pattern(UNINSTALL), UNINSTALLED);
        _fake.on(pattern(LIST_PACKAGE), LISTED);
        _fake.on(pattern(ENABLE_IME), IME_ENABLED);
        _fake.on(pattern(SET_IME), IME_SELECTED);
        // App-ops, grants and settings answer nothing when they are accepted.
    }

    test::TempDir _apk_dir;
    FakeAdb _fake;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8192);
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("provisioning_test", _sink);
    std::shared_ptr<device::ConsumerLogger> _consumer = std::make_shared<device::ConsumerLogger>();
    std::shared_ptr<adb::AdbInterface> _adb =
        std::make_shared<adb::AdbInterface>(SERIAL, _fake.path(), _logger);
    // Where the settings would schedule saves; these tests save nothing.
    boost::asio::io_context _settings_loop;
    std::shared_ptr<device::DeviceSettings> _settings = std::make_shared<device::DeviceSettings>(
        SERIAL, _consumer, _logger, _settings_loop.get_executor(), test::storage_folder());
    automation::VncAppProvisioner _vnc_server{_consumer, _adb, _settings, _logger, _apk_dir.path()};
    automation::VncKeyboardProvisioner _keyboard{_consumer, _adb, _settings, _logger};
};

TEST_F(ProvisioningTest, RequirementsInstallTheAppAndGrantEveryRightInOrder) {
    answer_every_stage_with_success();

    EXPECT_TRUE(run_on_private_loop(_vnc_server.install_vnc_app()));

    const std::vector<Words> expected = {INSTALL,        MEDIA_ALLOW,  ACCESSIBILITY, GRANT_SECURE,
                                         GRANT_SETTINGS, GRANT_COARSE, GRANT_FINE,    MOCK_ALLOW};
    EXPECT_EQ(commands(), expected);
    // The package streamed is the APK of the app's folder.
    EXPECT_EQ(_fake.installs(), std::vector<std::string>{"the app's package"});
    EXPECT_TRUE(_consumer->get_list().empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(ProvisioningTest, ResetWithdrawsTheRightsThenUninstalls) {
    answer_every_stage_with_success();

    EXPECT_TRUE(run_on_private_loop(_vnc_server.reset()));

    EXPECT_EQ(commands(), (std::vector<Words>{LIST_PACKAGE, MEDIA_IGNORE, MOCK_DENY, UNINSTALL}));
    EXPECT_TRUE(_consumer->get_list().empty());
    EXPECT_TRUE(errors().empty());
}

// Each stage refused in turn: the answer, the message (process log at ERROR and consumer log, same
// text) and the commands run, which end with the refused one.
struct StageFailure {
    const char* name;
    Words refused;
    std::string answer;
    bool result;
    std::optional<std::string> message;
    std::size_t commands_run;
};

TEST_F(ProvisioningTest, ARefusedStageEndsTheRequirementsWithItsMessage) {
    const std::vector<StageFailure> cases = {
        {"install", INSTALL, INSTALL_REFUSED, false,
         "Failed to install com.zentrie.vncserverforandroid onto device abc. Check logs for more details.",
         1},
        {"media projection", MEDIA_ALLOW, NO_UID, false,
         "Failed to set application op PROJECT_MEDIA for application com.zentrie.vncserverforandroid on "
         "device abc",
         2},
        {"accessibility", ACCESSIBILITY, SETTING_REFUSED, false,
         "Failed to set accessibility service com.zentrie.vncserverforandroid/.InputService for device abc",
         3},
        {"write secure settings: no message of its own", GRANT_SECURE, GRANT_REFUSED, false, std::nullopt, 4},
        {"write settings: tolerated", GRANT_SETTINGS, GRANT_REFUSED, true, std::nullopt, 8},
        {"coarse location", GRANT_COARSE, GRANT_REFUSED, false,
         "Failed to take action com.zentrie.vncserverforandroid: Grant "
         "android.permission.ACCESS_COARSE_LOCATION "
         "on device abc",
         6},
        {"fine location", GRANT_FINE, GRANT_REFUSED, false,
         "Failed to take action com.zentrie.vncserverforandroid: Grant "
         "android.permission.ACCESS_FINE_LOCATION on "
         "device abc",
         7},
        {"mock location", MOCK_ALLOW, NO_UID, false,
         "Failed to take action com.zentrie.vncserverforandroid: android:mock_location on device abc", 8},
    };
    const std::vector<Words> order = {INSTALL,        MEDIA_ALLOW,  ACCESSIBILITY, GRANT_SECURE,
                                      GRANT_SETTINGS, GRANT_COARSE, GRANT_FINE,    MOCK_ALLOW};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdb fake;
        fake.on(pattern(c.refused), c.answer);
        fake.on(pattern(INSTALL), INSTALLED);
        auto consumer = std::make_shared<device::ConsumerLogger>();
        auto adb = std::make_shared<adb::AdbInterface>(SERIAL, fake.path(), _logger);
        automation::VncAppProvisioner vnc_server(consumer, adb, _settings, _logger, _apk_dir.path());
        _sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        _logger->sinks() = {_sink};

        EXPECT_EQ(run_on_private_loop(vnc_server.install_vnc_app()), c.result);

        std::vector<Words> run;
        for (auto& call : fake.calls())
            run.push_back(command_of(call));
        EXPECT_EQ(run, std::vector<Words>(order.begin(), order.begin() + c.commands_run));
        const std::vector<std::string> expected =
            c.message ? std::vector{*c.message} : std::vector<std::string>{};
        EXPECT_EQ(consumer->get_list(), expected);
        EXPECT_EQ(errors(), expected);
    }
}

// A device without the app has nothing to withdraw: the reset asks for the package only, and a
// device that would refuse the app-op change for a package it does not have is not asked.
TEST_F(ProvisioningTest, AResetWithoutTheAppChangesNothingAndReportsNothing) {
    _fake.on(pattern(MEDIA_IGNORE), NO_UID);
    _fake.on(pattern(MOCK_DENY), NO_UID);
    _fake.on(pattern(LIST_PACKAGE), "");

    std::string cause = "left by an earlier failure";
    EXPECT_TRUE(run_on_private_loop(_vnc_server.reset(&cause)));

    EXPECT_EQ(commands(), (std::vector<Words>{LIST_PACKAGE}));
    EXPECT_TRUE(_consumer->get_list().empty()) << _consumer->get_list().front();
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_EQ(cause, "");
}

// The stage's message, and what the device said as the cause.
TEST_F(ProvisioningTest, ARefusedStageEndsTheResetWithItsMessage) {
    const std::vector<StageFailure> cases = {
        {"media projection", MEDIA_IGNORE, NO_UID, false,
         "Failed to set application op PROJECT_MEDIA for application com.zentrie.vncserverforandroid on "
         "device abc",
         2},
        {"mock location", MOCK_DENY, NO_UID, false,
         "Failed to take action com.zentrie.vncserverforandroid: disable mock location on device abc", 3},
        {"uninstall", UNINSTALL, UNINSTALL_REFUSED, false,
         "Failed to uninstall com.zentrie.vncserverforandroid on device abc", 4},
    };
    const std::vector<Words> order = {LIST_PACKAGE, MEDIA_IGNORE, MOCK_DENY, UNINSTALL};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdb fake;
        fake.on(pattern(c.refused), c.answer);
        fake.on(pattern(UNINSTALL), UNINSTALLED);
        fake.on(pattern(LIST_PACKAGE), LISTED);
        auto consumer = std::make_shared<device::ConsumerLogger>();
        auto adb = std::make_shared<adb::AdbInterface>(SERIAL, fake.path(), _logger);
        automation::VncAppProvisioner vnc_server(consumer, adb, _settings, _logger, _apk_dir.path());
        _sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        _logger->sinks() = {_sink};

        std::string cause;
        EXPECT_EQ(run_on_private_loop(vnc_server.reset(&cause)), c.result);
        EXPECT_EQ(cause, adb::parsers::failure_cause(c.answer));
        EXPECT_FALSE(cause.empty());

        std::vector<Words> run;
        for (auto& call : fake.calls())
            run.push_back(command_of(call));
        EXPECT_EQ(run, std::vector<Words>(order.begin(), order.begin() + c.commands_run));
        EXPECT_EQ(consumer->get_list(), std::vector{*c.message});
        EXPECT_EQ(errors(), std::vector{*c.message});
    }
}

// Each adb run is bounded by the device's shell time-out, not by the default one.
TEST_F(ProvisioningTest, AnInstallThatHangsEndsAtTheDevicesShellTimeout) {
    _settings->set_shell_timeout(1);
    _fake.hang_on(pattern(INSTALL));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_on_private_loop(_vnc_server.install_vnc_app()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    EXPECT_EQ(commands(), std::vector<Words>{INSTALL});
    EXPECT_EQ(_consumer->get_list(),
              std::vector<std::string>{"Failed to install com.zentrie.vncserverforandroid onto device abc. "
                                       "Check logs for more details."});
}

TEST_F(ProvisioningTest, KeyboardWaitsForThePackageThenEnablesAndSelectsIt) {
    // The package shows up in the list only at the third ask.
    _fake.on(pattern(LIST_PACKAGE), {"", "", LISTED});
    _fake.on(pattern(ENABLE_IME), IME_ENABLED);
    _fake.on(pattern(SET_IME), IME_SELECTED);
    _keyboard.set_retry_time_limit(10);

    EXPECT_TRUE(run_on_private_loop(_keyboard.check_keyboard_requirements()));

    EXPECT_EQ(commands(),
              (std::vector<Words>{LIST_PACKAGE, LIST_PACKAGE, LIST_PACKAGE, ENABLE_IME, SET_IME}));
    EXPECT_TRUE(_consumer->get_list().empty());
    EXPECT_TRUE(errors().empty());
}

// A stage that never succeeds retries until its time runs out, sends its message once, and no later
// stage runs.
TEST_F(ProvisioningTest, KeyboardStageThatNeverSucceedsSendsItsMessageAndStops) {
    struct Case {
        const char* name;
        std::string list_answer;
        std::string enable_answer;
        Words retried;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"package never listed", "", IME_ENABLED, LIST_PACKAGE,
         "Failed to find package com.zentrie.vncserverforandroid onto device abc. Check logs for more "
         "details."},
        {"input method never enabled", LISTED, IME_UNKNOWN, ENABLE_IME,
         "Failed to take action enable ime after 60 attempts on device abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdb fake;
        fake.on(pattern(LIST_PACKAGE), c.list_answer);
        fake.on(pattern(ENABLE_IME), c.enable_answer);
        fake.on(pattern(SET_IME), IME_SELECTED);
        auto consumer = std::make_shared<device::ConsumerLogger>();
        auto adb = std::make_shared<adb::AdbInterface>(SERIAL, fake.path(), _logger);
        automation::VncKeyboardProvisioner keyboard(consumer, adb, _settings, _logger);
        keyboard.set_retry_time_limit(RETRY_LIMIT);
        _sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8192);
        _logger->sinks() = {_sink};

        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(run_on_private_loop(keyboard.check_keyboard_requirements()));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, RETRY_LIMIT);

        std::vector<Words> run;
        for (auto& call : fake.calls())
            run.push_back(command_of(call));
        // Stages before the failing one pass at their first attempt; the failing one is asked
        // until the time runs out (on a busy machine one ask may take all of it), and nothing
        // comes after it.
        const std::ptrdiff_t passed_stages = c.retried == LIST_PACKAGE ? 0 : 1;
        ASSERT_GT(std::ssize(run), passed_stages);
        const auto first_retry = std::find(run.begin(), run.end(), c.retried);
        EXPECT_EQ(first_retry - run.begin(), passed_stages);
        EXPECT_TRUE(std::all_of(first_retry, run.end(), [&](const Words& w) { return w == c.retried; }));
        EXPECT_EQ(consumer->get_list(), std::vector{c.message});
        EXPECT_EQ(errors(), std::vector{c.message});
    }
}

// Every refused selection is reported, and the stage's time running out once more.
TEST_F(ProvisioningTest, KeyboardSelectionNeverAcceptedReportsEveryAttemptAndTheEnd) {
    _fake.on(pattern(LIST_PACKAGE), LISTED);
    _fake.on(pattern(ENABLE_IME), IME_ENABLED);
    _fake.on(pattern(SET_IME), IME_NOT_SELECTABLE);

    EXPECT_FALSE(run_on_private_loop(_keyboard.check_keyboard_requirements()));

    // How many attempts fit into the time limit depends on the machine's load: one is enough here.
    const auto run = commands();
    ASSERT_GE(run.size(), 3u);
    EXPECT_EQ(run[0], LIST_PACKAGE);
    EXPECT_EQ(run[1], ENABLE_IME);
    const auto attempts = static_cast<std::size_t>(std::count(run.begin(), run.end(), SET_IME));
    EXPECT_EQ(attempts, run.size() - 2);
    const std::vector<std::string> expected(attempts + 1, "Failed to take action set ime on device abc");
    EXPECT_EQ(errors(), expected);
    // The consumer log keeps the last 1,000 of them, behind a line that says how many went before
    // (an idle machine makes more attempts than that within the limit).
    std::vector<std::string> kept = expected;
    if (kept.size() > 1000) {
        kept.erase(kept.begin(), kept.end() - 1000);
        kept.insert(kept.begin(), "Older lines dropped: " + std::to_string(expected.size() - 1000) +
                                      " (this log keeps its last 1000 lines)");
    }
    EXPECT_EQ(_consumer->get_list(), kept);
}

TEST_F(ProvisioningTest, KeyboardSelectionAcceptedAfterRefusalsReportsOnlyTheRefusals) {
    _fake.on(pattern(LIST_PACKAGE), LISTED);
    _fake.on(pattern(ENABLE_IME), IME_ENABLED);
    _fake.on(pattern(SET_IME), {IME_NOT_SELECTABLE, IME_NOT_SELECTABLE, IME_SELECTED});
    _keyboard.set_retry_time_limit(10);

    EXPECT_TRUE(run_on_private_loop(_keyboard.check_keyboard_requirements()));

    EXPECT_EQ(commands(), (std::vector<Words>{LIST_PACKAGE, ENABLE_IME, SET_IME, SET_IME, SET_IME}));
    const std::vector<std::string> expected(2, "Failed to take action set ime on device abc");
    EXPECT_EQ(_consumer->get_list(), expected);
}

// An error of the adb wrapper itself (here: no adb program) is not turned into a false answer by the
// provisioners; it ends the keyboard's retrying and reaches the caller.
TEST_F(ProvisioningTest, AnErrorOfTheAdbWrapperReachesTheCaller) {
    // No server answers, and there is no adb program to start one.
    test::ScopedEnv closed("ANDROID_ADB_SERVER_PORT", std::to_string(test::free_loopback_port()));
    auto adb = std::make_shared<adb::AdbInterface>(SERIAL, (_apk_dir / "no-such-adb").string(), _logger);
    automation::VncAppProvisioner vnc_server(_consumer, adb, _settings, _logger, _apk_dir.path());
    automation::VncKeyboardProvisioner keyboard(_consumer, adb, _settings, _logger);
    keyboard.set_retry_time_limit(10);

    EXPECT_THROW(run_on_private_loop(vnc_server.install_vnc_app()), std::system_error);
    EXPECT_THROW(run_on_private_loop(vnc_server.reset()), std::system_error);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_on_private_loop(keyboard.check_keyboard_requirements()), std::system_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(_consumer->get_list().empty());
}

// ---------------------------------------------------------------------------------------------
// Through the real adb and the device simulator.

using test::REAL_ADB;

TEST(ProvisioningSimTest, InstallsGrantsSelectsTheKeyboardAndRemovesTheAppOnASimulatedPhone) {
    if (!test::SimPhone::available()) GTEST_SKIP() << "needs " << REAL_ADB << " and " << test::PYTHON;
    test::SimPhone phone;
    ASSERT_FALSE(phone.serial().empty()) << "the simulator did not come up";

    auto logger = std::make_shared<spdlog::logger>("provisioning_sim_test",
                                                   std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256));
    auto consumer = std::make_shared<device::ConsumerLogger>();
    auto adb = std::make_shared<adb::AdbInterface>(phone.serial(), REAL_ADB, logger);
    test::TempDir apk_dir;
    boost::asio::io_context settings_loop;  // the settings schedule no save here
    auto settings = std::make_shared<device::DeviceSettings>(
        phone.serial(), consumer, logger, settings_loop.get_executor(), test::storage_folder());
    automation::VncAppProvisioner vnc_server(consumer, adb, settings, logger, apk_dir.path());
    automation::VncKeyboardProvisioner keyboard(consumer, adb, settings, logger);
    keyboard.set_retry_time_limit(10);

    // No APK in the app's folder: the install fails, says which file is missing, and nothing is
    // granted.
    std::string cause;
    EXPECT_FALSE(run_on_private_loop(vnc_server.install_vnc_app(&cause)));
    const std::string install_failure = "Failed to install com.zentrie.vncserverforandroid onto device " +
                                        phone.serial() + ". Check logs for more details.";
    EXPECT_EQ(consumer->get_list(), std::vector{install_failure});
    EXPECT_EQ(cause, "cannot stat '" + (apk_dir / automation::ZENTRIE_VNC_SERVER_APK_NAME).string() +
                         "': No such file or directory");
    EXPECT_FALSE(phone.state()["packages"].contains(PACKAGE));

    // A reset where the app is not installed (as before every first start) has nothing to do and
    // reports nothing: the phone would refuse an app-op change for a package it does not have.
    consumer->clear();
    const auto before = phone.commands();
    const long before_reset = before.empty() ? 0 : before.back()["seq"].get<long>();
    EXPECT_TRUE(run_on_private_loop(vnc_server.reset()));
    EXPECT_TRUE(consumer->get_list().empty()) << consumer->get_list().front();
    for (const auto& command : phone.commands(before_reset))
        EXPECT_EQ(command.value("service", "").find("appops"), std::string::npos) << command;

    // Any file installs as the VNC server app on the simulator.
    consumer->clear();
    test::write_text_file(apk_dir / automation::ZENTRIE_VNC_SERVER_APK_NAME, "stand-in for the app");
    EXPECT_TRUE(run_on_private_loop(vnc_server.install_vnc_app()));
    EXPECT_TRUE(run_on_private_loop(keyboard.check_keyboard_requirements()));
    EXPECT_TRUE(consumer->get_list().empty()) << consumer->get_list().front();

    const auto installed = phone.state();
    ASSERT_TRUE(installed["packages"].contains(PACKAGE));
    const auto& app = installed["packages"][PACKAGE];
    EXPECT_EQ(app["appops"]["PROJECT_MEDIA"], "allow");
    EXPECT_EQ(app["appops"]["MOCK_LOCATION"], "allow");
    auto granted = app["granted"].get<std::vector<std::string>>();
    std::sort(granted.begin(), granted.end());
    // The phone refuses WRITE_SETTINGS, as Android does; the provisioning goes on without it.
    EXPECT_EQ(granted, (std::vector<std::string>{"android.permission.ACCESS_COARSE_LOCATION",
                                                 "android.permission.ACCESS_FINE_LOCATION",
                                                 "android.permission.WRITE_SECURE_SETTINGS"}));
    const auto& secure = installed["settings"]["secure"];
    EXPECT_EQ(secure["enabled_accessibility_services"], INPUT_SERVICE);
    EXPECT_NE(secure["enabled_input_methods"].get<std::string>().find(KEYBOARD), std::string::npos);
    EXPECT_EQ(secure["default_input_method"], KEYBOARD);

    // A second provisioning over the installed app (every start installs afresh) passes too.
    EXPECT_TRUE(run_on_private_loop(vnc_server.install_vnc_app()));
    EXPECT_TRUE(run_on_private_loop(keyboard.check_keyboard_requirements()));

    EXPECT_TRUE(run_on_private_loop(vnc_server.reset()));
    EXPECT_TRUE(consumer->get_list().empty());
    const auto removed = phone.state();
    EXPECT_FALSE(removed["packages"].contains(PACKAGE));
    EXPECT_EQ(removed["settings"]["secure"]["default_input_method"].get<std::string>().find(PACKAGE),
              std::string::npos);

    // Without the app, the keyboard cannot be provisioned: only the package message comes.
    keyboard.set_retry_time_limit(RETRY_LIMIT);
    EXPECT_FALSE(run_on_private_loop(keyboard.check_keyboard_requirements()));
    EXPECT_EQ(consumer->get_list(),
              std::vector<std::string>{"Failed to find package com.zentrie.vncserverforandroid onto device " +
                                       phone.serial() + ". Check logs for more details."});
}

}  // namespace
}  // namespace telvane
