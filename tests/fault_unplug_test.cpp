// A phone unplugged at each phase of an automation start: the start ends within its bound, the
// device leaves the registry and is released, and no port, process or listening socket stays
// behind. The real device listener, device manager, devices and automation, the real adb and a
// simulated phone that leaves as a given command reaches it; the waits of automation shortened.
#include "device/device_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adb/adb_listener.hpp"
#include "adb/constants.hpp"
#include "automation/automation_factory.hpp"
#include "automation/constants.hpp"
#include "automation/strings.hpp"
#include "device/constants.hpp"
#include "device/strings.hpp"
#include "gateway/device_reports.hpp"
#include "net/port_registry.hpp"
#include "support/gateway_lab.hpp"
#include "support/leftovers.hpp"
#include "support/loop_thread.hpp"
#include "support/proc_table.hpp"
#include "support/recording_sink.hpp"
#include "support/sim_phone.hpp"
#include "support/test_http_server.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string PACKAGE = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME;
const std::string SETTINGS_FILE = std::string(device::PHONE_STORAGE_PATH) + device::PHONE_CONFIG_NAME;

// Each retried step gives up after a few seconds (enough for a loaded machine: the phones' starts
// run side by side, so a phase that ends by a retry costs this once); a sequence's time limit is
// 3 % of the gateway's (steps x shell_timeout x 30 ms).
constexpr double RETRY_WAIT = 4.0;
constexpr double TIME_LIMIT_SECOND = 0.03;
// The lengths of the gateway's start and stop sequences.
constexpr std::size_t START_STEPS = 33;
constexpr std::size_t STOP_STEPS = 11;
std::chrono::milliseconds limit_of(std::size_t steps) {
    return std::chrono::milliseconds(
        static_cast<long>(steps * adb::SHELL_TIMEOUT * TIME_LIMIT_SECOND * 1000));
}

std::string executing(const std::string& step) {
    return "Executing execution sequence call '" + step + "'";
}

