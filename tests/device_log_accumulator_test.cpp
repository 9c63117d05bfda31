// DeviceLogAccumulator over real child processes as the log stream, and once through the real adb
// and the device simulator into a device log file.
#include "device/device_log_accumulator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/process/v2/process.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "adb/adb_interface.hpp"
#include "device/constants.hpp"
#include "support/eventually.hpp"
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

// True when `pid` was our child and has been reaped (it is neither running nor a zombie).
bool reaped(int pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The test thread runs the loop in short slices, so the accumulator and the checks share one
// thread as they share the loop's thread in the gateway.
class DeviceLogAccumulatorTest : public ::testing::Test {
  protected:
    ~DeviceLogAccumulatorTest() override {
        // A test that failed half-way may leave a child's process group behind; ours only.
        for (const int pid : _groups)
            ::kill(-pid, SIGKILL);
    }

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

    // The process is started as the gateway starts the adb log stream: its own process group,
    // standard error merged into standard output.
    std::shared_ptr<device::DeviceLogAccumulator> make(std::vector<std::string> command,
                                                       bool ignore_output = false) {
        std::unique_ptr<adb::RunningProcess> process =
            await(shell.async_run_process(std::move(command), ignore_output));
        if (!process) throw std::runtime_error("the process did not start");
        pid = process->pid();
        _groups.push_back(pid);
        return std::make_shared<device::DeviceLogAccumulator>(logger, std::move(process));
    }

    std::vector<LogRecord> records() { return sink->records(); }
    std::size_t kept_count() { return records().size(); }

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("device-test", sink);
    adb::ProcessRunner shell{
        std::make_shared<spdlog::logger>("shell", std::make_shared<spdlog::sinks::null_sink_mt>())};
    int pid = -1;  // of the last process made

  private:
    std::vector<int> _groups;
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
    test::TempDir dir;
    std::string stream;
    std::vector<LogRecord> expected;
    for (const StreamLine& line : lines) {
        stream += line.bytes;
        if (line.kept) expected.push_back({spdlog::level::info, line.bytes});
    }
    test::write_text_file(dir / "logcat.txt", stream);

    auto accumulator = make({"cat", (dir / "logcat.txt").string()});
    await(accumulator->start());
    ASSERT_TRUE(run_until([&] { return !accumulator->reading(); }));

    EXPECT_EQ(records(), expected);
    EXPECT_TRUE(reaped(pid));
}

// The stream ends because the process ended by itself: the task ends quietly and lets the
// accumulator go, the loop stays idle, and a later stop reports the process as gone.
TEST_F(DeviceLogAccumulatorTest, AnEndedStreamEndsTheTaskAndALaterStopReportsTheGoneProcess) {
    auto accumulator = make({"sh", "-c", "printf 'zentrie once\\n'"});
    std::weak_ptr<device::DeviceLogAccumulator> watched = accumulator;
    await(accumulator->start());
    ASSERT_TRUE(run_until([&] { return !accumulator->reading(); }));
    EXPECT_TRUE(reaped(pid));
    EXPECT_EQ(records(), (std::vector<LogRecord>{{spdlog::level::info, "zentrie once\n"}}));
    // The child's end was also signalled (SIGCHLD, to the process handle's signal set): that
    // notification may still wait in the loop's reactor when the reading has ended on a busy
    // machine. It is taken in first; a task that is still at work keeps running after it.
    for (int notification = 0; notification < 8 && context.poll_one() > 0; ++notification) {
    }
    EXPECT_EQ(context.run_for(50ms), 0U) << "something still runs on the loop";

    await(accumulator->stop());
    ASSERT_EQ(records().size(), 2U);
    EXPECT_TRUE(sink->holds_prefix(spdlog::level::err, KILL_FAILED + "\n"));

    // Only the caller holds it once the task has ended.
    accumulator.reset();
    EXPECT_TRUE(watched.expired());
}

// The stream fails at every read (a directory cannot be read as one): the reading stops at the
// first failure instead of retrying on the loop, and stop still ends the process.
TEST_F(DeviceLogAccumulatorTest, AFailingStreamDoesNotKeepTheLoopBusy) {
    // Started first: a fork re-registers the loop's descriptors, which a directory refuses.
    boost::process::v2::process sleeper(context, "/bin/sleep", {"1000"});
    pid = sleeper.id();
    const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(directory, -1);
    auto stream = std::make_unique<asio::readable_pipe>(context, directory);
    auto accumulator = std::make_shared<device::DeviceLogAccumulator>(
        logger, std::make_unique<adb::RunningProcess>(std::move(sleeper), std::move(stream)));

    await(accumulator->start());
    context.run_for(50ms);
    EXPECT_LT(context.run_for(100ms), 5U) << "the reading task spins on the failing stream";

    await(accumulator->stop());
    EXPECT_FALSE(accumulator->reading());
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(records().empty());
}

// Stop ends the reading at once and leaves no zombie, whether the child waits, floods the stream,
// or has passed the stream on to a child of its own that keeps it open.
TEST_F(DeviceLogAccumulatorTest, StopKillsTheStreamingProcessAndEndsTheReading) {
    const std::vector<std::vector<std::string>> commands = {
        {"sh", "-c", "echo zentrie started; exec sleep 1000"},
        {"yes", "zentrie"},
        {"sh", "-c", "sleep 1000 & echo zentrie started; wait"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.back());
        sink->forget();
        auto accumulator = make(command);
        await(accumulator->start());
        ASSERT_TRUE(run_until([&] { return kept_count() > 0; }));

        await(accumulator->stop());
        EXPECT_FALSE(accumulator->reading());
        EXPECT_TRUE(reaped(pid));
        const std::size_t kept = kept_count();
        context.run_for(50ms);
        EXPECT_EQ(kept_count(), kept) << "lines were still written after stop";
        EXPECT_FALSE(sink->holds_prefix(spdlog::level::err, KILL_FAILED));
    }
}

TEST_F(DeviceLogAccumulatorTest, StopWithoutStartKillsAndReapsTheProcess) {
    for (const bool ignore_output : {false, true}) {
        SCOPED_TRACE(ignore_output ? "output ignored" : "output piped");
        auto accumulator = make({"sleep", "1000"}, ignore_output);
        if (ignore_output) {
            await(accumulator->start());  // nothing to read: no task
            EXPECT_FALSE(accumulator->reading());
        }
        await(accumulator->stop());
        EXPECT_TRUE(reaped(pid));
        EXPECT_TRUE(records().empty());
    }
}

TEST_F(DeviceLogAccumulatorTest, WithoutAProcessStartAndStopDoNothing) {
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
    std::unique_ptr<adb::RunningProcess> process = await(adb.stream_logcat());
    ASSERT_TRUE(process);
    pid = process->pid();
    auto accumulator = std::make_shared<device::DeviceLogAccumulator>(device_logger, std::move(process));
    await(accumulator->start());

    phone.post("logcat", {{"tag", "VncServer"},
                          {"lines",
                           {"com.zentrie.vncserverforandroid: server started", "nothing to see here",
                            "ZENTRIE IN CAPITALS"}}});
    ASSERT_TRUE(run_until([&] {
        return test::read_text_file(file).find("ZENTRIE IN CAPITALS") != std::string::npos;
    })) << test::read_text_file(file);

    await(accumulator->stop());
    EXPECT_TRUE(reaped(pid));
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
