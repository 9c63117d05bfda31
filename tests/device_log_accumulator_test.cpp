// device::DeviceLogAccumulator over shell streams from a scripted adb server on loopback (what a phone
// sends, cut into pieces, ended, broken, or flooding), and once through the real adb server and
// the device simulator into a device log file.
#include "device/device_log_accumulator.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "adb/adb_interface.hpp"
#include "adb/server_client.hpp"
#include "device/constants.hpp"
#include "support/eventually.hpp"
#include "support/fake_adb_server.hpp"
#include "support/recording_sink.hpp"
#include "support/sim_phone.hpp"
#include "support/test_support.hpp"
#include "util/log_format.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::LogRecord;

const std::string KILL_FAILED = "Exception occurred attempting to safely run command: kill";

// Answers the switch to the device and the shell service with OKAY, as the adb server does.
void open_service(test::FakeAdbConnection& connection) {
    connection.read_request();
    connection.okay();
    connection.read_request();
    connection.okay();
}

// The test thread runs the loop in short slices, so the accumulator and the checks share one
// thread as they share the loop's thread in the gateway.
class DeviceLogAccumulatorTest : public ::testing::Test {
  protected:
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = test::WAIT_LIMIT) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            context.run_for(5ms);
        return done();
    }

    template <typename T>
    T await(asio::awaitable<T> op) {
        auto result = asio::co_spawn(context, std::move(op), asio::use_future);
        if (!run_until([&] { return result.wait_for(0s) == std::future_status::ready; }))
            throw std::runtime_error("the operation did not end in time");
        return result.get();
    }

    // The stream is opened as the gateway opens the device log: a shell stream of the server's.
    // `phone` plays the device's side of it (after the service was opened).
    std::shared_ptr<device::DeviceLogAccumulator> make(std::function<void(test::FakeAdbConnection&)> phone) {
        server.emplace([phone = std::move(phone)](test::FakeAdbConnection& connection) {
            open_service(connection);
            phone(connection);
        });
        auto stream = await([](std::uint16_t port) -> asio::awaitable<std::unique_ptr<adb::ShellStream>> {
            const adb::ServerClient client(port);
            co_return std::make_unique<adb::ShellStream>(
                co_await client.open_shell_stream("S1", "logcat", true));
        }(server->port()));
        return std::make_shared<device::DeviceLogAccumulator>(logger, std::move(stream));
    }

    std::vector<LogRecord> records() { return sink->records(); }
    std::size_t kept_count() { return records().size(); }

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("device-test", sink);
    std::optional<test::FakeAdbServer> server;
};

// Each line of the stream, and whether it reaches the device log (then exactly as read).
struct StreamLine {
    std::string bytes;
    bool kept;
};

TEST_F(DeviceLogAccumulatorTest, KeepsTheLinesThatHoldTheKeywordInAnyCase) {
    const std::vector<StreamLine> lines = {
        {"01-02 03:04:05.678  4242  4242 I VncServer: com.zentrie.vncserverforandroid started\n", true},
        {"I/VncServer: ZENTRIE IN CAPITALS\n", true},
        {"I/VncServer: ZenTrie in mixed case\n", true},
        {"I/ActivityManager: System now ready\n", false},
        {"I/VncServer: zentri e is not the keyword\n", false},
        {"\n", false},
        {"I/VncServer: zentrie \xff\xfe is not UTF-8\n", false},
        {"I/VncServer: zentrie after the bad line, \xc3\xbc in UTF-8\n", true},
        {"I/VncServer: zentrie with {} and {:>10} kept as they are\n", true},
        {"I/VncServer: zentrie with a Windows line end\r\n", true},
        {"I/VncServer: zentrie " + std::string(device::DEVICE_LOG_LINE_LIMIT + 100, 'x') + " too long\n",
         false},
        {"I/VncServer: zentrie after the long line\n", true},
        {"I/VncServer: zentrie last words without a line end", true},
    };
    std::string stream;
    std::vector<LogRecord> expected;
    for (const StreamLine& line : lines) {
        stream += line.bytes;
        if (line.kept) expected.push_back({spdlog::level::info, line.bytes});
    }
    // In packets that cut lines anywhere, standard error among them, then the exit.
    auto accumulator = make([stream](test::FakeAdbConnection& phone) {
        for (std::size_t at = 0, n = 0; at < stream.size(); at += 7 + n % 5000, ++n)
            phone.shell_packet(n % 3 == 0 ? 2 : 1, std::string_view(stream).substr(at, 7 + n % 5000));
        phone.shell_packet(3, std::string(1, '\0'));
        phone.wait_for_client_close();
    });
    await(accumulator->start());
    ASSERT_TRUE(run_until([&] { return !accumulator->reading(); }));
    EXPECT_EQ(records(), expected);
}

// The stream ends because the command ended by itself (or the phone left): the task ends quietly
// and lets the accumulator go, the loop stays idle, and a later stop reports the stream as gone.
TEST_F(DeviceLogAccumulatorTest, AnEndedStreamEndsTheTaskAndALaterStopReportsTheGoneStream) {
    auto accumulator = make([](test::FakeAdbConnection& phone) { phone.shell_packet(1, "zentrie once\n"); });
    std::weak_ptr<device::DeviceLogAccumulator> watched = accumulator;
    await(accumulator->start());
    ASSERT_TRUE(run_until([&] { return !accumulator->reading(); }));
    EXPECT_EQ(records(), (std::vector<LogRecord>{{spdlog::level::info, "zentrie once\n"}}));
    EXPECT_EQ(context.run_for(50ms), 0U) << "something still runs on the loop";

    await(accumulator->stop());
    ASSERT_EQ(records().size(), 2U);
    EXPECT_TRUE(sink->holds_prefix(spdlog::level::err, KILL_FAILED + "\n"));

    // Only the caller holds it once the task has ended.
    accumulator.reset();
    EXPECT_TRUE(watched.expired());
}

