// The doctor through the real program: `telvane --check` and GET /diagnostics on a root without
// the VNC server app, with it, and with a log folder the gateway cannot write; the start's
// warnings; the route behind the Host and Origin guard, and under a flood. Then the options that
// turn the beacon and the upgrade check off, against an HTTP server of the test's own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/constants.hpp"
#include "support/apk_builder.hpp"
#include "support/eventually.hpp"
#include "support/fake_adb_program.hpp"
#include "support/fake_adb_server.hpp"
#include "support/gateway_process.hpp"
#include "support/mdns_lab.hpp"
#include "support/net_namespace.hpp"
#include "support/test_http_server.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string AVAHI_DAEMON = "/usr/sbin/avahi-daemon";
const std::string DBUS_DAEMON = "/usr/bin/dbus-daemon";
constexpr const char* ADB_VERSION_OUTPUT =
    "Android Debug Bridge version 1.0.41\nVersion 34.0.4-debian\nInstalled as /usr/lib/adb-here/adb\n";

// The adb server of a gateway under test: a scripted one that knows no device.
struct ScriptedServerOf {
    test::ScriptedAdbServer adb_server{"none"};
};

// The real program from a root of its own with a fake adb that says its version, a scripted adb
// server, off the system bus.
class DoctorRun : private ScriptedServerOf, public test::GatewayProcess {
  public:
    explicit DoctorRun(std::vector<std::string> env = {})
        : test::GatewayProcess(test::GatewayOptions{.env = with_adb_server(std::move(env)),
                                                    .adb_script = test::FAKE_ADB_PROGRAM}) {
        test::write_text_file(adb_folder() / "out", ADB_VERSION_OUTPUT);
    }

    fs::path adb_folder() const { return root() / "Resources/adb/Linux/1.0.41"; }
    std::uint16_t adb_server_port() const { return adb_server.port(); }
    fs::path apk() const {
        return root() / "Resources/ZentrieVncServer/app/build/outputs/apk/debug" /
               automation::ZENTRIE_VNC_SERVER_APK_NAME;
    }
    std::size_t adb_version_runs() const {
        std::size_t count = 0;
        for (const auto& words : test::FakeAdbProgram::runs_in(adb_folder()))
            count += words == std::vector<std::string>{"version"};
        return count;
    }

    // `telvane --check` with these options: its exit status and what it printed.
    std::pair<std::optional<int>, std::string> check(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "--check");
        start(args);
        const std::optional<int> ended = wait_for_exit(60s);
        return {ended, console()};
    }

    nlohmann::json diagnostics() const { return nlohmann::json::parse(request("GET", "/diagnostics").body); }

  private:
    // Off the system bus unless `env` names a bus of the test's own.
    std::vector<std::string> with_adb_server(std::vector<std::string> env) const {
        env.insert(env.begin(), test::NO_SYSTEM_BUS);
        env.push_back("ANDROID_ADB_SERVER_PORT=" + std::to_string(adb_server.port()));
        return env;
    }
};

bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The check of that name in a /diagnostics answer.
nlohmann::json check_named(const nlohmann::json& report, const std::string& name) {
    for (const auto& check : report["checks"])
        if (check["name"] == name) return check;
    return nullptr;
}

std::string line_of(const std::string& text, const std::string& name) {
    for (const std::string& prefix : {"ok      " + name + ": ", "FAILED  " + name + ": "}) {
        const auto at = text.find(prefix);
        if (at != std::string::npos) return text.substr(at, text.find('\n', at) - at);
    }
    return {};
}

