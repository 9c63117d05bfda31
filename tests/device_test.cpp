#include "device/device.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "device/device_automation.hpp"
#include "net/port_registry.hpp"
#include "support/fake_adb_server.hpp"
#include "support/recording_sink.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* SERIAL = "emulator-5554";

// Settings saves write their host copy in the storage folder below the home folder: keep them
// out of the user's home.
const bool HOME_IS_PRIVATE = [] {
    static test::TempDir home;
    fs::create_directories(home / ".Telvane/Logs");
    return ::setenv("HOME", home.path().c_str(), 1) == 0;
}();

// The phone, played by a scripted adb server: it knows two device facts; every other command
// answers nothing (so the settings file reads as empty and is left alone).
std::optional<test::ScriptedAdbServer::Reply> phone_answer(const std::vector<std::string>& call) {
    std::string line;
    for (const auto& word : call)
        line += (line.empty() ? "" : " ") + word;
    if (line.ends_with("getprop ro.product.model")) return test::ScriptedAdbServer::Reply{"SimPhone\n"};
    if (line.ends_with("getprop ro.product.vendor.manufacturer"))
        return test::ScriptedAdbServer::Reply{"SimVendor\n"};
    return test::ScriptedAdbServer::Reply{};
}

using Record = test::LogRecord;
using test::RecordingSink;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Devices with the fake adb, log files in a temporary folder, a recording process log and a loop
// that the test runs by hand.
class DeviceTest : public ::testing::Test {
  protected:
    DeviceTest() {
        EXPECT_TRUE(HOME_IS_PRIVATE);
        adb_server.respond(phone_answer);
        adb_server.answer_every_serial();
    }

    std::shared_ptr<device::Device> make_device(bool debug = false, const std::string& serial = SERIAL) {
        return device::Device::create(serial, logs.path(), debug, port_manager,
                                      {.logger = logger,
                                       .loop = loop.get_executor(),
                                       .adb_command = (adb_dir / "adb").string(),
                                       .storage_folder = test::storage_folder(),
                                       .auto_start_delay = 0ms});
    }

    // Runs the operation, and whatever else is scheduled, to the end.
    void run(asio::awaitable<void> operation) {
        auto done = asio::co_spawn(loop, std::move(operation), asio::use_future);
        run_scheduled();
        done.get();
    }
    void run_scheduled() {
        loop.restart();
        loop.run();
    }

    // Each command as the adb program's words joined by blanks.
    std::vector<std::string> adb_calls() const {
        std::vector<std::string> calls;
        for (const auto& call : adb_server.calls()) {
            std::string line;
            for (const auto& word : call)
                line += (line.empty() ? "" : " ") + word;
            calls.push_back(line);
        }
        return calls;
    }
    std::string log_file_text() const {
        return test::read_text_file(logs / "Telvane-Device-emulator-5554.log");
    }

    test::TempDir logs;
    test::TempDir adb_dir;  // the adb program, which the devices run only to start a server
    test::ScriptedAdbServer adb_server{SERIAL};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("device-test", sink);
    net::PortRegistry port_manager{"127.0.0.1", logger};
    asio::io_context loop;
};

TEST_F(DeviceTest, TheLogFileNameHoldsTheSerialMadeSafeForAFileName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"emulator-5554", "Telvane-Device-emulator-5554.log"},
        {"192.168.1.20:5555", "Telvane-Device-192.168.1.20_5555.log"},
        {"../up/and away", "Telvane-Device-.._up_and_away.log"},
        {"R58M_a.b", "Telvane-Device-R58M_a.b.log"},
    };
    for (const auto& [serial, name] : cases) {
        const auto device = make_device(false, serial);
        EXPECT_EQ(device->log_store_file(), logs / name) << serial;
        EXPECT_EQ(device->get_serial(), serial);
    }
}

TEST_F(DeviceTest, InitReadsTheFactsOpensTheLogAndEndsWithTheLogDirectoryLine) {
    const auto device = make_device();
    EXPECT_EQ(device->device_logger(), nullptr);
    run(device->init());

    EXPECT_EQ(device->get_all_settings()["model"], "SimPhone");  // through the device's own adb
    const std::string line = "Log directory for device emulator-5554 is stored at " + logs.path().string();
    const auto consumer = device->get_consumer_log();
    ASSERT_GE(consumer.size(), 2u);
    EXPECT_EQ(consumer.back(), line);
    EXPECT_TRUE(consumer.front().starts_with("Failed to read settings file for device emulator-5554"));
    EXPECT_TRUE(sink->holds({spdlog::level::info, line}));

    const auto device_logger = device->device_logger();
    ASSERT_NE(device_logger, nullptr);
    EXPECT_EQ(device_logger->name(), "device-emulator-5554");
    EXPECT_EQ(device_logger->sinks().size(), 1u);
    EXPECT_EQ(device_logger->level(), spdlog::level::info);
    EXPECT_TRUE(fs::exists(device->log_store_file()));
}

// The old device of a serial may still be stopping while the new one writes: each record reaches
// the file once, the file is continued, and the old sink is closed when its device is released.
TEST_F(DeviceTest, AReaddedSerialContinuesTheSameFileWithEachRecordOnce) {
    test::write_text_file(logs / "Telvane-Device-emulator-5554.log", "earlier run\n");
    auto first = make_device();
    run(first->init());
    first->device_logger()->info("one");
    const auto second = make_device();
    run(second->init());
    second->device_logger()->info("two");
    first->device_logger()->info("three");
    const auto held = first->device_logger();  // as a task still holding it would
    first.reset();
    held->info("after release");
    second->device_logger()->info("four");

    const auto lines = lines_of(log_file_text());
    ASSERT_EQ(lines.size(), 5u) << log_file_text();
    EXPECT_EQ(lines[0], "earlier run");
    const std::vector<std::string> texts = {"one", "two", "three", "four"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\(INFO\) - )" + texts[i]);
        EXPECT_TRUE(std::regex_match(lines[i + 1], record)) << lines[i + 1];
    }
}

