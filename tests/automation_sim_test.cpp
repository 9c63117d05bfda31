// Automation end to end through the real adb and the device simulator: the start, stop and reset
// sequences with every step real, what the phone received, and the monitor seeing the app die.
#include "automation/automation_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation/constants.hpp"
#include "device/constants.hpp"
#include "net/port_registry.hpp"
#include "support/eventually.hpp"
#include "support/recording_sink.hpp"
#include "support/sim_phone.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string PACKAGE = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME;
const std::string SETTINGS_FILE = std::string(device::PHONE_STORAGE_PATH) + device::PHONE_CONFIG_NAME;

// The texts of what the phone received after `since`: the shell command, or the service.
std::vector<std::string> received(const test::SimPhone& phone, long since) {
    // An entry that has a command gives the service, a space and the command; one without gives
    // the service alone. Tests can so look for either kind with a plain text fragment.
    std::vector<std::string> texts;
    for (const auto& entry : phone.commands(since)) {
        texts.push_back(entry.value("service", ""));
        if (entry.contains("command")) texts.back() += " " + entry["command"].dump();
    }
    return texts;
}

// Serves as a mark: taken before an action and given to received(), it leaves out what the phone
// got earlier, also from other tests, since they share the phone. It is 0 when the phone has
// received nothing yet.
long last_seq(const test::SimPhone& phone) {
    const auto all = phone.commands();
    return all.empty() ? 0 : all.back()["seq"].get<long>();
}

// For failure messages: each line starts on a new, indented line, and an empty list gives an empty
// text.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += "\n  " + line;
    return text;
}