// What `--check` prints for the VNC server app and the log folder, and its exit status: every
// failing check fails it (here also the mDNS daemon, which is kept out of reach).
TEST(DoctorCheckTest, CheckPrintsTheChecksAndExitsOneWhenOneFails) {
    if (const auto reason = test::apk_builder_unavailable()) GTEST_SKIP() << *reason;
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(DoctorRun&)> arrange;  // the options
        std::string check;
        std::function<std::string(DoctorRun&)> line;
    };
    const std::vector<Case> cases = {
        {"no APK",
         [](DoctorRun& run) {
             fs::remove(run.apk());
             return std::vector<std::string>{};
         },
         "vnc_app",
         [](DoctorRun& run) {
             return "FAILED  vnc_app: The VNC server app is missing: " + run.apk().string() +
                    " Fix: Put the VNC server app's APK at " + run.apk().string() +
                    " (see README, 'The VNC server app')";
         }},
        {"the stand-in, no APK at all", [](DoctorRun&) { return std::vector<std::string>{}; }, "vnc_app",
         [](DoctorRun& run) {
             return "FAILED  vnc_app: " + run.apk().string() +
                    " is no APK that aapt can read: ERROR: dump failed because no AndroidManifest.xml found "
                    "Fix: "
                    "Replace " +
                    run.apk().string() + " with the VNC server app's APK (see README, 'The VNC server app')";
         }},
        {"the app's APK",
         [](DoctorRun& run) {
             test::build_apk(run.apk(), automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME, 41, "3.1.0");
             return std::vector<std::string>{};
         },
         "vnc_app",
         [](DoctorRun& run) {
             return "ok      vnc_app: " + std::string(automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME) +
                    " version 3.1.0 (code 41) at " + run.apk().string();
         }},
        {"a log file that is a folder",
         [](DoctorRun& run) {
             fs::create_directories(run.root() / "logs/Telvane.log");
             return std::vector<std::string>{"--logdirectory", (run.root() / "logs").string()};
         },
         "log_folder",
         [](DoctorRun& run) {
             const std::string logs = (run.root() / "logs").string();
             return "FAILED  log_folder: The log file " + logs +
                    "/Telvane.log cannot be written: Is a directory Fix: Make " + logs +
                    " a folder the gateway's user may write, or name another with --logdirectory";
         }},
        {"a log folder nobody may write",
         [](DoctorRun&) {
             return std::vector<std::string>{"--logdirectory", "/sys"};
         },
         "log_folder",
         [](DoctorRun&) {
             return std::string(
                 "FAILED  log_folder: No file can be written in /sys: Permission denied Fix: Make "
                 "/sys a folder the gateway's user may write, or name another with --logdirectory");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoctorRun run;
        const auto [status, printed] = run.check(c.arrange(run));
        EXPECT_TRUE(exited_with(status, 1)) << test::describe_wait_status(status) << "\n" << printed;
        EXPECT_EQ(line_of(printed, c.check), c.line(run)) << printed;
        EXPECT_TRUE(line_of(printed, "mdns").starts_with("FAILED  mdns: The mDNS daemon is not reachable"))
            << printed;
        EXPECT_EQ(line_of(printed, "adb"),
                  "ok      adb: adb 1.0.41 at /usr/lib/adb-here/adb, server on 127.0.0.1:" +
                      std::to_string(run.adb_server_port()) + " (protocol 41)")
            << printed;
        // Nothing started: no log written, the port never taken, adb asked only its version.
        EXPECT_FALSE(fs::exists(run.home() / ".Telvane/Logs/Telvane.log"));
        EXPECT_EQ(printed.find(") - "), std::string::npos) << printed;
        EXPECT_EQ(test::FakeAdbProgram::runs_in(run.adb_folder()),
                  (std::vector<std::vector<std::string>>{{"version"}}));
    }
}

// All well: the app's APK, writable folders, adb and its server, loopback, and an mDNS daemon
// (the test's own, on a private system bus, in a network namespace of the test's): exit status 0.
TEST(DoctorCheckTest, CheckExitsZeroWhenAllIsWell) {
    if (const auto reason = test::apk_builder_unavailable()) GTEST_SKIP() << *reason;
    if (const auto reason = test::net_namespace_unavailable()) GTEST_SKIP() << *reason;
    for (const std::string& program : {AVAHI_DAEMON, DBUS_DAEMON})
        if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << program;
    test::TempDir lab;
    const fs::path bus = lab / "system_bus_socket";
    test::NetNamespace daemon_side("doctor");
    test::NetNamespace other_side("doctorpeer");
    const auto pair = test::free_ipv4_pair();
    const auto veth = daemon_side.add_veth({pair.outer}, {pair.inner}, &other_side);
    test::write_text_file(lab / "bus.conf", test::bus_config(bus));
    test::write_text_file(lab / "avahi.conf", test::avahi_config(veth.inner, "tv-doctor"));
    daemon_side.spawn(
        {DBUS_DAEMON, "--config-file=" + (lab / "bus.conf").string(), "--nofork", "--nopidfile"},
        (lab / "bus.log").string());
    ASSERT_TRUE(test::eventually([&] { return test::connectable(bus); })) << "the test bus did not start";
    // `ip netns exec` gives the daemon a mount namespace of its own: a /run of its own.
    daemon_side.spawn(
        {"sh", "-c",
         "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
             bus.string() + " exec " + AVAHI_DAEMON + " --no-drop-root --no-chroot --no-rlimits -f " +
             (lab / "avahi.conf").string()},
        (lab / "avahi.log").string());
    ASSERT_TRUE(test::eventually([&] {
        return test::read_text_file(lab / "avahi.log").find("Server startup complete") != std::string::npos;
    })) << test::read_text_file(lab / "avahi.log");

    DoctorRun run({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus.string()});
    test::build_apk(run.apk(), automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME);
    const auto [status, printed] = run.check({"--logdirectory", (run.root() / "logs").string()});
    EXPECT_TRUE(exited_with(status, 0)) << test::describe_wait_status(status) << "\n" << printed;
    EXPECT_TRUE(line_of(printed, "mdns").starts_with("ok      mdns: ")) << printed;
    std::istringstream lines(printed);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_TRUE(line.starts_with("ok      ")) << line;
    EXPECT_EQ(count, 8) << printed;
}

// A running gateway answers the same checks as JSON and warned of the failing ones at its start;
// a log folder that goes away is found at the next report.
TEST(DoctorDiagnosticsTest, TheRouteAnswersTheChecksOfTheRunningGateway) {
    if (const auto reason = test::apk_builder_unavailable()) GTEST_SKIP() << *reason;
    for (const bool with_apk : {false, true}) {
        SCOPED_TRACE(with_apk ? "with the app's APK" : "without an APK");
        DoctorRun run;
        if (with_apk) {
            test::build_apk(run.apk(), automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME);
        } else {
            fs::remove(run.apk());
        }
        run.start({"--logdirectory", (run.root() / "logs").string()});
        ASSERT_TRUE(run.wait_until_serving()) << run.console();
        const nlohmann::json report = run.diagnostics();
        EXPECT_EQ(report["ok"], false) << report.dump(1);  // the mDNS daemon is out of reach
        std::vector<std::string> names;
        for (const auto& check : report["checks"])
            names.push_back(check["name"]);
        EXPECT_EQ(names, (std::vector<std::string>{"adb", "vnc_app", "storage_folder", "log_folder", "mdns",
                                                   "listen_address", "usage_beacon", "upgrade_check"}));
        const nlohmann::json vnc_app = check_named(report, "vnc_app");
        EXPECT_EQ(vnc_app["ok"], with_apk) << vnc_app.dump();
        EXPECT_EQ(vnc_app["fix"].is_null(), with_apk) << vnc_app.dump();
        EXPECT_EQ(check_named(report, "log_folder")["ok"], true) << report.dump(1);
        EXPECT_EQ(check_named(report, "adb")["ok"], true) << report.dump(1);
        EXPECT_EQ(check_named(report, "listen_address")["ok"], true);
        // The lab's beacon and upgrade check go to a closed port: both failed at this start.
        EXPECT_EQ(check_named(report, "usage_beacon")["ok"], false) << report.dump(1);
        EXPECT_EQ(check_named(report, "upgrade_check")["ok"], false) << report.dump(1);

        const std::string warning =
            "(WARNING) - Check vnc_app failed: The VNC server app is missing: " + run.apk().string() +
            " Fix: Put the VNC server app's APK at ";
        ASSERT_TRUE(run.wait_for_log("(WARNING) - Check mdns failed: ")) << run.log();
        EXPECT_EQ(run.log().find(warning) != std::string::npos, !with_apk) << run.log();
        EXPECT_EQ(run.log().find("(WARNING) - Check log_folder failed"), std::string::npos) << run.log();

        // The log folder replaced by a plain file while the gateway runs.
        fs::rename(run.root() / "logs", run.root() / "logs.gone");
        test::write_text_file(run.root() / "logs", "not a folder");
        nlohmann::json log_folder;
        EXPECT_TRUE(test::eventually([&] {
            log_folder = check_named(run.diagnostics(), "log_folder");
            return log_folder["ok"] == false;
        })) << log_folder.dump();
        EXPECT_EQ(log_folder["summary"], (run.root() / "logs").string() + " is not a folder");
        run.signal(SIGTERM);
        EXPECT_TRUE(exited_with(run.wait_for_exit(60s), 0)) << run.console();
    }
}

// A web page elsewhere cannot read the report, nor reach it through a rebound name; a flood of
// requests runs the checks no more often than one report at a time, and the gateway keeps
// serving.
TEST(DoctorDiagnosticsTest, AHostileWebPageAndAFloodChangeNothing) {
    DoctorRun run;
    run.start();
    ASSERT_TRUE(run.wait_until_serving()) << run.console();
    ASSERT_TRUE(run.wait_for_log("(WARNING) - Check mdns failed: ")) << run.log();

    EXPECT_EQ(run.request("GET", "/diagnostics", {{"Host", "evil.example"}}).status, 421);
    const http::HttpResponse foreign =
        run.request("GET", "/diagnostics", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 200);
    for (const auto& [name, value] : foreign.headers)
        EXPECT_NE(name, "Access-Control-Allow-Origin") << value;
    const std::string own = "http://127.0.0.1:" + std::to_string(run.port());
    bool allowed = false;
    for (const auto& [name, value] : run.request("GET", "/diagnostics", {{"Origin", own}}).headers)
        allowed = allowed || (name == "Access-Control-Allow-Origin" && value == own);
    EXPECT_TRUE(allowed);

    const std::size_t before = run.adb_version_runs();
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 64; ++i)
        answers.push_back(
            std::async(std::launch::async, [&run] { return run.request("GET", "/diagnostics").status; }));
    for (auto& answer : answers)
        EXPECT_EQ(answer.get(), 200);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // One run per report's life time (2 s) at most, plus the one under way when the flood began.
    EXPECT_LE(run.adb_version_runs() - before, static_cast<std::size_t>(seconds / 2) + 2)
        << "over " << seconds << " s";
    EXPECT_EQ(run.request("GET", "/checkhealth").body, "{\"success\":true}\n");
    run.signal(SIGTERM);
    EXPECT_TRUE(exited_with(run.wait_for_exit(60s), 0)) << run.console();
}

