#include "device/device_manager.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/port_registry.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using test::eventually;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Settings saves write their host copy in the storage folder below the home folder: keep them
// out of the user's home.
const bool HOME_IS_PRIVATE = [] {
    // Static, so that the folder outlives this lambda and stays in place until the program exits.
    static test::TempDir home;
    std::filesystem::create_directories(home / ".Telvane/Logs");
    // The final 1 replaces a HOME that is already set. This runs during static initialisation,
    // before a fixture starts its loop thread, because changing the environment while other
    // threads read it is a data race.
    return ::setenv("HOME", home.path().c_str(), 1) == 0;
}();

// Every adb command answers nothing: the devices initialise with empty facts and no settings file.
constexpr const char* SILENT_ADB = "/bin/true";

// Keeps the bare message of each record, without level or time. Records come from the loop thread
// as well as the test thread, so access to the list goes through the mutex of the base class.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Takes the same mutex that the base class holds while it calls `sink_it_`, and returns a copy
    // that the caller can search while logging goes on.
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return _texts;
    }
    // Matches the whole text of a record, not a part of it.
    bool holds(const std::string& text) {
        const auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    // A record with details: the message, then the failure on the next line.
    bool holds_detailed(const std::string& message, const std::string& failure) {
        return holds(message + "\n" + failure);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view into a buffer that is valid just for this call, so its characters
        // are copied.
        _texts.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

  private:
    std::vector<std::string> _texts;
};

// A thread-safe list of what happened, in order.
class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard lock(_mutex);
        _entries.push_back(std::move(entry));
    }
    // Returns a copy, so a test can compare it while the loop thread adds further entries.
    std::vector<std::string> entries() const {
        std::lock_guard lock(_mutex);
        return _entries;
    }

  private:
    mutable std::mutex _mutex;
    std::vector<std::string> _entries;
};

// A device whose automation stop is watched: it records its start and end, suspends in between
// (so another stop could run meanwhile if nobody waited), and fails or waits for a gate when told.
class WatchedDevice : public device::Device {
  public:
    WatchedDevice(const std::string& serial, Journal& journal, const std::filesystem::path& logging_dir,
                  net::PortRegistry& port_manager, device::DeviceEnvironment environment)
        : device::Device(serial, logging_dir, false, port_manager, std::move(environment)),
          _journal(journal) {}

    // Replaces the real stop entirely; Device's own is not called. A stop that succeeds leaves
    // "stop X" and "stopped X" in the journal, a failing one just "stop X".
    asio::awaitable<void> stop() override {
        _journal.add("stop " + get_serial());
        asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
        co_await pause.async_wait(asio::use_awaitable);
        if (gate) {
            // Opening the gate cancels a pending wait, which completes with an error. It is caught
            // in this variable, since as an exception it would look like a failed stop.
            boost::system::error_code cancelled;
            co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
        }
        if (fail_stop) throw std::runtime_error("the stop broke");
        _journal.add("stopped " + get_serial());
    }

    // Read on the loop thread without a lock, so a test sets it before it asks for the stop.
    bool fail_stop = false;
    std::shared_ptr<asio::steady_timer> gate;  // set before the stop runs; opened by expiring it

  private:
    // Not owned. The journal must outlive the device, including one that a running stop still
    // holds.
    Journal& _journal;
};

// A manager whose devices' tasks run on a loop of its own, on its own thread, with a silent adb,
// log files in a temporary folder and a recording process log. Tear-down lets every task end.
class DeviceManagerTest : public ::testing::Test {
  protected:
    // Without the guard `run` returns once the pending tasks have ended, and the join waits for
    // that. It happens in the body, while the members that those tasks use still exist. A test
    // that sets a gate must open it, or the join never returns.
    ~DeviceManagerTest() override {
        work.reset();
        loop_thread.join();
    }

    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    DeviceManagerTest() { EXPECT_TRUE(HOME_IS_PRIVATE); }

    device::DeviceEnvironment environment() {
        return {.logger = logger,
                .loop = loop.get_executor(),
                .adb_command = SILENT_ADB,
                .storage_folder = test::storage_folder(),
                .auto_start_delay = 0ms};
    }

