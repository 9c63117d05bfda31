// A Device's automation through the real adb and the device simulator: nothing before `init` has
// created the automation manager, auto-start from the phone's settings file, and stop.
#include "device/device.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "automation/automation_factory.hpp"
#include "automation/constants.hpp"
#include "device/constants.hpp"
#include "net/port_registry.hpp"
#include "support/leftovers.hpp"
#include "support/recording_sink.hpp"
#include "support/sim_phone.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

// Every record of the sink, one a line (gtest prints only the first 32 elements of a container).
std::string whole_log(test::RecordingSink& sink) {
    std::string text;
    for (const auto& record : sink.records())
        text += ::testing::PrintToString(record) + "\n";
    return text;
}

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string SETTINGS_FILE = std::string(device::PHONE_STORAGE_PATH) + device::PHONE_CONFIG_NAME;

// Steps the loop on the calling thread, one handler at a time, and returns as soon as the
// operation's future is ready, so work that the operation left on the loop stays pending. An
// exception from the operation is rethrown by `get`.
template <typename T>
T run(asio::io_context& loop, asio::awaitable<T> op) {
    auto result = asio::co_spawn(loop, std::move(op), asio::use_future);
    // A loop that ran out of work in an earlier call is stopped, and `run_one` would then return
    // at once without running the new operation.
    loop.restart();
    while (result.wait_for(0s) != std::future_status::ready)
        loop.run_one();
    return result.get();
}

// Every log file in `folder`, for a failure's message.
std::string device_logs(const std::filesystem::path& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        text += entry.path().filename().string() + ":\n" + test::read_text_file(entry.path());
    return text;
}

TEST(DeviceAutomationTest, AutoStartsFromTheSettingsFileAndStopsThroughTheDevice) {
    if (!test::SimPhone::available()) GTEST_SKIP() << "needs " << test::REAL_ADB << " and " << test::PYTHON;
    test::SimPhone phone;
    ASSERT_FALSE(phone.serial().empty()) << "the simulator did not come up";
    const test::LeftoverCheck leftovers;  // the simulator is the test's surroundings
    // Ports of its own: the default ones are the same for every test process running beside it.
    phone.post("file", {{"path", SETTINGS_FILE},
                        {"content", "[DeviceSettings]\nauto_start = True\nvnc_port = " +
                                        std::to_string(test::free_loopback_port()) + "\nremote_adb_port = " +
                                        std::to_string(test::free_loopback_port()) + "\n"}});

    test::TempDir logs;
    test::TempDir apk_dir;
    test::write_text_file(apk_dir / automation::ZENTRIE_VNC_SERVER_APK_NAME,
                          "stand-in for the VNC server app");
    asio::io_context loop;
    const auto sink = std::make_shared<test::RecordingSink>();
    auto logger = std::make_shared<spdlog::logger>("device_automation_test", sink);
    logger->set_level(spdlog::level::debug);
    net::PortRegistry ports("127.0.0.1", logger);
    device::DeviceEnvironment environment;
    environment.logger = logger;
    environment.loop = loop.get_executor();
    environment.adb_command = test::REAL_ADB;
    environment.auto_start_delay = 50ms;
    environment.storage_folder = test::storage_folder();
    automation::AutomationTimings timings;
    timings.first_look = 1h;
    environment.automation =
        automation::make_automation_factory(test::automation_environment(logger, apk_dir.path(), timings));
    auto device = device::Device::create(phone.serial(), logs.path(), false, ports, environment);

    // Before `init` there is no automation manager: start does nothing at all.
    const long before = phone.commands().size();
    run(loop, device->start());
    EXPECT_EQ(device->settings().automation_status(), device::AutomationStatus::off);
    EXPECT_EQ(static_cast<long>(phone.commands().size()), before);

    // `init` ends once the auto start has run its sequence.
    run(loop, device->init());
    EXPECT_EQ(device->settings().automation_status(), device::AutomationStatus::on);
    const auto messages = device->get_consumer_log();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Vnc server started for device " + phone.serial())
        << "process log:\n"
        << whole_log(*sink) << "device logs:\n"
        << device_logs(logs.path());
    EXPECT_TRUE(phone.state()["running"].contains(automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME));

    run(loop, device->stop());
    EXPECT_EQ(device->settings().automation_status(), device::AutomationStatus::off);
    EXPECT_EQ(device->get_consumer_log().back(), "Device daemon shut down for device " + phone.serial());
    EXPECT_FALSE(phone.state()["packages"].contains(automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME));
    EXPECT_EQ(ports.used_ports().at(phone.serial()), std::vector<int>{});
    leftovers.expect_none_left(ports.used_ports());
}

}  // namespace
}  // namespace telvane