// --usage_beacon false and --upgrade_check false: nothing reaches the test's own server for
// what is off, the rest still does; check-for-upgrade says whether the check ran.
TEST(DoctorOptionsTest, TheBeaconAndTheUpgradeCheckAreSentOnlyWhenOn) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> requests;  // method and target, in order
        std::string upgrade_answer;
        std::string beacon_summary_start;
    };
    const std::vector<Case> cases = {
        {"both on",
         {},
         {"POST /usage", "GET /downloads/Lumvik/Telvane.txt"},
         "{\"newVersion\":true,\"checkAnswered\":true,\"checkRan\":true}\n",
         "on: sent to "},
        {"beacon off",
         {"--usage_beacon", "false"},
         {"GET /downloads/Lumvik/Telvane.txt"},
         "{\"newVersion\":true,\"checkAnswered\":true,\"checkRan\":true}\n",
         "off (--usage_beacon false)"},
        {"upgrade check off",
         {"--upgrade_check=no"},
         {"POST /usage"},
         "{\"newVersion\":false,\"checkAnswered\":false,\"checkRan\":false}\n",
         "on: sent to "},
        {"both off",
         {"--usage_beacon", "0", "--upgrade_check", "off"},
         {},
         "{\"newVersion\":false,\"checkAnswered\":false,\"checkRan\":false}\n",
         "off (--usage_beacon false)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestHttpServer calls_out([](const test::ReceivedRequest& request) {
            if (request.method == "GET") return test::answer(200, "Linux 9999\n");
            return test::answer(200, "{}");
        });
        DoctorRun run({"TELVANE_USAGE_URL=" + calls_out.url("/usage"),
                       "TELVANE_VERSION_URL=" + calls_out.url("/downloads/Lumvik/Telvane.txt")});
        run.start(c.args);
        ASSERT_TRUE(run.wait_until_serving()) << run.console();
        EXPECT_EQ(run.request("GET", "/check-for-upgrade").body, c.upgrade_answer);
        ASSERT_TRUE(calls_out.wait_for_requests(c.requests.size(), test::WAIT_LIMIT));
        ASSERT_TRUE(run.wait_for_log("(WARNING) - Check mdns failed: ")) << run.log();
        EXPECT_TRUE(check_named(run.diagnostics(), "usage_beacon")["summary"].get<std::string>().starts_with(
            c.beacon_summary_start));
        run.signal(SIGTERM);
        EXPECT_TRUE(exited_with(run.wait_for_exit(60s), 0)) << run.console();
        // Ended: nothing more can come.
        std::vector<std::string> seen;
        for (const auto& request : calls_out.requests())
            seen.push_back(request.method + " " + request.target);
        EXPECT_EQ(seen, c.requests);
        EXPECT_EQ(run.log().find("Sending beacon data...") != std::string::npos,
                  c.beacon_summary_start.starts_with("on"));
    }
}

}  // namespace
}  // namespace telvane
