// The automation engine without a phone: the steps that need one are stood in for through the
// step hook, everything else (status, stop flag, ports, settings, services, the monitor, the time
// limit) runs for real on a loop the test drives.
#include "automation/automation_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "automation/constants.hpp"
#include "net/port_registry.hpp"
#include "support/eventually.hpp"
#include "support/fake_adb_server.hpp"
#include "support/recording_sink.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using spdlog::level::err;
using spdlog::level::info;

// Both the expected message texts and the port record's key are built on this serial. The
// constants below are initialised in the order they are written, so it has to stay above
// FAILED_START and the other texts that append it.
const std::string SERIAL = "SER-1";

// The expected names in run order, written out by hand so that a step added, renamed or moved in
// the manager shows up as a difference. Other tests index these lists by position: in the
// time-limit test index 3 of the start is "check device booted correctly", so inserting a step
// near the front also moves which step hangs there.
const std::vector<std::string> START_STEPS = {
    "ensure automation is off",
    "set automation status to starting",
    "set stop off",
    "check device booted correctly",
    "check if device is incompatible with Telvane",
    "check for reverse connection wifi",
    "remove vnc server from device",
    "remove vnc port",
    "remove remote adb port",
    "assign vnc port",
    "assign remote adb port",
    "check android vnc server",
    "check vnc server keyboard",
    "ensure keep connected is true if never_share",
    "save settings to device",
    "create service to log vnc logs to file",
    "create zero conf service",
    "create stoppable server",
    "create forward for vnc port",
    "create forward for remote adb port",
    "turn on screen to check for keyboard",
    "unlock screen to check for keyboard",
    "move phone to home page",
    "start vnc server running on device",
    "wait for input activity",
    "toggle keyboard on",
    "wait for keyboard to be visible",
    "toggle keyboard visibility",
    "start all stoppable services",
    "start looping for service shutdown",
    "move screen on device to homescreen",
    "set automation status to on",
    "log that we have started automation",
};
// The stop flag is raised by the third step, before the app and the services are stopped. The
// refusal test leans on this: a stop turned away at its first step must leave should_stop() false.
const std::vector<std::string> STOP_STEPS = {
    "ensure automation is not off",
    "set automation status to stopping",
    "set_stop",
    "stop vnc server running on device",
    "stop all stoppable services",
    "check if device is incompatible with Telvane",
    "remove vnc server from device",
    "remove vnc port",
    "remove remote adb port",
    "set automation status to off",
    "log that we have shutdown",
};
// The SDK check comes before the status change here, so a reset of an unsupported device fails at
// its first step. That makes the reset the shortest way to test the check on its own.
const std::vector<std::string> RESET_STEPS = {
    "check if device is incompatible with Telvane",
    "set automation status to resetting",
    "remove vnc server from device",
    "remove vnc port",
    "remove remote adb port",
    "set automation status to off",
    "log that we have reset device",
};

// Steps that need a phone to answer true, or create services that reach out to the host's network
// and programs; by default they are stood in for.
const std::vector<std::string> DEVICE_STEPS = {
    "check device booted correctly",
    "remove vnc server from device",
    "check android vnc server",
    "check vnc server keyboard",
    "save settings to device",
    "create service to log vnc logs to file",
    "create zero conf service",
    "create stoppable server",
    "create forward for vnc port",
    "create forward for remote adb port",
    "turn on screen to check for keyboard",
    "unlock screen to check for keyboard",
    "move phone to home page",
    "start vnc server running on device",
    "wait for input activity",
    "toggle keyboard on",
    "wait for keyboard to be visible",
    "toggle keyboard visibility",
    "move screen on device to homescreen",
    "stop vnc server running on device",
};

// These texts are compared for equality with what the manager sends, so a change of wording in the
// manager has to be repeated here. The three FAILED texts belong to the failure callbacks, the
// next three close a run that passed, and VNC_FAILED comes from the monitor.
const std::string FAILED_START = "Failed to start automation on device " + SERIAL;
const std::string FAILED_STOP = "Failed to stop automation for device " + SERIAL;
const std::string FAILED_RESET = "Failed to reset device " + SERIAL;
const std::string STARTED = "Vnc server started for device " + SERIAL;
const std::string SHUT_DOWN = "Device daemon shut down for device " + SERIAL;
const std::string RESET_DONE = "Successfully reset device " + SERIAL;
const std::string VNC_FAILED = "Vnc server failed for device " + SERIAL + ". See logs for more information";

// What the hook does in place of a step: `real` awaits the manager's own step, `pass` and `fail`
// answer true and false without running it, `raise` throws from inside the hook, and `hang` waits
// long enough that a time limit has to cut it off.
enum class Behaviour { real, pass, fail, raise, hang };

// The monitor does not look unless a test asks it to; the retried waits are short.
automation::AutomationTimings quick_timings() {
    automation::AutomationTimings timings;
    timings.first_look = 1h;
    timings.monitor_period = 20ms;
    timings.boot_wait = 0.2;
    timings.activity_wait = 0.2;
    timings.apk_register_wait = 0.2;
    return timings;
}

// Lets the table-driven tests name a sequence as data; Rig::sequence turns it into the call on the
// manager.
enum class Kind { start, stop, reset };