    // A manager of WatchedDevices; `created` keeps a weak reference to each.
    std::unique_ptr<device::DeviceManager> watched_manager() {
        return std::make_unique<device::DeviceManager>(
            [this](const std::string& serial) {
                auto device = std::make_shared<WatchedDevice>(serial, journal, logs.path(), port_manager,
                                                              environment());
                std::lock_guard lock(created_mutex);
                created.push_back(device);
                return device;
            },
            logger, loop.get_executor());
    }

    // Devices are numbered in order of creation. `at` throws for one not made yet, and the result
    // is null for one already released. Keep the returned pointer no longer than a statement where
    // `released` is checked later, since it holds the device alive.
    std::shared_ptr<WatchedDevice> created_device(std::size_t index) {
        std::lock_guard lock(created_mutex);
        return created.at(index).lock();
    }
    bool released(std::size_t index) {
        std::lock_guard lock(created_mutex);
        return created.at(index).expired();
    }

    // Blocks until the operation has ended and rethrows its failure. Called from the loop thread
    // it would deadlock, as that thread has to run the operation.
    void run_on_loop(asio::awaitable<void> operation) {
        asio::co_spawn(loop, std::move(operation), asio::use_future).get();
    }

    test::TempDir logs;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("manager-test", sink);
    net::PortRegistry port_manager{"127.0.0.1", logger};
    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(loop);
    std::thread loop_thread{[this] { loop.run(); }};
    device::DeviceManager manager{logs.path(), false, port_manager, environment()};
    Journal journal;
    std::mutex created_mutex;
    std::vector<std::weak_ptr<WatchedDevice>> created;
};

constexpr const char* REGISTERED = "emulator-5554";
constexpr const char* UNREGISTERED = "emulator-5600";

struct ActionCase {
    std::string serial;
    std::string word;
    Json body;
    int status;
    std::vector<std::string> log_lines;  // besides the dispatch line, which every request logs
};

TEST_F(DeviceManagerTest, PostActionsAnswerTheirTextsAndLogTheirLines) {
    manager.post_device_action(REGISTERED, "add");
    const std::string r = REGISTERED;
    const std::string u = UNREGISTERED;
    const std::vector<ActionCase> cases = {
        {"emulator-5556",
         "ADD",
         "Successfully took action for device emulator-5556",
         200,
         {"Attempting to add device emulator-5556 to device list"}},
        {r,
         "add",
         "Failed to take action for device " + r,
         200,
         {"Attempting to add device " + r + " to device list"}},
        {r,
         "Reboot",
         "Successfully attempted to reboot device " + r,
         200,
         {"Attempting to reboot device " + r}},
        {r,
         "SHUTDOWN",
         "Successfully attempted to shut down device " + r,
         200,
         {"Attempting to shut down device " + r}},
        {r,
         "start",
         "Attempted to start Vnc server for device " + r,
         200,
         {"Attempting to start device " + r}},
        {r,
         "stop",
         "Attempting to shutdown automation for device " + r,
         200,
         {"Attempting to stop device " + r}},
        {r, "reset", "Attempting to reset device " + r, 200, {"Attempting to reset device " + r}},
        {r,
         "Clear",
         "Successfully cleared log for device " + r,
         200,
         {"Attempting to clear log for device " + r}},
        {r, "Dance", "Action Dance not found.", 200, {}},
        {r, "", "Action  not found.", 200, {}},
        {u, "remove", "Device " + u + " not found.", 404, {}},
        {u, "start", "Device " + u + " not found.", 404, {}},
        {u, "Dance", "Device " + u + " not found.", 404, {}},
        {r,
         "REMOVE",
         "Successfully removed device " + r,
         200,
         {"Attempting to remove device " + r + " from device list"}},
        {r, "remove", "Device " + r + " not found.", 404, {}},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.serial + " " + c.word);
        const util::ResultPair answer = manager.post_device_action(c.serial, c.word);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(sink->holds("Attempting to take device " + c.serial + " action " + c.word));
        for (const std::string& line : c.log_lines)
            EXPECT_TRUE(sink->holds(line)) << line;
    }
}