TEST_F(DeviceTest, OnlyDebugModePassesTheDeviceRecordsToTheProcessLog) {
    logger->set_level(spdlog::level::debug);  // as the gateway's process log is in debug mode
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "normal");
        const auto device = make_device(debug);
        run(device->init());
        const auto device_logger = device->device_logger();
        EXPECT_EQ(device_logger->level(), debug ? spdlog::level::debug : spdlog::level::info);
        EXPECT_EQ(device_logger->sinks().size(), 1u);
        const std::string tag = debug ? "debug run" : "normal run";
        device_logger->debug("captured detail, " + tag);
        device_logger->info("captured line, " + tag);

        EXPECT_EQ(sink->holds({spdlog::level::info, "captured line, " + tag}), debug);
        EXPECT_EQ(sink->holds({spdlog::level::debug, "captured detail, " + tag}), debug);
        const std::string file = log_file_text();
        EXPECT_NE(file.find("(INFO) - captured line, " + tag), std::string::npos);
        EXPECT_EQ(file.find("(DEBUG) - captured detail, " + tag) != std::string::npos, debug);
    }
}

// An automation that only counts its starts.
class CountingAutomation : public device::DeviceAutomation {
  public:
    asio::awaitable<bool> start() override {
        ++starts;
        co_return true;
    }
    asio::awaitable<bool> stop() override { co_return true; }
    asio::awaitable<bool> reset() override { co_return true; }
    int starts = 0;
};

// The device log file cannot be opened (a folder holds its name, which stops root too): the
// device still gets its automation, its log goes to the process log, and its consumer log says so.
TEST_F(DeviceTest, ADeviceLogThatCannotBeOpenedGoesToTheProcessLogAndAutomationStillStarts) {
    fs::create_directories(logs / "Telvane-Device-emulator-5554.log");
    const auto automation = std::make_shared<CountingAutomation>();
    std::shared_ptr<spdlog::logger> given_logger;
    const auto device = device::Device::create(SERIAL, logs.path(), false, port_manager,
                                               {.logger = logger,
                                                .loop = loop.get_executor(),
                                                .adb_command = (adb_dir / "adb").string(),
                                                .storage_folder = test::storage_folder(),
                                                .automation =
                                                    [&](const device::DeviceParts& parts) {
                                                        given_logger = parts.device_logger;
                                                        return automation;
                                                    },
                                                .auto_start_delay = 0ms});
    run(device->init());
    run(device->start());
    EXPECT_EQ(automation->starts, 1);

    const std::string told = "Failed to open log file " + device->log_store_file().string() +
                             " for device emulator-5554 (Is a directory); the device's log goes to the "
                             "gateway's log instead";
    const auto consumer = device->get_consumer_log();
    EXPECT_NE(std::find(consumer.begin(), consumer.end(), told), consumer.end());
    EXPECT_TRUE(sink->holds({spdlog::level::err, told}));
    ASSERT_NE(given_logger, nullptr);
    EXPECT_EQ(given_logger, device->device_logger());
    given_logger->info("captured line");
    EXPECT_TRUE(sink->holds({spdlog::level::info, "captured line"}));
}

TEST_F(DeviceTest, RebootAndPowerOffSendTheirCommandAndReportSuccess) {
    struct Case {
        asio::awaitable<void> (device::Device::*operation)();
        std::string command;
        std::string message;
    };
    const std::vector<Case> cases = {
        {&device::Device::reboot, "-s emulator-5554 shell reboot",
         "Successfully rebooted device emulator-5554"},
        {&device::Device::shutdown, "-s emulator-5554 shell reboot -p",
         "Successfully shutdown device emulator-5554"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto device = make_device();
        run(((*device).*c.operation)());
        EXPECT_EQ(adb_calls().back(), c.command);
        EXPECT_TRUE(sink->holds({spdlog::level::info, c.message}));
        EXPECT_EQ(device->get_consumer_log(), std::vector<std::string>{c.message});
    }
}

// The settings save through the device's own adb; a device released before a scheduled save
// begins saves nothing.
TEST_F(DeviceTest, SettingsUpdatesSaveThroughTheDeviceAdbWhileTheDeviceLives) {
    const auto is_push = [](const std::string& call) { return call.starts_with("-s emulator-5554 push "); };

    auto device = make_device();
    device->update_settings(device::SettingValue{{"vnc_port", 7100}});
    run_scheduled();
    const auto calls = adb_calls();
    ASSERT_EQ(std::count_if(calls.begin(), calls.end(), is_push), 1);
    EXPECT_TRUE(std::find_if(calls.begin(), calls.end(), is_push)
                    ->ends_with(" /data/local/tmp/telvane_config.properties.part"));

    device->update_settings(device::SettingValue{{"vnc_port", 7200}});
    device.reset();
    run_scheduled();
    const auto later = adb_calls();
    EXPECT_EQ(std::count_if(later.begin(), later.end(), is_push), 1);
}

}  // namespace
}  // namespace telvane