// One device's automation on a private loop: a settings object with an SDK level of 29 and free
// ports, an adb wrapper without a serial (every device query answers false at once, so the app
// never shows as running) unless a test gives one, and a step hook that records each step's name
// and runs it as its script says.
struct Rig {
    explicit Rig(automation::AutomationTimings timings = quick_timings(),
                 std::optional<std::string> adb_serial = std::nullopt, std::string adb_command = "/bin/false")
        : logger(std::make_shared<spdlog::logger>("automation_test", sink)),
          settings(std::make_shared<device::DeviceSettings>(SERIAL, consumer, logger, loop.get_executor(),
                                                            test::storage_folder())),
          adb(std::make_shared<adb::AdbInterface>(std::move(adb_serial), std::move(adb_command), logger)),
          ports("127.0.0.1", logger) {
        logger->set_level(spdlog::level::trace);
        settings->set_device_facts({.android_version = "10",
                                    .model = "SimPhone",
                                    .sdk = "29",
                                    .architecture = "arm64-v8a",
                                    .manufacturer = "SimVendor"});
        settings->set_vnc_port(test::free_loopback_port());
        settings->set_remote_adb_port(test::free_loopback_port());
        auto keyboard = std::make_shared<automation::VncKeyboardProvisioner>(consumer, adb, settings, logger);
        keyboard->set_retry_time_limit(0.05);
        auto vnc_server =
            std::make_shared<automation::VncAppProvisioner>(consumer, adb, settings, logger, apk_dir.path());
        manager = std::make_shared<automation::AutomationManager>(
            consumer, settings, adb, ports, logger, keyboard, vnc_server,
            test::automation_environment(logger, apk_dir.path(), timings));
        for (const auto& name : DEVICE_STEPS)
            script[name] = Behaviour::pass;
        manager->set_step_hook([this](const std::string& name,
                                      std::function<asio::awaitable<bool>()> step) -> asio::awaitable<bool> {
            ran.push_back(name);
            const auto found = script.find(name);
            switch (found == script.end() ? Behaviour::real : found->second) {
                case Behaviour::real:
                    co_return co_await step();
                case Behaviour::pass:
                    co_return true;
                case Behaviour::fail:
                    co_return false;
                case Behaviour::raise:
                    throw std::runtime_error("injected");
                case Behaviour::hang: {
                    const auto executor = co_await asio::this_coro::executor;
                    asio::steady_timer timer(executor, 10s);
                    co_await timer.async_wait(asio::use_awaitable);
                    co_return true;
                }
            }
            co_return false;
        });
    }

    // Drives the loop by hand until this one operation has finished, and rethrows through the
    // future whatever the operation threw. Work left on the loop, such as the monitor's timer,
    // stays pending for a later call.
    template <typename T>
    T run(asio::awaitable<T> op) {
        auto result = asio::co_spawn(loop, std::move(op), asio::use_future);
        // An io_context that has run out of work is stopped and would run nothing more; restarting
        // it lets one rig run several operations in turn.
        loop.restart();
        // Handlers are run one at a time with a look at the result after each. A plain run() would
        // go on until the loop had no work left, and after a start that means waiting for the
        // monitor's timer, an hour with the quick timings.
        while (result.wait_for(0s) != std::future_status::ready)
            loop.run_one();
        return result.get();
    }

    bool sequence(Kind kind) {
        switch (kind) {
            case Kind::start:
                return run(manager->start());
            case Kind::stop:
                return run(manager->stop());
            case Kind::reset:
                return run(manager->reset());
        }
        return false;
    }

    // Runs the loop (the monitor) until `condition` holds or `timeout` passes.
    bool run_until(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = test::WAIT_LIMIT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            loop.restart();
            loop.run_for(5ms);
        }
        return true;
    }
    void run_for(std::chrono::milliseconds time) {
        run_until([] { return false; }, time);
    }

    std::vector<std::string> messages() const { return consumer->get_list(); }
    bool told(const std::string& message) const {
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    device::AutomationStatus status() const { return settings->automation_status(); }
    std::vector<int> held_ports() const {
        const auto used = ports.used_ports();
        const auto found = used.find(SERIAL);
        return found == used.end() ? std::vector<int>{} : found->second;
    }

    asio::io_context loop;
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<device::ConsumerLogger> consumer = std::make_shared<device::ConsumerLogger>();
    std::shared_ptr<device::DeviceSettings> settings;
    std::shared_ptr<adb::AdbInterface> adb;
    net::PortRegistry ports;
    test::TempDir apk_dir;  // holds no app: an install fails
    std::shared_ptr<automation::AutomationManager> manager;
    std::map<std::string, Behaviour> script;
    std::vector<std::string> ran;
};

std::vector<std::string> names_of(const automation::AutomationManager::Sequence& sequence) {
    std::vector<std::string> names;
    for (const auto& item : sequence)
        names.push_back(item.first);
    return names;
}

// `count` must not exceed the size of the list. Callers pass an index plus one, for instance 3 + 1
// to get the four steps up to and including the one that hangs.
std::vector<std::string> first(const std::vector<std::string>& steps, std::size_t count) {
    return {steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(count)};
}

TEST(AutomationManagerTest, SequencesHoldTheirStepsInOrder) {
    Rig rig;
    EXPECT_EQ(names_of(rig.manager->start_sequence()), START_STEPS);
    EXPECT_EQ(names_of(rig.manager->stop_sequence()), STOP_STEPS);
    EXPECT_EQ(names_of(rig.manager->reset_sequence()), RESET_STEPS);
}

struct SequenceCase {
    Kind kind;
    const std::vector<std::string>& steps;
    device::AutomationStatus before;
    device::AutomationStatus after;
    std::string closing;  // the last message of a run that passes
    std::string failure;  // the failure callback's message
};

const std::vector<SequenceCase> SEQUENCES = {
    {Kind::start, START_STEPS, device::AutomationStatus::off, device::AutomationStatus::on, STARTED,
     FAILED_START},
    {Kind::stop, STOP_STEPS, device::AutomationStatus::on, device::AutomationStatus::off, SHUT_DOWN,
     FAILED_STOP},
    {Kind::reset, RESET_STEPS, device::AutomationStatus::error, device::AutomationStatus::off, RESET_DONE,
     FAILED_RESET},
};

