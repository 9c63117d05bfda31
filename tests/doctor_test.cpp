// The doctor's checks, one by one, against real files, folders, programs and a scripted adb
// server: what each finds, when it fails and what it says to do; and that a flood of reports
// starts no more programs than one.
#include "gateway/doctor.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/apk_builder.hpp"
#include "support/eventually.hpp"
#include "support/fake_adb_program.hpp"
#include "support/fake_adb_server.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* PACKAGE = "com.zentrie.vncserverforandroid";
constexpr const char* ADB_VERSION_OUTPUT =
    "Android Debug Bridge version 1.0.41\nVersion 34.0.4-debian\nInstalled as /usr/lib/adb-here/adb\n";

// An environment variable set for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (_old) {
            ::setenv(_name, _old->c_str(), 1);
        } else {
            ::unsetenv(_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* _name;
    std::optional<std::string> _old;
};

class DoctorTest : public ::testing::Test {
  protected:
    gateway::DoctorSetup setup() const {
        return gateway::DoctorSetup{.adb_command = adb.path(),
                                    .gateway_running = true,
                                    .apk_path = dir / "app-debug.apk",
                                    .expected_package = PACKAGE,
                                    .storage_folder = dir / "storage",
                                    .log_directory = dir / "logs",
                                    .ip_address = "127.0.0.1",
                                    .port = 32000,
                                    .usage_beacon = true,
                                    .upgrade_check = true,
                                    .usage_url = "http://usage.example/usage",
                                    .version_url = "https://downloads.example/Telvane.txt",
                                    .calls_out = nullptr,
                                    .log_sink_fault = {}};
    }
    gateway::Doctor doctor(const gateway::DoctorSetup& with) const { return gateway::Doctor(with, logger); }

    test::TempDir dir;
    test::FakeAdbProgram adb;
    std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("doctor-test", std::make_shared<spdlog::sinks::null_sink_mt>());
};

TEST(DoctorBadgingTest, ThePackageLineGivesNameAndVersions) {
    struct Case {
        const char* output;
        std::optional<gateway::ApkBadge> badge;
    };
    const std::vector<Case> cases = {
        {"package: name='com.a.b' versionCode='7' versionName='1.2.3' "
         "platformBuildVersionName='10'\nsdkVersion:'24'\n",
         gateway::ApkBadge{"com.a.b", "7", "1.2.3"}},
        {"sdkVersion:'24'\npackage: name='x' versionCode='' versionName=''\n",
         gateway::ApkBadge{"x", "", ""}},
        // A field whose name ends like another's is not taken for it.
        {"package: compileSdkVersionCodename='9' name='y' versionName='2'\n",
         gateway::ApkBadge{"y", "", "2"}},
        {"ERROR: dump failed because no AndroidManifest.xml found\n", std::nullopt},
        {"package: versionCode='1'\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const auto badge = gateway::parse_badging(c.output);
        ASSERT_EQ(badge.has_value(), c.badge.has_value());
        if (!badge) continue;
        EXPECT_EQ(badge->package, c.badge->package);
        EXPECT_EQ(badge->version_code, c.badge->version_code);
        EXPECT_EQ(badge->version_name, c.badge->version_name);
    }
}

// The APK read with the real aapt: missing, not an APK, another package, the expected one; a
// changed file is read again.
TEST_F(DoctorTest, TheVncAppCheckReadsThePackageWithAapt) {
    if (const auto reason = test::apk_builder_unavailable()) GTEST_SKIP() << *reason;
    const fs::path apk = dir / "app-debug.apk";
    const gateway::Doctor checks = doctor(setup());

    gateway::Check check = checks.check_vnc_app();
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.summary, "The VNC server app is missing: " + apk.string());
    EXPECT_EQ(check.fix,
              "Put the VNC server app's APK at " + apk.string() + " (see README, 'The VNC server app')");

    test::write_text_file(apk, "stand-in for the VNC server app");
    check = checks.check_vnc_app();
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.summary,
              apk.string() +
                  " is no APK that aapt can read: ERROR: dump failed because no AndroidManifest.xml found");
    EXPECT_EQ(check.fix, "Replace " + apk.string() +
                             " with the VNC server app's APK (see README, 'The VNC server app')");

    test::build_apk(apk, "com.example.other", 3, "0.9");
    check = checks.check_vnc_app();
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.summary, apk.string() + " holds the package com.example.other (version 0.9), not " +
                                 PACKAGE + ", which automation installs and starts");

    test::build_apk(apk, PACKAGE, 12, "2.4.0");
    check = checks.check_vnc_app();
    EXPECT_TRUE(check.ok) << check.summary;
    EXPECT_EQ(check.summary, std::string(PACKAGE) + " version 2.4.0 (code 12) at " + apk.string());
    EXPECT_EQ(check.fix, std::nullopt);
}

