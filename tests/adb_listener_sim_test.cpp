// The device listener following Debian's real adb server, with phones of the device simulator:
// plugged, unplugged, plugged again, and the adb server killed and started again while the
// phones stay plugged.
#include "adb/adb_listener.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adb/error.hpp"
#include "adb/server_client.hpp"
#include "support/child_program.hpp"
#include "support/eventually.hpp"
#include "support/sim_phone.hpp"
#include "support/simulator.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Update = adb::AdbListener::Update;
using Updates = std::vector<Update>;
using test::eventually;

std::string shown(const Updates& updates) {
    std::string text;
    for (const auto& update : updates)
        text += update.serial + "/" + update.action + " ";
    return text;
}

TEST(AdbListenerSimTest, PlugUnplugReplugAndARestartedServerLoseNothingAndReportNothingTwice) {
    if (!test::Simulator::available()) GTEST_SKIP() << "needs " << test::REAL_ADB << " and " << test::PYTHON;
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().string());
    test::Simulator simulator({.phones = 2, .reconnect = 0.3});
    ASSERT_TRUE(simulator.ready()) << simulator.console();
    test::ScopedEnv port_env("ANDROID_ADB_SERVER_PORT", simulator.adb_server_port());
    const std::string a = simulator.serials().at(0);
    const std::string b = simulator.serials().at(1);

    std::mutex mutex;
    Updates updates;
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    auto logger = std::make_shared<spdlog::logger>("adb_listener_sim_test", sink);
    adb::AdbListener listener(
        [&](const Update& update) -> asio::awaitable<bool> {
            std::lock_guard lock(mutex);
            updates.push_back(update);
            co_return true;
        },
        test::REAL_ADB, logger);
    asio::io_context loop;
    auto task = asio::co_spawn(loop, listener.start(), asio::use_future);
    std::thread thread([&] { loop.run(); });
    const auto reported = [&](const Updates& expected) {
        return eventually(
            [&] {
                std::lock_guard lock(mutex);
                return updates.size() >= expected.size();
            },
            test::WAIT_LIMIT,
            [&] {
                std::lock_guard lock(mutex);
                return shown(updates);
            });
    };
    const auto so_far = [&] {
        std::lock_guard lock(mutex);
        return updates;
    };

    // The first list reports both, in the server's order.
    Updates expected{{a, "ADD"}, {b, "ADD"}};
    ASSERT_TRUE(reported(expected));
    if (so_far().at(0).serial == b) std::swap(expected[0], expected[1]);
    EXPECT_EQ(shown(so_far()), shown(expected));

    simulator.control("POST", "/devices/1/unplug");
    expected.push_back({b, "REMOVE"});
    ASSERT_TRUE(reported(expected));
    simulator.control("POST", "/devices/1/plug");
    expected.push_back({b, "ADD"});
    ASSERT_TRUE(reported(expected));
    EXPECT_EQ(shown(so_far()), shown(expected));

    // The server goes away with both phones plugged; the listener starts it again (adb
    // start-server, as the adb program would), and the simulator registers the phones again.
    test::run_program({test::REAL_ADB, "-P", simulator.adb_server_port(), "kill-server"},
                      test::own_environment(), home / "kill-server.txt");
    const adb::ServerClient server(static_cast<std::uint16_t>(std::stoi(simulator.adb_server_port())));
    ASSERT_TRUE(eventually([&] {
        try {
            int ready = 0;
            for (const auto& device : test::run_on_private_loop(server.devices()))
                ready += device.state == "device";
            return ready == 2;
        } catch (const adb::AdbError&) {
            return false;  // not yet started again
        }
    }));

    // The stream is followed again, and what it reported across the restart is only what the
    // phones did: a phone reported gone and back in the meantime would show here.
    simulator.control("POST", "/devices/0/unplug");
    expected.push_back({a, "REMOVE"});
    ASSERT_TRUE(reported(expected));
    EXPECT_EQ(shown(so_far()), shown(expected));

    listener.stop();
    EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
    loop.stop();
    thread.join();
}

}  // namespace
}  // namespace telvane