TEST(AutomationManagerTest, EveryStepPassingEndsInTheSequencesStatusWithItsClosingMessage) {
    for (const auto& c : SEQUENCES) {
        SCOPED_TRACE(c.closing);
        Rig rig;
        rig.settings->set_automation_status(c.before);
        EXPECT_TRUE(rig.sequence(c.kind));
        EXPECT_EQ(rig.ran, c.steps);
        EXPECT_EQ(rig.status(), c.after);
        // Equality with a one-element list also shows that the other steps stay silent towards the
        // consumer in a normal run; their "Executing" lines go to the process log alone.
        EXPECT_EQ(rig.messages(), std::vector{c.closing});
        EXPECT_TRUE(rig.sink->holds({info, c.closing}));
        for (const auto& step : c.steps)
            EXPECT_TRUE(rig.sink->holds({info, "Executing execution sequence call '" + step + "'"}));
    }
}

// Step n fails or throws, for every n of every sequence: the failure callback sets `error` and
// sends its message once, and no later step runs.
TEST(AutomationManagerTest, AFailingOrThrowingStepEndsTheSequenceWithTheFailureCallback) {
    for (const auto& c : SEQUENCES) {
        for (std::size_t n = 0; n < c.steps.size(); ++n) {
            for (const Behaviour behaviour : {Behaviour::fail, Behaviour::raise}) {
                SCOPED_TRACE(c.failure + " at '" + c.steps[n] +
                             (behaviour == Behaviour::raise ? "' (throws)" : "'"));
                Rig rig;
                rig.settings->set_automation_status(c.before);
                rig.script[c.steps[n]] = behaviour;
                EXPECT_FALSE(rig.sequence(c.kind));
                EXPECT_EQ(rig.ran, first(c.steps, n + 1));
                EXPECT_EQ(rig.status(), device::AutomationStatus::error);
                const auto messages = rig.messages();
                ASSERT_FALSE(messages.empty());
                EXPECT_EQ(messages.back(), c.failure);
                EXPECT_EQ(std::count(messages.begin(), messages.end(), c.failure), 1);
                EXPECT_TRUE(rig.sink->holds({err, c.failure}));
                const test::LogRecord thrown{err, "Exception occurred running sequence " + c.steps[n] +
                                                      ": injected. Calling failure callback."};
                EXPECT_EQ(rig.sink->holds(thrown), behaviour == Behaviour::raise);
            }
        }
    }
}

TEST(AutomationManagerTest, StartAndStopRefuseTheWrongStatusAtTheirFirstStep) {
    struct Case {
        Kind kind;
        device::AutomationStatus before;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {Kind::start, device::AutomationStatus::on, FAILED_START},
        {Kind::start, device::AutomationStatus::starting, FAILED_START},
        {Kind::start, device::AutomationStatus::stopping, FAILED_START},
        {Kind::start, device::AutomationStatus::resetting, FAILED_START},
        {Kind::start, device::AutomationStatus::error, FAILED_START},
        {Kind::stop, device::AutomationStatus::off, FAILED_STOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure + " from " + device::text_form(c.before));
        Rig rig;
        rig.settings->set_automation_status(c.before);
        EXPECT_FALSE(rig.sequence(c.kind));
        EXPECT_EQ(rig.ran.size(), 1u);
        EXPECT_EQ(rig.status(), device::AutomationStatus::error);
        EXPECT_EQ(rig.messages(), std::vector{c.failure});
        EXPECT_FALSE(rig.manager->should_stop());
    }
}

TEST(AutomationManagerTest, TheSdkCheckWantsAWholeNumberOfAtLeast24) {
    const std::string too_old = "Failed to meet minimum api version 24 for device " + SERIAL;
    struct Case {
        std::string sdk;
        bool passes;
        std::vector<std::string> messages;
        std::string thrown;
    };
    const std::vector<Case> cases = {
        {"24", true, {RESET_DONE}, ""},
        {" 29\n", true, {RESET_DONE}, ""},
        {"23", false, {too_old, FAILED_RESET}, ""},
        {"", false, {too_old, FAILED_RESET}, ""},
        {"2x", false, {FAILED_RESET}, "SDK level '2x' is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("sdk '" + c.sdk + "'");
        Rig rig;
        rig.settings->set_device_facts({.android_version = "10",
                                        .model = "SimPhone",
                                        .sdk = c.sdk,
                                        .architecture = "arm64-v8a",
                                        .manufacturer = "SimVendor"});
        EXPECT_EQ(rig.sequence(Kind::reset), c.passes);
        EXPECT_EQ(rig.status(), c.passes ? device::AutomationStatus::off : device::AutomationStatus::error);
        EXPECT_EQ(rig.messages(), c.messages);
        if (!c.passes && c.thrown.empty()) {
            EXPECT_TRUE(rig.sink->holds({err, too_old}));
        }
        if (!c.thrown.empty()) {
            EXPECT_TRUE(
                rig.sink->holds({err,
                                 "Exception occurred running sequence check if device is incompatible "
                                 "with Telvane: " +
                                     c.thrown + ". Calling failure callback."}));
        }
    }
}

// Without a serial every device query answers false at once: each step that needs the phone
// reports its own failure (or none), at its level and to its destinations, and ends the start.
TEST(AutomationManagerTest, EachDeviceStepReportsItsOwnFailure) {
    const std::string package = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME;
    struct Case {
        std::string step;
        std::string message;  // "" when the step sends none
        spdlog::level::level_enum level;
        bool to_consumer_log;
    };
    const std::vector<Case> cases = {
        {"check device booted correctly", "Device " + SERIAL + " timed out waiting for boot", err, false},
        {"check for reverse connection wifi",
         "Unable to start automation as Reverse Connection is enabled yet the device is not connected to a "
         "valid "
         "network for device " +
             SERIAL,
         err, true},
        {"check android vnc server", "Requirements for AndroidServer on device " + SERIAL + " not met", err,
         true},
        {"check vnc server keyboard", "Requirements for Keyboard on device " + SERIAL + " not met", err,
         true},
        {"turn on screen to check for keyboard",
         "Failed to turn on screen after 0.05 seconds on device " + SERIAL, err, true},
        {"unlock screen to check for keyboard",
         "Failed to unlock screen after 0.05 seconds on device " + SERIAL, err, true},
        {"move phone to home page", "", err, false},
        {"start vnc server running on device", "", err, false},
        {"wait for input activity",
         "Failed to wait for activity com.zentrie.vncserverforandroid.InputActivity to be visible after 0.05 "
         "attempts on device " +
             SERIAL,
         info, true},
        {"toggle keyboard on", "", err, false},
        {"wait for keyboard to be visible",
         "Failed to wait for activity InputMethod to be visible after 0.05 attempts on device " + SERIAL,
         info, true},
        {"toggle keyboard visibility", "", err, false},
        {"move screen on device to homescreen", "", err, false},
    };
    automation::AutomationTimings timings = quick_timings();
    timings.boot_wait = timings.activity_wait = timings.apk_register_wait = 0.05;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Rig rig(timings);
        rig.settings->set_enable_reverse_connection(true);
        rig.script[c.step] = Behaviour::real;
        if (c.step != "check for reverse connection wifi")
            rig.script["check for reverse connection wifi"] = Behaviour::pass;
        EXPECT_FALSE(rig.sequence(Kind::start));
        EXPECT_EQ(rig.ran.back(), c.step);
        const auto messages = rig.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), FAILED_START);
        if (c.message.empty()) {
            EXPECT_EQ(messages.size(), 1u) << messages.front();
            continue;
        }
        EXPECT_TRUE(rig.sink->holds({c.level, c.message}));
        EXPECT_EQ(std::count(messages.begin(), messages.end(), c.message), c.to_consumer_log ? 1 : 0);
        if (c.to_consumer_log) {
            EXPECT_EQ(messages[messages.size() - 2], c.message);
        }
    }
}