// The gateway's device side in this process: a device manager whose devices run on a loop of the
// test's own, reached through a small REST endpoint by the real device listener polling the
// simulator's adb server. Each device gets a log of its own, and the test keeps a weak reference to
// each device it makes, to see it released once its last task has ended.
class UnplugFaultTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (test::SimPhone::available()) phone = new test::SimPhone();
    }
    static void TearDownTestSuite() {
        delete phone;
        phone = nullptr;
    }

    void SetUp() override {
        if (!phone) GTEST_SKIP() << "needs " << test::REAL_ADB << " and " << test::PYTHON;
        ASSERT_FALSE(phone->serial().empty()) << "the simulator did not come up";
        phone->post("knobs", {{"unplug_on", nullptr}});
        if (phone->state()["state"] != "online") phone->post("plug");
        test::write_text_file(apk_dir / automation::ZENTRIE_VNC_SERVER_APK_NAME,
                              "stand-in for the VNC server app");

        automation::AutomationTimings timings;
        timings.first_look = 200ms;
        timings.monitor_period = 100ms;
        timings.boot_wait = RETRY_WAIT;
        timings.activity_wait = RETRY_WAIT;
        timings.apk_register_wait = RETRY_WAIT;
        timings.time_limit_second = std::chrono::duration<double>(TIME_LIMIT_SECOND);
        device::DeviceEnvironment environment{
            .loop = loop.executor(), .adb_command = test::REAL_ADB, .storage_folder = test::storage_folder()};
        manager = std::make_unique<device::DeviceManager>(
            [this, environment, timings](const std::string& serial) mutable {
                std::lock_guard lock(made_lock);
                auto& sink = device_sinks[serial];
                if (!sink) sink = std::make_shared<test::RecordingSink>();
                environment.logger = std::make_shared<spdlog::logger>("device " + serial, sink);
                environment.automation = automation::make_automation_factory(
                    test::automation_environment(environment.logger, apk_dir.path(), timings, RETRY_WAIT));
                auto device = device::Device::create(serial, logs.path(), false, ports, environment);
                made[serial] = device;
                return device;
            },
            logger, loop.executor());
        rest = std::make_unique<test::TestHttpServer>([this](const test::ReceivedRequest& request) {
            // POST /devices/<serial>/<action>, as the listener sends them.
            const std::string path = request.target.substr(std::string("/devices/").size());
            const auto slash = path.rfind('/');
            const util::ResultPair pair =
                manager->post_device_action(path.substr(0, slash), path.substr(slash + 1));
            return test::answer(pair.status, pair.body.dump());
        });
        listener = std::make_unique<adb::AdbListener>(gateway::post_device_updates(rest->url(""), 5s),
                                                      test::REAL_ADB, logger);
        listening = asio::co_spawn(loop.context(), listener->start(), asio::use_future);
        leftovers.retake();
    }

    // Every device task has ended before the port manager and the loop go.
    void TearDown() override {
        if (!listener) return;
        listener->stop();
        listening.wait_for(10s);
        loop.run(manager->shutdown_manager());
        manager.reset();
        EXPECT_TRUE(test::eventually(
            [this] {
                std::lock_guard lock(made_lock);
                return std::all_of(made.begin(), made.end(),
                                   [](const auto& entry) { return entry.second.expired(); });
            },
            15s));
    }

    // The device the registry holds for the serial, once its initialisation has ended.
    std::shared_ptr<device::Device> taken_in(const std::string& serial) {
        std::shared_ptr<device::Device> device;
        const std::string last = fmt::format(device::LOG_DEVICE_LOG_DIRECTORY, serial, logs.path().string());
        test::eventually(
            [&] {
                const util::ResultPair log = manager->get_device_action(serial, "log");
                if (log.status != 200 || log.body.empty() || log.body.back() != last) return false;
                std::lock_guard lock(made_lock);
                device = made[serial].lock();
                return device != nullptr;
            },
            20s);
        return device;
    }

    // Ports of its own outside the host's ephemeral port range, which no client connection of the
    // host holds (see test::free_loopback_port); once the phone's settings file has them, so
    // that the save they cause is over.
    void give_own_ports(const std::string& serial) {
        const int remote = test::free_loopback_port();
        manager->update_settings(serial,
                                 {{"vnc_port", test::free_loopback_port()}, {"remote_adb_port", remote}});
        const std::string saved = "remote_adb_port = " + std::to_string(remote) + "\n";
        EXPECT_TRUE(test::eventually([&] {
            const auto file = phone->control("GET", "/devices/" + serial + "/file?path=" + SETTINGS_FILE);
            return file["exists"] == true &&
                   file["content"].get<std::string>().find(saved) != std::string::npos;
        }));
    }

    bool registered(const std::string& serial) const { return manager->get_device(serial).status == 200; }
    std::string status(const std::string& serial) const {
        return manager->get_device(serial).body.value("automation_status", "");
    }
    // What the devices of the serial logged.
    test::RecordingSink& device_log(const std::string& serial) {
        std::lock_guard lock(made_lock);
        return *device_sinks.at(serial);
    }
    // The steps its devices ran and the errors they logged, for messages.
    std::string steps_of(const std::string& serial) {
        std::string text;
        for (const test::LogRecord& record : device_log(serial).records())
            if (record.text.starts_with("Executing") || record.level >= spdlog::level::err)
                text += "\n  " + record.text;
        return text;
    }
    std::string phone_state(const std::string& serial) const {
        return phone->control("GET", "/devices/" + serial)["state"];
    }

    // What every test leaves: no port registered, no socket listening but the test's own, no
    // process but the simulator.
    void expect_nothing_behind() {
        leftovers.expect_none_left(ports.used_ports());
        EXPECT_FALSE(sink->holds_prefix(spdlog::level::err, "Error occurred taking action"))
            << "a task failed";
    }

    static test::SimPhone* phone;
    test::TempDir apk_dir;
    test::TempDir logs;
    test::LoopThread loop;
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("unplug_fault_test", sink);
    net::PortRegistry ports{"127.0.0.1", logger};
    std::unique_ptr<device::DeviceManager> manager;
    std::mutex made_lock;
    std::map<std::string, std::weak_ptr<device::Device>> made;                 // guarded by made_lock
    std::map<std::string, std::shared_ptr<test::RecordingSink>> device_sinks;  // guarded by made_lock
    std::unique_ptr<test::TestHttpServer> rest;
    std::unique_ptr<adb::AdbListener> listener;
    std::future<void> listening;
    test::LeftoverCheck leftovers;  // taken again once the listener and its endpoint run
};

test::SimPhone* UnplugFaultTest::phone = nullptr;