// Bytes that are not the shell protocol (a packet larger than any adb sends): the reading stops
// at the failure instead of retrying on the loop, and stop still ends the stream.
TEST_F(DeviceLogAccumulatorTest, ABrokenStreamDoesNotKeepTheLoopBusy) {
    auto accumulator = make([](test::FakeAdbConnection& phone) {
        phone.write(std::string("\x01\xff\xff\xff\x7f", 5));
        phone.wait_for_client_close();
    });
    await(accumulator->start());
    ASSERT_TRUE(run_until([&] { return !accumulator->reading(); }));
    EXPECT_LT(context.run_for(100ms), 5U) << "the reading task spins on the broken stream";
    await(accumulator->stop());
    EXPECT_TRUE(server->wait_for_client_closes(1, test::WAIT_LIMIT));
    EXPECT_TRUE(records().empty());
}

// Stop ends the reading at once and closes the stream (which ends the command on the phone),
// whether the phone waits or floods the stream.
TEST_F(DeviceLogAccumulatorTest, StopClosesTheStreamAndEndsTheReading) {
    const std::vector<std::pair<const char*, std::function<void(test::FakeAdbConnection&)>>> phones = {
        {"waits",
         [](test::FakeAdbConnection& phone) {
             phone.shell_packet(1, "zentrie started\n");
             phone.wait_for_client_close();
         }},
        {"floods",
         [](test::FakeAdbConnection& phone) {
             while (!phone.client_gone())
                 phone.shell_packet(1, "zentrie\nzentrie\n");
             phone.wait_for_client_close();
         }},
    };
    for (const auto& [name, phone] : phones) {
        SCOPED_TRACE(name);
        sink->forget();
        auto accumulator = make(phone);
        await(accumulator->start());
        ASSERT_TRUE(run_until([&] { return kept_count() > 0; }));

        await(accumulator->stop());
        EXPECT_FALSE(accumulator->reading());
        EXPECT_TRUE(server->wait_for_client_closes(1, test::WAIT_LIMIT));
        const std::size_t kept = kept_count();
        context.run_for(50ms);
        EXPECT_EQ(kept_count(), kept) << "lines were still written after stop";
        EXPECT_FALSE(sink->holds_prefix(spdlog::level::err, KILL_FAILED));
    }
}

TEST_F(DeviceLogAccumulatorTest, StopWithoutStartClosesTheStream) {
    auto accumulator = make([](test::FakeAdbConnection& phone) { phone.wait_for_client_close(); });
    await(accumulator->stop());
    EXPECT_TRUE(server->wait_for_client_closes(1, test::WAIT_LIMIT));
    EXPECT_TRUE(records().empty());
}

TEST_F(DeviceLogAccumulatorTest, WithoutAStreamStartAndStopDoNothing) {
    auto accumulator = std::make_shared<device::DeviceLogAccumulator>(logger, nullptr);
    await(accumulator->start());
    EXPECT_FALSE(accumulator->reading());
    await(accumulator->stop());
    EXPECT_TRUE(records().empty());
}

// The app's lines in the phone's system log, streamed by the real adb, land in the device log
// file each followed by an empty line (the record keeps the line end it was read with).
TEST_F(DeviceLogAccumulatorTest, ThePhoneLogReachesTheDeviceLogFileThroughAdb) {
    if (!test::SimPhone::available()) GTEST_SKIP() << "needs " << test::REAL_ADB << " and " << test::PYTHON;
    test::SimPhone phone;
    ASSERT_FALSE(phone.serial().empty()) << "the simulator did not come up";

    test::TempDir dir;
    const std::filesystem::path file = dir / "Telvane-Device-sim.log";
    spdlog::sink_ptr file_sink = util::create_rotating_file_handler(file);
    file_sink->set_formatter(util::make_log_formatter());
    auto device_logger = std::make_shared<spdlog::logger>("device-sim", file_sink);
    device_logger->flush_on(spdlog::level::trace);

    adb::AdbInterface adb(
        phone.serial(), test::REAL_ADB,
        std::make_shared<spdlog::logger>("adb", std::make_shared<spdlog::sinks::null_sink_mt>()));
    std::unique_ptr<adb::ShellStream> stream = await(adb.stream_logcat());
    ASSERT_TRUE(stream);
    adb::ShellStream* const opened = stream.get();
    auto accumulator = std::make_shared<device::DeviceLogAccumulator>(device_logger, std::move(stream));
    await(accumulator->start());

    phone.post("logcat", {{"tag", "VncServer"},
                          {"lines",
                           {"com.zentrie.vncserverforandroid: server started", "nothing to see here",
                            "ZENTRIE IN CAPITALS"}}});
    ASSERT_TRUE(run_until([&] {
        return test::read_text_file(file).find("ZENTRIE IN CAPITALS") != std::string::npos;
    })) << test::read_text_file(file);

    await(accumulator->stop());
    EXPECT_TRUE(opened->closed());
    const std::string text = test::read_text_file(file);
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\(INFO\) - )";
    for (const std::string kept :
         {"com\\.zentrie\\.vncserverforandroid: server started", "ZENTRIE IN CAPITALS"}) {
        EXPECT_TRUE(std::regex_search(text, std::regex(stamp + ".* VncServer *: " + kept + "\r?\n\n")))
            << kept << " in\n"
            << text;
    }
    EXPECT_EQ(text.find("nothing to see here"), std::string::npos);
    EXPECT_EQ(text.find("ERROR"), std::string::npos);
}

}  // namespace
}  // namespace telvane