// Force-stopping an app that does not run is only logged: the stop goes on.
TEST(AutomationManagerTest, AFailedForceStopIsLoggedAndTheStopGoesOn) {
    Rig rig;
    rig.settings->set_automation_status(device::AutomationStatus::on);
    rig.script.erase("stop vnc server running on device");
    EXPECT_TRUE(rig.sequence(Kind::stop));
    EXPECT_TRUE(rig.sink->holds({err, "Failed to stop activity manager apk for device " + SERIAL +
                                          " and package com.zentrie.vncserverforandroid"}));
    EXPECT_EQ(rig.messages(), std::vector{SHUT_DOWN});
}

// Listens on 127.0.0.1 at the port, on a loop of its own that nobody runs: the kernel still
// completes connections, so the port is in use.
struct Listener {
    // Opening, binding and listening separately leaves the address-reuse option unset, which the
    // acceptor's one-call constructor would turn on. A port already in use makes bind throw, and
    // the callers below rely on that exception to learn that it is taken.
    explicit Listener(int port) : acceptor(context) {
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                               static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol());
        acceptor.bind(endpoint);
        acceptor.listen();
    }
    // Must come before the acceptor, which is constructed on it and has to be closed before it
    // goes away.
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor;
};

// A port that nothing uses while the next one can be listened on.
std::pair<int, std::unique_ptr<Listener>> port_with_busy_neighbour() {
    for (;;) {
        const int port = test::free_loopback_port();
        // Leaves room for port + 2, which the auto-assignment test needs: the highest port let
        // through is 65533, and 65533 + 2 is 65535, the last valid port.
        if (port >= 65534) continue;
        try {
            // The listener is returned together with the port because the neighbour is busy only
            // while that object lives; callers keep it in `busy` although they do not use it
            // again. If port + 1 is already taken, the exception leads to another try with a new
            // port.
            return {port, std::make_unique<Listener>(port + 1)};
        } catch (const boost::system::system_error&) {
        }
    }
}

TEST(AutomationManagerTest, AutoAssignmentSkipsPortsInUseOrHeldAndRecordsTheOneFound) {
    Rig rig;
    auto [port, busy] = port_with_busy_neighbour();
    // `port` is held by another device, port + 1 has a listener, port + 2 is taken by nobody
    // as long as nothing else grabs it in between.
    rig.run(rig.ports.store_port("OTHER", port));
    rig.settings->set_vnc_port(port);
    rig.settings->set_auto_assign_vnc_port(true);
    try {
        // A probe that lives only inside the try block, so port + 2 is released again before the
        // start looks for it. If some other program has the port, the test is skipped, since the
        // expected number would then be wrong.
        Listener check(port + 2);
    } catch (const boost::system::system_error&) {
        GTEST_SKIP() << "port " << port + 2 << " is in use";
    }
    const int remote = rig.settings->remote_adb_port();
    EXPECT_TRUE(rig.sequence(Kind::start));
    // With a port of 40000, for instance, 40000 is recorded for the other device, 40001 has a
    // listener, and 40002 is taken. The search must therefore consult both the record and the
    // host, and write what it found back to the settings.
    EXPECT_EQ(rig.settings->vnc_port(), port + 2);
    EXPECT_EQ(rig.held_ports(), (std::vector{port + 2, remote}));

    // Stop releases both; the other device's port stays.
    EXPECT_TRUE(rig.sequence(Kind::stop));
    EXPECT_EQ(rig.held_ports(), std::vector<int>{});
    EXPECT_EQ(rig.ports.used_ports().at("OTHER"), std::vector{port});
}