// One phone per phase, all started at once; each leaves as one command of its start reaches it.
TEST_F(UnplugFaultTest, APhoneUnpluggedAtAnyPhaseOfAStartLeavesNothingBehind) {
    struct Phase {
        std::string name;
        std::string command;    // the phone leaves as a command holding this arrives
        std::string last_step;  // the start step that fails for it
        std::string next_step;  // the start step that never runs
    };
    const std::vector<Phase> phases = {
        {"boot check", "getprop init.svc.bootanim", "check device booted correctly",
         "check for reverse connection wifi"},
        // The removal of an earlier app (which first asks whether there is one) goes on whatever it
        // finds; the ports are taken and the installation is the first to fail.
        {"app removal", "pm list packages com.zentrie", "check android vnc server",
         "check vnc server keyboard"},
        {"app installation", "install", "check android vnc server", "check vnc server keyboard"},
        {"keyboard selection", "ime set", "check vnc server keyboard",
         "ensure keep connected is true if never_share"},
        {"settings file rename", ":mv ", "save settings to device", "turn on screen to check for keyboard"},
        {"screen wake", "input keyevent 224", "turn on screen to check for keyboard",
         "unlock screen to check for keyboard"},
        {"app launch", "am start", "start vnc server running on device", "wait for input activity"},
        {"input window wait", "dumpsys window windows", "wait for input activity", "toggle keyboard on"},
        {"keyboard toggle", "input keyevent 108", "wait for keyboard to be visible",
         "toggle keyboard visibility"},
    };
    const nlohmann::json added = phone->control(
        "POST", "/devices", {{"count", phases.size()}, {"plug", true}, {"knobs", nlohmann::json::object()}});
    std::vector<std::string> serials;
    std::vector<std::weak_ptr<device::Device>> devices;
    for (const auto& added_phone : added["devices"]) {
        serials.push_back(added_phone["serial"]);
        devices.push_back(taken_in(serials.back()));
        ASSERT_FALSE(devices.back().expired()) << serials.back() << " was not taken in";
        give_own_ports(serials.back());
    }
    for (std::size_t i = 0; i < phases.size(); ++i)
        phone->control("POST", "/devices/" + serials[i] + "/knobs", {{"unplug_on", phases[i].command}});
    const auto asked = std::chrono::steady_clock::now();
    for (const std::string& serial : serials)
        ASSERT_EQ(manager->post_device_action(serial, "start").status, 200);

    // The listener takes each device out of the registry; its stop runs, its start ends, and
    // nothing holds it any more.
    const auto bound = limit_of(START_STEPS) + limit_of(STOP_STEPS);
    for (std::size_t i = 0; i < phases.size(); ++i) {
        const Phase& phase = phases[i];
        const std::string& serial = serials[i];
        SCOPED_TRACE(phase.name + " " + serial);
        ASSERT_TRUE(test::eventually([&] { return phone_state(serial) == "unplugged"; }, bound))
            << "the phone never received '" << phase.command << "'; its start went:" << steps_of(serial);
        EXPECT_TRUE(test::eventually([&] { return !registered(serial); }, 5s));
        EXPECT_TRUE(test::eventually([&] { return devices[i].expired(); }, bound + 5s))
            << "the device is still held";
        EXPECT_LE(std::chrono::steady_clock::now() - asked, bound);
        test::RecordingSink& log = device_log(serial);
        EXPECT_TRUE(log.holds({spdlog::level::err, fmt::format(automation::LOG_FAILED_START, serial)}));
        EXPECT_TRUE(
            log.holds({spdlog::level::info, fmt::format(automation::LOG_AUTOMATION_SHUT_DOWN, serial)}))
            << "the removal stops automation";
        EXPECT_TRUE(log.holds({spdlog::level::info, executing(phase.last_step)}));
        EXPECT_FALSE(log.holds({spdlog::level::info, executing(phase.next_step)}));
    }
    expect_nothing_behind();
}

// Unplugged while automation is on: the monitor or the removal stops it, the device is released,
// and everything the start had taken is given back.
TEST_F(UnplugFaultTest, APhoneUnpluggedWhileOnLeavesNothingBehind) {
    const std::string serial = phone->serial();
    std::weak_ptr<device::Device> device = taken_in(serial);
    ASSERT_FALSE(device.expired()) << "the phone was not taken in";
    give_own_ports(serial);
    ASSERT_EQ(manager->post_device_action(serial, "start").status, 200);
    ASSERT_TRUE(test::eventually([&] { return status(serial) == "on"; }, limit_of(START_STEPS)))
        << steps_of(serial);
    ASSERT_TRUE(phone->state()["running"].contains(PACKAGE));
    ASSERT_FALSE(ports.used_ports().at(serial).empty());

    phone->post("unplug");
    EXPECT_TRUE(test::eventually([&] { return !registered(serial); }, 5s));
    EXPECT_TRUE(test::eventually([&] { return device.expired(); }, limit_of(STOP_STEPS) * 2 + 5s))
        << "the device is still held";
    EXPECT_TRUE(device_log(serial).holds(
        {spdlog::level::info, fmt::format(automation::LOG_AUTOMATION_SHUT_DOWN, serial)}));
    expect_nothing_behind();
    phone->post("plug");
}

}  // namespace
}  // namespace telvane