TEST_F(DeviceManagerTest, GetActionsAnswerTheMapsTheLogAndTheirFailures) {
    manager.post_device_action(REGISTERED, "add");
    const std::string r = REGISTERED;
    const std::string u = UNREGISTERED;
    const std::vector<ActionCase> cases = {
        {r, "dance", "Action dance not found.", 400, {}},
        {u, "log", "Device " + u + " not found.", 404, {}},
        {u, "dance", "Device " + u + " not found.", 404, {}},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.serial + " " + c.word);
        const util::ResultPair answer = manager.get_device_action(c.serial, c.word);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(sink->holds("Attempting to get device " + c.serial + " action " + c.word));
    }

    const util::ResultPair editable = manager.get_device_action(r, "EDITABLE");
    EXPECT_EQ(editable.status, 200);
    EXPECT_EQ(editable.body.size(), 15u);
    EXPECT_EQ(editable.body.begin().key(), "device_nickname");
    EXPECT_TRUE(sink->holds("Attempting to get list of editable properties for device " + r));

    const util::ResultPair visible = manager.get_device_action(r, "visible");
    EXPECT_EQ(visible.status, 200);
    EXPECT_EQ(visible.body.size(), 27u);
    EXPECT_EQ(visible.body["serial"], r);
    EXPECT_TRUE(sink->holds("Attempting to get list of visible properties for device " + r));

    // The consumer log once the initialisation has ended, then after a clear.
    const std::string last = "Log directory for device " + r + " is stored at " + logs.path().string();
    ASSERT_TRUE(eventually([&] {
        const Json log = manager.get_device_action(r, "log").body;
        return log.is_array() && !log.empty() && log.back() == last;
    }));
    EXPECT_TRUE(sink->holds("Attempting to get log for device " + r));
    manager.post_device_action(r, "clear");
    EXPECT_EQ(manager.get_device_action(r, "Log").body, Json::array());
}

TEST_F(DeviceManagerTest, DeviceListSingleDeviceAndSettingsUpdates) {
    EXPECT_EQ(manager.get_devices().body, Json::array());
    EXPECT_EQ(manager.get_devices().status, 200);

    // Registration order, and serials compared exactly: upper and lower case are two devices.
    for (const char* serial : {"ser-b", "ser-a", "SER-A"})
        manager.post_device_action(serial, "add");
    const util::ResultPair all = manager.get_devices();
    EXPECT_EQ(all.status, 200);
    ASSERT_EQ(all.body.size(), 3u);
    EXPECT_EQ(all.body[0]["serial"], "ser-b");
    EXPECT_EQ(all.body[1]["serial"], "ser-a");
    EXPECT_EQ(all.body[2]["serial"], "SER-A");

    const util::ResultPair one = manager.get_device("ser-a");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body["serial"], "ser-a");
    EXPECT_TRUE(sink->holds("Attempting to get device ser-a from the device list"));
    const util::ResultPair none = manager.get_device("Ser-a");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, Json::object());

    const util::ResultPair updated =
        manager.update_settings("ser-a", Json{{"vnc_port", 7100}, {"vnc_password", "pw"}});
    EXPECT_EQ(updated.status, 200);
    EXPECT_EQ(updated.body, (Json{{"vnc_port", "Successfully set vnc_port to value 7100"},
                                  {"vnc_password", "Successfully set vnc_password to value ********"}}));
    EXPECT_EQ(manager.get_device("ser-a").body["vnc_port"], 7100);
    EXPECT_EQ(manager.get_device("SER-A").body["vnc_port"], 7000);
    const util::ResultPair missing = manager.update_settings("nobody", Json{{"vnc_port", 7100}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, Json::object());
}

TEST_F(DeviceManagerTest, ConcurrentAddsOfOneSerialCreateOneDevice) {
    constexpr int REQUESTS = 16;
    // Sized before the threads start, so that each writes to its own element and no lock is
    // needed.
    std::vector<std::string> answers(REQUESTS);
    {
        // The jthreads join at the end of this block, so all answers are in place before they are
        // counted: one success and 15 failures.
        std::vector<std::jthread> threads;
        for (int i = 0; i < REQUESTS; ++i)
            threads.emplace_back(
                [&, i] { answers[i] = manager.post_device_action("emulator-5554", "ADD").body; });
    }
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "Successfully took action for device emulator-5554"),
              1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "Failed to take action for device emulator-5554"),
              REQUESTS - 1);
    EXPECT_EQ(manager.get_devices().body.size(), 1u);
}