TEST(AutomationManagerTest, AFixedVncPortMustBeFree) {
    auto [port, busy] = port_with_busy_neighbour();
    struct Case {
        std::string name;
        int vnc_port;
        bool held_by_other;
        bool passes;
    };
    // The two failing cases cover the two ways a port can be taken: by a listener on the host, or
    // by an entry for another device while nothing listens on it.
    const std::vector<Case> cases = {
        {"free", port, false, true},
        {"listened on", port + 1, false, false},
        {"held by another device", port, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.held_by_other) rig.run(rig.ports.store_port("OTHER", c.vnc_port));
        rig.settings->set_auto_assign_vnc_port(false);
        rig.settings->set_vnc_port(c.vnc_port);
        EXPECT_EQ(rig.sequence(Kind::start), c.passes);
        // With auto-assignment off the configured number must stay as it is, on failure as well as
        // on success; the start ends rather than moving to a neighbouring port.
        EXPECT_EQ(rig.settings->vnc_port(), c.vnc_port);
        if (c.passes) {
            EXPECT_EQ(rig.held_ports().front(), c.vnc_port);
        } else {
            const std::string taken = "VncPort " + std::to_string(c.vnc_port) + " taken for device " + SERIAL;
            EXPECT_EQ(rig.messages(), (std::vector{taken, FAILED_START}));
            EXPECT_TRUE(rig.sink->holds({err, taken}));
            EXPECT_EQ(rig.ran.back(), "assign vnc port");
            EXPECT_EQ(rig.held_ports(), std::vector<int>{});
        }
    }
}

TEST(AutomationManagerTest, AutoAssignmentWithoutAFreePortFailsTheStart) {
    {
        SCOPED_TRACE("no free remote port up to 65535");
        Rig rig;
        // 65535 is the last port there is, so with it held by another device the search has
        // nowhere left to go and must end instead of passing the upper bound.
        rig.run(rig.ports.store_port("OTHER", 65535));
        rig.settings->set_remote_adb_port(65535);
        EXPECT_FALSE(rig.sequence(Kind::start));
        const std::string message =
            "Failed to auto assign 'RemotePort' port '65535' for device serial '" + SERIAL + "'";
        EXPECT_EQ(rig.messages(), (std::vector{message, FAILED_START}));
        EXPECT_TRUE(rig.sink->holds({err, message}));
        EXPECT_EQ(rig.ran.back(), "assign remote adb port");
    }
    {
        SCOPED_TRACE("a configured port of 0 is found, and 0 is the failure value");
        Rig rig;
        rig.settings->set_vnc_port(0);
        EXPECT_FALSE(rig.sequence(Kind::start));
        EXPECT_EQ(rig.messages(), std::vector{FAILED_START});
        EXPECT_EQ(rig.ran.back(), "assign vnc port");
        EXPECT_EQ(rig.held_ports(), std::vector{0});
    }
}

TEST(AutomationManagerTest, NeverShareForcesKeepConnectedAndSaysSo) {
    for (const std::string sharing : {"never_share", "always_share"}) {
        SCOPED_TRACE(sharing);
        Rig rig;
        rig.settings->set_sharing(sharing);
        // Set to false first so that a change by the start can be seen. With never_share the step
        // turns it on and says so before the start's closing message; with always_share it stays
        // false and nothing is said. The notice is logged as an error, yet the start still passes.
        rig.settings->set_keep_connected(false);
        EXPECT_TRUE(rig.sequence(Kind::start));
        const std::string forced =
            "Sharing was set to never_share which means Keep Connected must be True for device " + SERIAL +
            ". This change has happened automatically.";
        if (sharing == "never_share") {
            EXPECT_EQ(rig.messages(), (std::vector{forced, STARTED}));
            EXPECT_TRUE(rig.sink->holds({err, forced}));
            EXPECT_TRUE(rig.settings->keep_connected());
        } else {
            EXPECT_EQ(rig.messages(), std::vector{STARTED});
            EXPECT_FALSE(rig.settings->keep_connected());
        }
    }
}

// Writes "<verb> <name>" to a shared journal; throws from the operation named in `failing`.
class JournalService : public device::AutomationService {
  public:
    // The journal is held by reference and shared between services, which is how the order across
    // them is seen. Tests declare the vector before the rig, so that it outlives the services kept
    // in the manager's list.
    JournalService(std::string name, std::vector<std::string>& journal, std::string failing = "")
        : _name(std::move(name)), _journal(journal), _failing(std::move(failing)) {}
    asio::awaitable<void> start() override { co_await act("start"); }
    asio::awaitable<void> stop() override { co_await act("stop"); }

  private:
    // The verb is a reference to a temporary made in start() or stop(). It stays valid across the
    // suspension because the call is awaited within the same expression; keeping the awaitable for
    // later would leave the reference dangling.
    asio::awaitable<void> act(const std::string& verb) {
        // Yields first, as a real service does, so that a sequence interleaves here.
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        // Thrown before the entry is written, so a failed operation leaves no trace in the
        // journal.
        if (verb == _failing) throw std::runtime_error(_name + " cannot " + verb);
        _journal.push_back(verb + " " + _name);
    }
    std::string _name;
    std::vector<std::string>& _journal;
    std::string _failing;
};

// A service whose setting up again for a new adb server answers `failure` (none: it worked).
class SetUpAgainService : public device::AutomationService {
  public:
    SetUpAgainService(std::string name, std::vector<std::string>& journal, std::optional<std::string> failure)
        : _name(std::move(name)), _journal(journal), _failure(std::move(failure)) {}
    asio::awaitable<std::optional<std::string>> set_up_again() override {
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        _journal.push_back("again " + _name);
        co_return _failure;
    }

  private:
    std::string _name;
    std::vector<std::string>& _journal;
    std::optional<std::string> _failure;
};