// Without aapt the APK is there and nothing says it is wrong: the check passes and says why the
// package is unknown.
TEST_F(DoctorTest, WithoutAaptTheVncAppCheckSaysThePackageWasNotRead) {
    gateway::DoctorSetup without = setup();
    without.aapt = (dir / "no-aapt").string();
    test::write_text_file(without.apk_path, "x");
    const gateway::Check check = doctor(without).check_vnc_app();
    EXPECT_TRUE(check.ok);
    EXPECT_TRUE(check.summary.starts_with(without.apk_path.string() +
                                          " is there (0 MiB); its package was not read: "))
        << check.summary;
}

TEST_F(DoctorTest, FolderChecksFindWhatKeepsTheGatewayFromWriting) {
    fs::create_directories(dir / "writable");
    test::write_text_file(dir / "plain", "not a folder");
    fs::create_directories(dir / "log-file-is-a-folder/Telvane.log");
    test::write_text_file(dir / "plain-parent", "x");
    struct Case {
        const char* name;
        fs::path folder;
        bool log_folder;
        bool ok;
        std::string summary_start;
    };
    const std::vector<Case> cases = {
        {"writable", dir / "writable", true, true, (dir / "writable").string() + " is writable, "},
        {"writable with a trailing separator", dir / "writable/", false, true,
         (dir / "writable").string() + " is writable, "},
        {"a plain file", dir / "plain", true, false, (dir / "plain").string() + " is not a folder"},
        {"a log file that is a folder", dir / "log-file-is-a-folder", true, false,
         "The log file " + (dir / "log-file-is-a-folder/Telvane.log").string() + " cannot be written: "},
        {"missing, made at the first save", dir / "later/storage", false, true,
         (dir / "later/storage").string() + " does not exist yet; the first settings save creates it"},
        {"missing, made at the start", dir / "later/logs", true, true,
         (dir / "later/logs").string() + " does not exist yet; the gateway creates it at its start"},
        {"below a plain file", dir / "plain-parent/logs", true, false,
         (dir / "plain-parent/logs").string() + " does not exist and cannot be created"},
        // A folder no user may write in, root included.
        {"unwritable", "/sys", true, false, "No file can be written in /sys: Permission denied"},
    };
    const gateway::Doctor checks = doctor(setup());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const gateway::Check check = checks.check_folder("log_folder", c.folder, c.log_folder);
        EXPECT_EQ(check.ok, c.ok) << check.summary;
        EXPECT_TRUE(check.summary.starts_with(c.summary_start)) << check.summary;
        EXPECT_EQ(check.fix.has_value(), !c.ok);
    }
    EXPECT_EQ(test::read_text_file(dir / "plain"), "not a folder");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "writable"), fs::directory_iterator()), 0)
        << "the write probe is removed";

    // A fault of the log file's sink, reported from elsewhere, fails the log folder's check.
    gateway::DoctorSetup faulty = setup();
    faulty.log_sink_fault = [] { return std::optional<std::string>("No space left on device"); };
    const gateway::Check check = doctor(faulty).check_folder("log_folder", dir / "writable", true);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.summary, "Records do not reach the log file " + (dir / "writable/Telvane.log").string() +
                                 ": No space left on device");
}

TEST_F(DoctorTest, TheListenAddressCheckPassesOnlyLoopback) {
    struct Case {
        const char* address;
        bool ok;
        const char* where;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1", true, "127.0.0.1:32000"},
                                           {"127.8.9.10", true, "127.8.9.10:32000"},
                                           {"::1", true, "[::1]:32000"},
                                           {"0.0.0.0", false, "0.0.0.0:32000"},
                                           {"192.168.1.5", false, "192.168.1.5:32000"},
                                           {"::", false, "[::]:32000"}}) {
        SCOPED_TRACE(c.address);
        gateway::DoctorSetup with = setup();
        with.ip_address = c.address;
        const gateway::Check check = doctor(with).check_listen_address();
        EXPECT_EQ(check.ok, c.ok);
        EXPECT_TRUE(check.summary.starts_with(std::string("The REST API listens on ") + c.where + ", "))
            << check.summary;
        EXPECT_EQ(check.fix.has_value(), !c.ok);
    }
}