// A removed device lives on while its stop runs; adding the serial again meanwhile makes a new
// device with fresh settings, and the old one is released once its stop has ended.
TEST_F(DeviceManagerTest, RemoveThenAddMakesANewDeviceWhileTheOldOneStops) {
    auto watched = watched_manager();
    watched->post_device_action("emulator-5554", "add");
    watched->update_settings("emulator-5554", Json{{"vnc_port", 7100}});
    // With the latest possible expiry the wait cannot end by itself, only when the test moves the
    // expiry.
    auto gate = std::make_shared<asio::steady_timer>(loop, asio::steady_timer::time_point::max());
    created_device(0)->gate = gate;

    EXPECT_EQ(watched->post_device_action("emulator-5554", "remove").body,
              "Successfully removed device emulator-5554");
    // The serial is unknown as soon as remove has answered, although the old device is still
    // stopping.
    EXPECT_EQ(watched->get_device("emulator-5554").status, 404);
    ASSERT_TRUE(eventually([&] { return journal.entries().size() == 1; }));  // its stop waits at the gate
    EXPECT_FALSE(released(0));

    EXPECT_EQ(watched->post_device_action("emulator-5554", "add").body,
              "Successfully took action for device emulator-5554");
    // 7000 and not the 7100 set above: nothing is carried over from the removed device.
    EXPECT_EQ(watched->get_device("emulator-5554").body["vnc_port"], 7000);
    EXPECT_FALSE(released(0));

    // Posted to the loop because a timer must not be used from two threads at once. The old stop
    // may still be in its 20 ms pause: the earliest possible expiry lets it pass the gate when it
    // gets there, and if it already waits, the change cancels that wait.
    asio::post(loop, [gate] { gate->expires_at(asio::steady_timer::time_point::min()); });
    EXPECT_TRUE(eventually([&] { return released(0); }));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"stop emulator-5554", "stopped emulator-5554"}));
    // The end of the old stop leaves the new device in place.
    EXPECT_FALSE(released(1));
}

// Only devices whose automation is not off have something to stop; a stop of one that is off
// would only fail and say so.
TEST_F(DeviceManagerTest, ShutdownStopsEachDeviceNotOffInTurnAndKeepsThemRegistered) {
    auto watched = watched_manager();
    const std::vector<std::pair<const char*, device::AutomationStatus>> devices = {
        {"c-first", device::AutomationStatus::on},     {"d-off", device::AutomationStatus::off},
        {"a-second", device::AutomationStatus::error}, {"b-third", device::AutomationStatus::starting},
        {"e-off", device::AutomationStatus::off},
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        watched->post_device_action(devices[i].first, "add");
        created_device(i)->settings().set_automation_status(devices[i].second);
    }
    created_device(2)->fail_stop = true;  // a failing stop does not keep the next device running

    run_on_loop(watched->shutdown_manager());

    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"stop c-first", "stopped c-first", "stop a-second",
                                                           "stop b-third", "stopped b-third"}));
    EXPECT_TRUE(sink->holds_detailed("Error occurred taking action stop for device a-second",
                                     "std::runtime_error: the stop broke"))
        << ::testing::PrintToString(sink->texts());
    EXPECT_EQ(watched->get_devices().body.size(), 5u);
}

TEST_F(DeviceManagerTest, AFailureEscapingAScheduledTaskIsLogged) {
    auto watched = watched_manager();
    watched->post_device_action("emulator-5554", "add");
    created_device(0)->fail_stop = true;
    // The answer is the usual one, since the stop runs on the loop and its failure reaches just
    // the log, which is why the check below polls.
    EXPECT_EQ(watched->post_device_action("emulator-5554", "stop").body,
              "Attempting to shutdown automation for device emulator-5554");
    EXPECT_TRUE(eventually([&] {
        return sink->holds_detailed("Error occurred taking action stop for device emulator-5554",
                                    "std::runtime_error: the stop broke");
    }));
}

}  // namespace
}  // namespace telvane