// A new adb server: only a run that is on (or starting) sets its services up again, every one of
// them; a failure puts an `on` run in error and fails a start at its status step.
TEST(AutomationManagerTest, SettingUpPortsAgainTouchesOnlyARunThatIsOnOrStarting) {
    using device::AutomationStatus;
    const std::string failure = "Failed to set up the RemotePort port 1 again for device " + SERIAL;
    const struct {
        const char* what;
        AutomationStatus status;
        bool fails;
        std::vector<std::string> journal;
        AutomationStatus after;
    } cases[] = {
        {"on", AutomationStatus::on, false, {"again vnc", "again remote"}, AutomationStatus::on},
        {"on, one fails", AutomationStatus::on, true, {"again vnc", "again remote"}, AutomationStatus::error},
        {"stopping", AutomationStatus::stopping, true, {}, AutomationStatus::stopping},
        {"resetting", AutomationStatus::resetting, true, {}, AutomationStatus::resetting},
        {"off", AutomationStatus::off, true, {}, AutomationStatus::off},
        {"error", AutomationStatus::error, true, {}, AutomationStatus::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> journal;
        Rig rig;
        auto& services = rig.manager->stoppable_automation_services();
        services.push_back(std::make_shared<SetUpAgainService>("vnc", journal, std::nullopt));
        services.push_back(std::make_shared<SetUpAgainService>(
            "remote", journal, c.fails ? std::optional<std::string>(failure) : std::nullopt));
        rig.settings->set_automation_status(c.status);
        rig.run(rig.manager->set_up_ports_again());
        EXPECT_EQ(journal, c.journal);
        EXPECT_EQ(rig.status(), c.after);
    }
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "starting, one fails" : "starting");
        std::vector<std::string> journal;
        Rig rig;
        rig.manager->stoppable_automation_services().push_back(std::make_shared<SetUpAgainService>(
            "remote", journal, fails ? std::optional<std::string>(failure) : std::nullopt));
        // The new server comes while the start moves the phone to its home screen, after the
        // services have started.
        rig.script["move screen on device to homescreen"] = Behaviour::real;
        rig.manager->set_step_hook([&](const std::string& name,
                                       std::function<asio::awaitable<bool>()> step) -> asio::awaitable<bool> {
            rig.ran.push_back(name);
            if (name == "move screen on device to homescreen") {
                co_await rig.manager->set_up_ports_again();
                co_return true;
            }
            const auto found = rig.script.find(name);
            if (found != rig.script.end() && found->second == Behaviour::pass) co_return true;
            co_return co_await step();
        });
        EXPECT_EQ(rig.sequence(Kind::start), !fails);
        EXPECT_EQ(journal, std::vector<std::string>{"again remote"});
        if (fails) {
            EXPECT_EQ(rig.ran.back(), "set automation status to on");
            EXPECT_EQ(rig.status(), AutomationStatus::error);
            EXPECT_EQ(rig.messages(), std::vector{FAILED_START});
        } else {
            EXPECT_EQ(rig.status(), AutomationStatus::on);
        }
    }
}

// A stop that begins while the services are set up again ends it: the services after the one in
// progress are not asked, and the status is the stop's.
TEST(AutomationManagerTest, AStopDuringSettingUpPortsAgainEndsIt) {
    std::vector<std::string> journal;
    Rig rig;
    auto& services = rig.manager->stoppable_automation_services();
    services.push_back(std::make_shared<SetUpAgainService>("vnc", journal, std::string("vnc refused")));
    services.push_back(std::make_shared<SetUpAgainService>("remote", journal, std::nullopt));
    rig.settings->set_automation_status(device::AutomationStatus::on);
    auto again = asio::co_spawn(rig.loop, rig.manager->set_up_ports_again(), asio::use_future);
    EXPECT_TRUE(rig.sequence(Kind::stop));
    rig.run_until([&] { return again.wait_for(0s) == std::future_status::ready; });
    again.get();
    EXPECT_EQ(journal, std::vector<std::string>{"again vnc"});
    EXPECT_EQ(rig.status(), device::AutomationStatus::off);
}

TEST(AutomationManagerTest, ServicesStartAndStopInListOrderAndStopForgetsThem) {
    std::vector<std::string> journal;
    Rig rig;
    auto& services = rig.manager->stoppable_automation_services();
    services.push_back(std::make_shared<JournalService>("log", journal));
    services.push_back(std::make_shared<JournalService>("forward", journal));
    EXPECT_TRUE(rig.sequence(Kind::start));
    // Reset leaves the list as it is.
    EXPECT_TRUE(rig.sequence(Kind::reset));
    EXPECT_EQ(services.size(), 2u);
    rig.settings->set_automation_status(device::AutomationStatus::on);
    EXPECT_TRUE(rig.sequence(Kind::stop));
    EXPECT_EQ(journal, (std::vector<std::string>{"start log", "start forward", "stop log", "stop forward"}));
    EXPECT_TRUE(services.empty());
}

TEST(AutomationManagerTest, LogCaptureNeedsItsStreamAndServicesAreCreatedUnstarted) {
    {
        SCOPED_TRACE("no log stream: no adb server, and no adb program to start one");
        Rig rig(quick_timings(), SERIAL, "/nonexistent/adb");
        rig.script["create service to log vnc logs to file"] = Behaviour::real;
        EXPECT_FALSE(rig.sequence(Kind::start));
        EXPECT_EQ(rig.ran.back(), "create service to log vnc logs to file");
        const std::string message = "Requirements for LogcatAccumulator on device " + SERIAL + " not met";
        EXPECT_TRUE(rig.sink->holds({err, message}));
        EXPECT_TRUE(rig.told(message));
        EXPECT_TRUE(rig.manager->stoppable_automation_services().empty());
    }
    {
        SCOPED_TRACE("every service created, then stopped unstarted after a failing step");
        test::ScriptedAdbServer adb_server(SERIAL);  // opens the log stream
        Rig rig(quick_timings(), SERIAL);
        rig.script["create service to log vnc logs to file"] = Behaviour::real;
        for (const char* step : {"create zero conf service", "create stoppable server",
                                 "create forward for vnc port", "create forward for remote adb port"})
            rig.script[step] = Behaviour::real;
        rig.script["turn on screen to check for keyboard"] = Behaviour::fail;
        EXPECT_FALSE(rig.sequence(Kind::start));
        EXPECT_EQ(rig.ran.back(), "turn on screen to check for keyboard");
        EXPECT_EQ(rig.manager->stoppable_automation_services().size(), 5u);
        rig.settings->set_automation_status(device::AutomationStatus::on);
        EXPECT_TRUE(rig.sequence(Kind::stop));
        EXPECT_TRUE(rig.manager->stoppable_automation_services().empty());
    }
}