// Each fragment is found in a later line than the one before it.
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& fragments) {
    // `at` only moves forward, and lines that match no fragment are passed over. For the lines a,
    // x, b and the fragments a, b, the first is found at 0, the search goes on from 1 and the
    // second is found at 2.
    auto at = lines.begin();
    for (const auto& fragment : fragments) {
        at = std::find_if(at, lines.end(),
                          [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
        if (at == lines.end())
            return ::testing::AssertionFailure()
                   << "'" << fragment << "' missing or out of order in:" << joined(lines);
        // Steps past the line just used, so a fragment listed twice needs two lines. The expected
        // start relies on this, as it names "dumpsys window windows" twice.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// Used to show that something was not sent, which in_order() cannot do.
bool any_holds(const std::vector<std::string>& lines, const std::string& fragment) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

// One simulator for the whole file (it takes a moment to come up); each test sets the phone's
// properties, Wi-Fi, screen and settings file it relies on, and brings its own automation.
class AutomationSimTest : public ::testing::Test {
  protected:
    // Without the needed programs `phone` stays null, and SetUp then skips each test.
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
        serial = phone->serial();
        phone->post("props", {{"ro.build.version.sdk", "29"}});
        phone->post("wifi", {{"on", true}});
        phone->post("screen", {{"on", false}, {"locked", true}, {"secure", false}});
        phone->request("DELETE", "file?path=" + SETTINGS_FILE);
        if (phone->state()["packages"].contains(PACKAGE)) phone->post("uninstall", {{"package", PACKAGE}});

        test::write_text_file(apk_dir / automation::ZENTRIE_VNC_SERVER_APK_NAME,
                              "stand-in for the VNC server app");
        sink = std::make_shared<test::RecordingSink>();
        logger = std::make_shared<spdlog::logger>("automation_sim_test", sink);
        logger->set_level(spdlog::level::trace);
        consumer = std::make_shared<device::ConsumerLogger>();
        ports = std::make_unique<net::PortRegistry>("127.0.0.1", logger);
        adb = std::make_shared<adb::AdbInterface>(serial, test::REAL_ADB, logger);
        settings = std::make_shared<device::DeviceSettings>(serial, consumer, logger, loop.get_executor(),
                                                            test::storage_folder());
        auto vnc_server =
            std::make_shared<automation::VncAppProvisioner>(consumer, adb, settings, logger, apk_dir.path());
        auto keyboard = std::make_shared<automation::VncKeyboardProvisioner>(consumer, adb, settings, logger);
        keyboard->set_retry_time_limit(5);
        automation::AutomationTimings timings;
        timings.first_look = 200ms;
        timings.monitor_period = 100ms;
        timings.boot_wait = 5;
        timings.activity_wait = 5;
        timings.apk_register_wait = 5;
        manager = std::make_shared<automation::AutomationManager>(
            consumer, settings, adb, *ports, logger, keyboard, vnc_server,
            test::automation_environment(logger, apk_dir.path(), timings));
    }

    // The device facts and the settings file, as the device reads them before creating automation.
    void init_settings() {
        // Reading from the phone comes first, so that the ports set afterwards are the ones that
        // count.
        run(settings->init(*adb));
        // Free ports of this test's own, so that it does not compete for the default ports with
        // other tests running beside it.
        settings->set_vnc_port(test::free_loopback_port());
        settings->set_remote_adb_port(test::free_loopback_port());
        // Drops what the reading and the setters may have told the consumer, so that the tests can
        // compare the whole list from here on.
        consumer->clear();
    }

    template <typename T>
    T run(asio::awaitable<T> op) {
        // The coroutine is only queued here. No thread runs the loop, so it makes progress in the
        // lines below, on the test's own thread.
        auto result = asio::co_spawn(loop, std::move(op), asio::use_future);
        // A loop that has run out of work is stopped, and run_one() would then return at once
        // without doing anything. The wait below would never end.
        loop.restart();
        // One handler at a time, so the loop is left as soon as the operation is done. Other work,
        // such as the monitor of a started automation, stays queued until the loop is run again.
        while (result.wait_for(0s) != std::future_status::ready)
            loop.run_one();
        // Passes on the result, or throws the exception that the coroutine ended with.
        return result.get();
    }

    // Runs the loop while waiting, since nothing queued on it would happen during a plain sleep.
    // The condition is looked at before the clock, so one that already holds gives true whatever
    // the timeout.
    bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            loop.restart();
            // Short slices, so that the condition and the deadline are looked at again about every
            // 10 ms. A handler that takes longer is not interrupted.
            loop.run_for(10ms);
        }
        return true;
    }

    bool told(const std::string& message) const {
        const auto all = consumer->get_list();
        // Compares whole messages, not fragments.
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    std::vector<int> held_ports() const {
        // The map is kept in a variable because the iterator found in it is used on the next line.
        // A phone that holds no ports may have no entry at all, which counts as an empty list.
        const auto used = ports->used_ports();
        const auto found = used.find(serial);
        return found == used.end() ? std::vector<int>{} : found->second;
    }

    static test::SimPhone* phone;
    std::string serial;
    test::TempDir apk_dir;
    asio::io_context loop;
    std::shared_ptr<test::RecordingSink> sink;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<device::ConsumerLogger> consumer;
    std::shared_ptr<adb::AdbInterface> adb;
    std::shared_ptr<device::DeviceSettings> settings;
    std::unique_ptr<net::PortRegistry> ports;
    std::shared_ptr<automation::AutomationManager> manager;
};

test::SimPhone* AutomationSimTest::phone = nullptr;

TEST_F(AutomationSimTest, StartStopAndResetAPhone) {
    init_settings();
    sink->forget();
    const long before_start = last_seq(*phone);
    ASSERT_TRUE(run(manager->start())) << joined(consumer->get_list());
    EXPECT_EQ(settings->automation_status(), device::AutomationStatus::on);
    // A good start reports nothing but its success.
    EXPECT_EQ(consumer->get_list(), (std::vector<std::string>{"Vnc server started for device " + serial}));
    for (const auto& record : sink->records())
        EXPECT_NE(record.level, spdlog::level::err) << record.text;

    // The phone had no app: its removal at the start found nothing to remove and changed nothing.
    const std::vector<std::string> expected = {
        "getprop init.svc.bootanim",
        "pm list packages com.zentrie.vncserverforandroid",
        "install",
        "appops set com.zentrie.vncserverforandroid PROJECT_MEDIA allow",
        "enabled_accessibility_services com.zentrie.vncserverforandroid/.InputService",
        "android.permission.WRITE_SECURE_SETTINGS",
        "android.permission.WRITE_SETTINGS",
        "android.permission.ACCESS_COARSE_LOCATION",
        "android.permission.ACCESS_FINE_LOCATION",
        "android:mock_location allow",
        "list packages",
        "ime enable com.zentrie.vncserverforandroid/.KeyboardService",
        "ime set com.zentrie.vncserverforandroid/.KeyboardService",
        "SEND /data/local/tmp/telvane_config.properties",
        "input keyevent 224",
        "mScreenOn",
        "input keyevent 82",
        "mDreamingLockscreen",
        "input keyevent 3",
        "am start -n \"com.zentrie.vncserverforandroid/com.zentrie.vncserverforandroid.MainActivity\" -a "
        "android.intent.action.Main -c android.intent.category.LAUNCHER",
        "dumpsys window windows",
        "input keyevent 108",
        "dumpsys window windows",
        "input keyevent 111",
        "input keyevent 3",
    };
    const auto start_commands = received(*phone, before_start);
    EXPECT_TRUE(in_order(start_commands, expected)) << joined(start_commands);
    const auto install =
        std::find_if(start_commands.begin(), start_commands.end(),
                     [](const std::string& command) { return command.starts_with("exec:"); });
    EXPECT_FALSE(any_holds(std::vector<std::string>(start_commands.begin(), install), "appops"))
        << joined(start_commands);

    // With reverse connection off, Wi-Fi is not asked for.
    EXPECT_FALSE(any_holds(start_commands, "netstats"));

    // The app runs with the settings saved at the start: the assigned VNC port.
    const auto running = phone->state();
    EXPECT_TRUE(running["running"].contains(PACKAGE));
    EXPECT_EQ(running["vnc_app"][PACKAGE]["port"], settings->vnc_port());
    const auto file = phone->request("GET", "file?path=" + SETTINGS_FILE);
    EXPECT_NE(file["content"].get<std::string>().find("vnc_port = " + std::to_string(settings->vnc_port())),
              std::string::npos)
        << file.dump();
    EXPECT_EQ(held_ports(), (std::vector{settings->vnc_port(), settings->remote_adb_port()}));

    const long before_stop = last_seq(*phone);
    EXPECT_TRUE(run(manager->stop())) << joined(consumer->get_list());
    EXPECT_EQ(settings->automation_status(), device::AutomationStatus::off);
    EXPECT_EQ(consumer->get_list().back(), "Device daemon shut down for device " + serial);
    EXPECT_TRUE(in_order(received(*phone, before_stop),
                         {"am force-stop com.zentrie.vncserverforandroid", "PROJECT_MEDIA ignore",
                          "android:mock_location deny", "uninstall"}));
    EXPECT_FALSE(phone->state()["packages"].contains(PACKAGE));
    EXPECT_EQ(held_ports(), std::vector<int>{});

    // Reset of a phone without the app: nothing to remove.
    EXPECT_TRUE(run(manager->reset()));
    EXPECT_EQ(settings->automation_status(), device::AutomationStatus::off);
    EXPECT_EQ(consumer->get_list().back(), "Successfully reset device " + serial);
}

TEST_F(AutomationSimTest, TheMonitorStopsAutomationWhenTheAppIsKilledOnThePhone) {
    init_settings();
    ASSERT_TRUE(run(manager->start())) << joined(consumer->get_list());
    phone->post("app/kill");
    const std::string failed = "Vnc server failed for device " + serial + ". See logs for more information";
    ASSERT_TRUE(run_until([&] { return told(failed); }, test::WAIT_LIMIT)) << joined(consumer->get_list());
    EXPECT_EQ(settings->automation_status(), device::AutomationStatus::error);
    EXPECT_EQ(consumer->get_list(),
              (std::vector<std::string>{"Vnc server started for device " + serial,
                                        "Device daemon shut down for device " + serial, failed}));
    EXPECT_FALSE(phone->state()["packages"].contains(PACKAGE));
    EXPECT_EQ(held_ports(), std::vector<int>{});
}

// Listens on 127.0.0.1 at a free port on a loop nobody runs: the kernel completes connections.
struct Listener {
    // Port 0 lets the system choose a free one. This constructor also binds and starts listening,
    // so the port is taken from here on.
    Listener() : acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    int port() const { return acceptor.local_endpoint().port(); }
    // Must stay before the acceptor, which is built from it.
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor;
};

TEST_F(AutomationSimTest, APhoneThatCannotRunAutomationIsRefusedBeforeTheAppIsInstalled) {
    Listener taken;
    struct Case {
        std::string name;
        std::function<void()> arrange;  // before the settings are read from the phone
        std::function<void()> configure;
        std::vector<std::string> messages;  // before the start's failure message
        std::string last_step;
        std::string next_step;
    };
    const std::string no_wifi =
        "Unable to start automation as Reverse Connection is enabled yet the device is not connected to a "
        "valid "
        "network for device " +
        serial;
    const std::vector<Case> cases = {
        {"SDK 23",
         [&] {
             phone->post("props", {{"ro.build.version.sdk", "23"}});
         },
         [] {},
         {"Failed to meet minimum api version 24 for device " + serial},
         "check if device is incompatible with Telvane",
         "check for reverse connection wifi"},
        {"reverse connection without Wi-Fi",
         [&] {
             phone->post("wifi", {{"on", false}});
         },
         [&] { settings->set_enable_reverse_connection(true); },
         {no_wifi},
         "check for reverse connection wifi",
         "remove vnc server from device"},
        {"a fixed VNC port that is taken",
         [] {},
         [&] {
             settings->set_auto_assign_vnc_port(false);
             settings->set_vnc_port(taken.port());
         },
         {"VncPort " + std::to_string(taken.port()) + " taken for device " + serial},
         "assign vnc port",
         "assign remote adb port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange();
        init_settings();
        c.configure();
        EXPECT_FALSE(run(manager->start()));
        EXPECT_EQ(settings->automation_status(), device::AutomationStatus::error);
        auto expected = c.messages;
        expected.push_back("Failed to start automation on device " + serial);
        EXPECT_EQ(consumer->get_list(), expected);
        EXPECT_TRUE(sink->holds({spdlog::level::err, c.messages.back()}));
        EXPECT_TRUE(
            sink->holds({spdlog::level::info, "Executing execution sequence call '" + c.last_step + "'"}));
        EXPECT_FALSE(
            sink->holds({spdlog::level::info, "Executing execution sequence call '" + c.next_step + "'"}));
        EXPECT_FALSE(phone->state()["packages"].contains(PACKAGE));
    }
    // On a phone below the minimum SDK even the stop fails.
    SetUp();
    phone->post("props", {{"ro.build.version.sdk", "23"}});
    init_settings();
    settings->set_automation_status(device::AutomationStatus::on);
    EXPECT_FALSE(run(manager->stop()));
    EXPECT_EQ(settings->automation_status(), device::AutomationStatus::error);
    EXPECT_EQ(consumer->get_list().back(), "Failed to stop automation for device " + serial);
}

}  // namespace
}  // namespace telvane