// Off, on but not run (--check), under way, and each outcome of this start.
TEST_F(DoctorTest, TheBeaconAndUpgradeChecksSayOnOffAndTheLastResult) {
    struct Case {
        const char* name;
        bool on;
        std::function<void(gateway::CallsOut&)> outcome;  // nothing: no start ran (--check)
        bool ok;
        std::string beacon;
        std::string upgrade;
    };
    const std::vector<Case> cases = {
        {"off", false, {}, true, "off (--usage_beacon false)", "off (--upgrade_check false)"},
        {"on, for --check",
         true,
         {},
         true,
         "on: sent to http://usage.example/usage at each start (--usage_beacon false turns it off)",
         "on: asks https://downloads.example/Telvane.txt at each start (--upgrade_check false turns it off)"},
        {"answered", true,
         [](gateway::CallsOut& calls) {
             calls.beacon_done("");
             calls.upgrade_done(true, false);
         },
         true, "on: sent to http://usage.example/usage at this start",
         "on: https://downloads.example/Telvane.txt names this build; it is the newest"},
        {"a newer build", true,
         [](gateway::CallsOut& calls) {
             calls.beacon_done("");
             calls.upgrade_done(true, true);
         },
         true, "on: sent to http://usage.example/usage at this start",
         "on: https://downloads.example/Telvane.txt names a newer build"},
        {"failed", true,
         [](gateway::CallsOut& calls) {
             calls.beacon_done("Connection refused\nmore");
             calls.upgrade_done(false, true);
         },
         false, "on: sending it to http://usage.example/usage at this start failed: Connection refused",
         "on: https://downloads.example/Telvane.txt gave no answer at this start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gateway::DoctorSetup with = setup();
        with.usage_beacon = c.on;
        with.upgrade_check = c.on;
        if (c.outcome) {
            auto calls = std::make_shared<gateway::CallsOut>();
            c.outcome(*calls);
            with.calls_out = calls;
        }
        const gateway::Doctor checks = doctor(with);
        const gateway::Check beacon = checks.check_usage_beacon();
        const gateway::Check upgrade = checks.check_upgrade_check();
        EXPECT_EQ(beacon.summary, c.beacon);
        EXPECT_EQ(upgrade.summary, c.upgrade);
        EXPECT_EQ(beacon.ok, c.ok);
        EXPECT_EQ(upgrade.ok, c.ok);
        EXPECT_EQ(beacon.fix.has_value(), !c.ok);
    }
    gateway::DoctorSetup sending = setup();
    sending.calls_out = std::make_shared<gateway::CallsOut>();
    const gateway::Check under_way = doctor(sending).check_usage_beacon();
    EXPECT_TRUE(under_way.ok);
    EXPECT_EQ(under_way.summary, "on: being sent to http://usage.example/usage");
}

// The adb program says its version; the server must answer in a running gateway, not for --check.
TEST_F(DoctorTest, TheAdbCheckAsksTheProgramAndTheServer) {
    test::ScriptedAdbServer server("none");
    adb.answer(ADB_VERSION_OUTPUT);
    {
        const ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(server.port()));
        const gateway::Check check = doctor(setup()).check_adb();
        EXPECT_TRUE(check.ok) << check.summary;
        EXPECT_EQ(check.summary, "adb 1.0.41 at /usr/lib/adb-here/adb, server on 127.0.0.1:" +
                                     std::to_string(server.port()) + " (protocol 41)");
    }
    const int closed = test::free_loopback_port();
    const ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(closed));
    gateway::Check check = doctor(setup()).check_adb();
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.summary, "adb 1.0.41 at /usr/lib/adb-here/adb, but no adb server answers on 127.0.0.1:" +
                                 std::to_string(closed));
    gateway::DoctorSetup for_check = setup();
    for_check.gateway_running = false;
    check = doctor(for_check).check_adb();
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.summary, "adb 1.0.41 at /usr/lib/adb-here/adb, no server on 127.0.0.1:" +
                                 std::to_string(closed) + " yet (the gateway starts one at its start)");

    adb.answer("error: something else\n");
    check = doctor(setup()).check_adb();
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.summary,
              "The adb program at " + adb.path() + " did not say its version: error: something else");

    gateway::DoctorSetup missing = setup();
    missing.adb_command = (dir / "no-adb").string();
    check = doctor(missing).check_adb();
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.summary, "No adb program at " + missing.adb_command + ": No such file or directory");
}

TEST_F(DoctorTest, WithoutASystemBusTheMdnsCheckFails) {
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    const gateway::Check check = doctor(setup()).check_mdns();
    EXPECT_FALSE(check.ok);
    EXPECT_TRUE(check.summary.starts_with("The mDNS daemon is not reachable (")) << check.summary;
    EXPECT_EQ(check.fix,
              "Install and start avahi-daemon (apt install avahi-daemon; systemctl start avahi-daemon)");
}

// Reports asked for at once share one run: adb's version is asked once for all of them; a report
// asked for later runs the checks again.
TEST_F(DoctorTest, ReportsAskedForAtOnceShareOneRun) {
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    adb.answer(ADB_VERSION_OUTPUT);
    adb.hang(std::chrono::milliseconds(300));  // each run lasts a while, so that the askers meet
    gateway::Doctor checks = doctor(setup());
    std::vector<std::future<std::vector<gateway::Check>>> reports;
    for (int i = 0; i < 16; ++i)
        reports.push_back(std::async(std::launch::async, [&checks] { return checks.report(); }));
    for (auto& report : reports)
        EXPECT_EQ(report.get().size(), 8u);
    EXPECT_EQ(adb.runs().size(), 1u);
    EXPECT_TRUE(test::eventually([&] {
        checks.report();
        return adb.runs().size() >= 2;
    })) << "a later report never ran the checks again";

    const nlohmann::ordered_json json = gateway::Doctor::to_json(checks.report());
    EXPECT_EQ(json["ok"], false);
    std::vector<std::string> names;
    for (const auto& check : json["checks"]) {
        names.push_back(check["name"]);
        EXPECT_EQ(check["fix"].is_null(), check["ok"].get<bool>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"adb", "vnc_app", "storage_folder", "log_folder", "mdns",
                                               "listen_address", "usage_beacon", "upgrade_check"}));
}

}  // namespace
}  // namespace telvane