// The remote command port may be held for a moment by another socket when its server is created
// (an outgoing connection's local port): the step waits for it within a bound, then fails.
TEST(AutomationManagerTest, ARemoteCommandPortInUseIsTriedAgainForAWhile) {
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "released after 300 ms" : "held throughout");
        Rig rig(quick_timings(), SERIAL);
        rig.script["create stoppable server"] = Behaviour::real;
        rig.script["assign remote adb port"] = Behaviour::pass;  // keeps the port the test holds
        rig.script["turn on screen to check for keyboard"] = Behaviour::fail;
        boost::asio::io_context io;
        auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                               static_cast<unsigned short>(rig.settings->remote_adb_port())));
        std::thread release([&] {
            if (!released) return;
            std::this_thread::sleep_for(300ms);
            holder.reset();
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(rig.sequence(Kind::start));
        release.join();
        if (released) {
            EXPECT_EQ(rig.ran.back(), "turn on screen to check for keyboard") << "the server was created";
            EXPECT_EQ(rig.manager->stoppable_automation_services().size(), 1u);
        } else {
            EXPECT_EQ(rig.ran.back(), "create stoppable server");
            EXPECT_GE(std::chrono::steady_clock::now() - started, automation::STOPPABLE_SERVER_BIND_LIMIT);
            EXPECT_TRUE(rig.manager->stoppable_automation_services().empty());
        }
    }
}

TEST(AutomationManagerTest, AServiceThatThrowsEndsItsStepAndTheSequence) {
    {
        SCOPED_TRACE("start");
        std::vector<std::string> journal;
        Rig rig;
        auto& services = rig.manager->stoppable_automation_services();
        services.push_back(std::make_shared<JournalService>("a", journal));
        services.push_back(std::make_shared<JournalService>("b", journal, "start"));
        services.push_back(std::make_shared<JournalService>("c", journal));
        EXPECT_FALSE(rig.sequence(Kind::start));
        EXPECT_EQ(journal, std::vector<std::string>{"start a"});
        EXPECT_EQ(rig.ran.back(), "start all stoppable services");
        EXPECT_TRUE(
            rig.sink->holds({err,
                             "Exception occurred running sequence start all stoppable services: b cannot "
                             "start. Calling failure callback."}));
        EXPECT_EQ(rig.messages(), std::vector{FAILED_START});
        // A later stop stops all three, the one never started among them.
        journal.clear();
        EXPECT_TRUE(rig.sequence(Kind::stop));
        EXPECT_EQ(journal, (std::vector<std::string>{"stop a", "stop b", "stop c"}));
    }
    {
        SCOPED_TRACE("stop");
        std::vector<std::string> journal;
        Rig rig;
        auto& services = rig.manager->stoppable_automation_services();
        services.push_back(std::make_shared<JournalService>("a", journal, "stop"));
        services.push_back(std::make_shared<JournalService>("b", journal));
        rig.settings->set_automation_status(device::AutomationStatus::on);
        EXPECT_FALSE(rig.sequence(Kind::stop));
        EXPECT_EQ(services.size(), 2u);
        EXPECT_EQ(rig.ran.back(), "stop all stoppable services");
        EXPECT_EQ(rig.status(), device::AutomationStatus::error);
        EXPECT_EQ(rig.messages(), std::vector{FAILED_STOP});
    }
}

// One second of shell_timeout lasts 10 ms, so with a shell_timeout of 1 the start's limit is
// 28 x 10 ms, the stop's 110 ms and the reset's 70 ms.
automation::AutomationTimings fast_limit_timings() {
    automation::AutomationTimings timings = quick_timings();
    timings.time_limit_second = 10ms;
    return timings;
}

TEST(AutomationManagerTest, TheTimeLimitCancelsTheStepInProgress) {
    struct Case {
        Kind kind;
        const std::vector<std::string>& steps;
        std::size_t hanging;
        device::AutomationStatus before;
        std::string timed_out;
        std::vector<std::string> messages_after;  // after the time-out entry
    };
    const std::vector<Case> cases = {
        {Kind::start,
         START_STEPS,
         3,
         device::AutomationStatus::off,
         "Start for device " + SERIAL + " timed out",
         {FAILED_START}},
        {Kind::stop,
         STOP_STEPS,
         3,
         device::AutomationStatus::on,
         "Stop for device " + SERIAL + " timed out",
         {FAILED_STOP}},
        // A reset's time-out sets the status but sends no failure message.
        {Kind::reset,
         RESET_STEPS,
         2,
         device::AutomationStatus::on,
         "Reset for device " + SERIAL + " timed out",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timed_out);
        Rig rig(fast_limit_timings());
        rig.settings->set_shell_timeout(1);
        rig.settings->set_automation_status(c.before);
        rig.script[c.steps[c.hanging]] = Behaviour::hang;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(rig.sequence(c.kind));
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the hanging step lasts 10 s";
        EXPECT_EQ(rig.ran, first(c.steps, c.hanging + 1));
        EXPECT_EQ(rig.status(), device::AutomationStatus::error);
        std::vector<std::string> expected{c.timed_out + ": "};
        expected.insert(expected.end(), c.messages_after.begin(), c.messages_after.end());
        EXPECT_EQ(rig.messages(), expected);
        EXPECT_TRUE(rig.sink->holds_prefix(err, c.timed_out + "\n"));
        EXPECT_TRUE(rig.sink->holds_prefix(err, c.timed_out + "\ntelvane::automation::SequenceTimeoutError"));
        EXPECT_FALSE(rig.sink->holds_prefix(err, "Exception occurred running sequence"));
    }
}

// A shell_timeout of zero or less is refused, so it cannot cut every later start short before its
// first step: the start runs every step with the time-out it had.
TEST(AutomationManagerTest, ARefusedShellTimeoutOfZeroOrLessLeavesTheStartItsTimeLimit) {
    for (const int timeout : {0, -5}) {
        SCOPED_TRACE(timeout);
        Rig rig;
        rig.settings->set_shell_timeout(timeout);
        EXPECT_TRUE(rig.sequence(Kind::start));
        EXPECT_EQ(rig.ran, START_STEPS);
        EXPECT_EQ(rig.status(), device::AutomationStatus::on);
    }
}

// A stand-in adb that writes its pid and then waits far longer than any limit of the test.
TEST(AutomationManagerTest, AHostProcessOfTheAbandonedStepIsKilled) {
    test::TempDir dir;
    const auto adb_path = dir / "adb";
    // The `exec` keeps the process id: the shell is replaced by sleep, so the number written to
    // the file belongs to the process that lasts. Without it, killing the shell could leave the
    // sleep running while the check below found nothing.
    test::write_text_file(adb_path, "#!/bin/sh\necho $$ > '" + (dir / "pid").string() + "'\nexec sleep 30\n");
    ::chmod(adb_path.c_str(), 0755);
    Rig rig(fast_limit_timings(), "FAKE-SERIAL", adb_path.string());
    rig.settings->set_shell_timeout(1);  // the adb run's own limit (1 s) is later than the start's (280 ms)
    rig.script.erase("check device booted correctly");
    EXPECT_FALSE(rig.sequence(Kind::start));
    EXPECT_EQ(rig.ran.back(), "check device booted correctly");
    EXPECT_EQ(rig.messages().front(), "Start for device " + SERIAL + " timed out: ");

    const std::string pid_text = test::read_text_file(dir / "pid");
    ASSERT_FALSE(pid_text.empty()) << "the stand-in adb never ran";
    const pid_t pid = std::stoi(pid_text);
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the process exists. An ended process that
    // has not been waited for still counts as existing, so ESRCH shows that it was both killed and
    // reaped.
    EXPECT_EQ(::kill(pid, 0), -1) << "the adb process " << pid << " is still there";
    EXPECT_EQ(errno, ESRCH);
}

automation::AutomationTimings monitor_timings() {
    automation::AutomationTimings timings = quick_timings();
    timings.first_look = 50ms;
    return timings;
}

// The adb wrapper has no serial, so the monitor never sees the app running.
TEST(AutomationManagerTest, TheMonitorStopsARunWhoseAppHasEnded) {
    Rig rig(monitor_timings());
    EXPECT_TRUE(rig.sequence(Kind::start));
    ASSERT_TRUE(rig.run_until([&] { return rig.told(VNC_FAILED); }));
    EXPECT_EQ(rig.status(), device::AutomationStatus::error);
    EXPECT_EQ(rig.messages(), (std::vector{STARTED, SHUT_DOWN, VNC_FAILED}));
    EXPECT_TRUE(rig.sink->holds({err, VNC_FAILED}));
    EXPECT_EQ(rig.held_ports(), std::vector<int>{});
    // Its own stop ran to its end: the whole stop sequence followed the start.
    EXPECT_EQ(std::vector(rig.ran.end() - static_cast<std::ptrdiff_t>(STOP_STEPS.size()), rig.ran.end()),
              STOP_STEPS);
}

TEST(AutomationManagerTest, AResetWhileOnLeavesTheMonitorToFindTheAppGone) {
    Rig rig(monitor_timings());
    EXPECT_TRUE(rig.sequence(Kind::start));
    EXPECT_TRUE(rig.sequence(Kind::reset));
    ASSERT_TRUE(rig.run_until([&] { return rig.told(VNC_FAILED); }));
    EXPECT_EQ(rig.status(), device::AutomationStatus::error);
    EXPECT_EQ(rig.messages(), (std::vector{STARTED, RESET_DONE, FAILED_STOP, VNC_FAILED}));
}

// A monitor belongs to its run: a stop ends it, and so does a later start, so it never stops a
// newer run (the newer run here launches no monitor of its own).
TEST(AutomationManagerTest, AnOldMonitorNeverStopsANewerRun) {
    for (const Kind between : {Kind::stop, Kind::reset}) {
        SCOPED_TRACE(between == Kind::stop ? "stop, then start" : "reset, then start");
        Rig rig(monitor_timings());
        EXPECT_TRUE(rig.sequence(Kind::start));
        EXPECT_TRUE(rig.sequence(between));
        rig.script["start looping for service shutdown"] = Behaviour::pass;
        EXPECT_TRUE(rig.sequence(Kind::start));
        rig.run_for(300ms);
        EXPECT_EQ(rig.status(), device::AutomationStatus::on);
        EXPECT_FALSE(rig.told(VNC_FAILED));
        EXPECT_EQ(rig.messages().back(), STARTED);
    }
}

TEST(AutomationManagerTest, AUserStopEndsTheMonitorQuietly) {
    Rig rig(monitor_timings());
    EXPECT_TRUE(rig.sequence(Kind::start));
    EXPECT_TRUE(rig.sequence(Kind::stop));
    rig.run_for(300ms);
    EXPECT_EQ(rig.status(), device::AutomationStatus::off);
    EXPECT_EQ(rig.messages(), (std::vector{STARTED, SHUT_DOWN}));
    EXPECT_TRUE(rig.manager->should_stop());
}

// adb that cannot be started makes the monitor's look throw: the monitor ends, says why in the
// process log, and leaves the status alone.
TEST(AutomationManagerTest, AFailedLookEndsTheMonitorAndLeavesTheStatus) {
    Rig rig(monitor_timings(), "FAKE-SERIAL", "/nonexistent/adb");
    EXPECT_TRUE(rig.sequence(Kind::start));
    ASSERT_TRUE(rig.run_until([&] {
        return rig.sink->holds_prefix(err, "Error occurred watching the VNC server app on device " + SERIAL);
    }));
    rig.run_for(100ms);
    EXPECT_EQ(rig.status(), device::AutomationStatus::on);
    EXPECT_EQ(rig.messages(), std::vector{STARTED});
}

}  // namespace
}  // namespace telvane
