#include "adb/process_runner.hpp"
#include <fcntl.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adb/strings.hpp"
#include "support/child_program.hpp"
#include "support/eventually.hpp"
#include "support/test_support.hpp"
#include "util/text_form.hpp"

namespace telvane {
namespace {

using test::read_pid;

namespace asio = boost::asio;
using test::run_on_private_loop;
using namespace std::chrono_literals;
using Command = std::vector<std::string>;

constexpr double SHORT_LIMIT = 0.3;

// True once the process is neither running nor a zombie waiting to be reaped.
bool process_gone(int pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// A script that records its pid and then becomes `sleep 30` (same pid).
Command long_sleeper(const std::filesystem::path& pid_file) {
    return {"sh", "-c", "echo $$ > '" + pid_file.string() + "'; echo partial; exec sleep 30"};
}

class ProcessRunnerTest : public ::testing::Test {
  protected:
    // Every run reaps its child: a test leaves no child of ours behind, running or zombie. Children
    // that end (within a generous bound) are reaped here, so that a leak is blamed on the test that
    // made it.
    void TearDown() override {
        std::vector<pid_t> unreaped;
        pid_t pid = 0;
        test::eventually([&] {
            while ((pid = ::waitpid(-1, nullptr, WNOHANG)) > 0)
                unreaped.push_back(pid);
            return pid == -1;
        });
        EXPECT_EQ(pid, -1) << "a child of the test is still running";
        EXPECT_TRUE(unreaped.empty()) << unreaped.size() << " children were left unreaped";
    }

    std::vector<std::string> error_records() {
        std::vector<std::string> errors;
        for (const auto& record : _sink->last_raw()) {
            EXPECT_EQ(record.level, spdlog::level::err)
                << std::string(record.payload.begin(), record.payload.end());
            errors.emplace_back(record.payload.begin(), record.payload.end());
        }
        return errors;
    }

    test::TempDir _dir;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("process_runner_test", _sink);
    adb::ProcessRunner _shell{_logger};
};

struct OutputCase {
    const char* name;
    Command command;
    std::string expected;
};

// Both run-to-end forms return the joined output whatever the exit status, pass words unchanged
// and log nothing.
TEST_F(ProcessRunnerTest, RunToEndReturnsJoinedOutput) {
    const std::vector<OutputCase> cases = {
        {"stderr before stdout keeps order", {"sh", "-c", "echo first >&2; echo second"}, "first\nsecond\n"},
        {"failing status still returns output", {"sh", "-c", "echo line; exit 1"}, "line\n"},
        {"no output", {"true"}, ""},
        {"words reach the program unchanged",
         {"printf", "%s|", "a b", "$HOME", "*", "'q'"},
         "a b|$HOME|*|'q'|"},
        {"valid multi-byte UTF-8",
         {"printf", "h\\303\\251 \\342\\202\\254 \\360\\237\\230\\200"},
         "h\u00e9 \u20ac \U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_on_private_loop(_shell.async_run_command(c.command, 10)), c.expected);
        EXPECT_EQ(_shell.sync_run_command(c.command, 10), c.expected);
    }
    EXPECT_TRUE(error_records().empty());
}

// A program inherits no descriptor of ours but its standard streams: otherwise a child that
// outlives its command (a daemon it forks) keeps a run's pipe open and the run never ends.
TEST_F(ProcessRunnerTest, ProgramsInheritOnlyTheirStandardStreams) {
    const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(inheritable, 3);
    const std::string probe =
        "test -e /proc/self/fd/" + std::to_string(inheritable) + " && echo leaked || echo clean";
    const Command command{"sh", "-c", probe};
    EXPECT_EQ(run_on_private_loop(_shell.async_run_command(command, 10)), "clean\n");
    EXPECT_EQ(_shell.sync_run_command(command, 10), "clean\n");

    // A background child that keeps its inherited descriptors does not hold the run open.
    const Command daemonizing{"sh", "-c", "sleep 5 >/dev/null 2>&1 & echo started"};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_on_private_loop(_shell.async_run_command(daemonizing, 10)), "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ::close(inheritable);
}

// A program never reads the gateway's standard input (a terminal, or what a service manager
// gives it): a remote client's `adb shell cat` would otherwise read what the operator types.
TEST_F(ProcessRunnerTest, ProgramsReadNothingFromOurStandardInput) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(::write(pipe_ends[1], "typed by the operator\n", 22), 22);
    ::close(pipe_ends[1]);
    const int saved_input = ::dup(STDIN_FILENO);
    ASSERT_GE(saved_input, 0);
    ASSERT_EQ(::dup2(pipe_ends[0], STDIN_FILENO), STDIN_FILENO);
    ::close(pipe_ends[0]);
    const Command reader{"cat"};
    const std::string async_output = run_on_private_loop(_shell.async_run_command(reader, 10));
    const std::string sync_output = _shell.sync_run_command(reader, 10);
    ::dup2(saved_input, STDIN_FILENO);
    ::close(saved_input);
    EXPECT_EQ(async_output, "");
    EXPECT_EQ(sync_output, "");
}

TEST_F(ProcessRunnerTest, RunToEndRejectsInvalidUtf8) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"stray byte", "ok\\377"},   {"lone continuation", "\\200"},
        {"overlong", "\\300\\200"},  {"surrogate", "\\355\\240\\200"},
        {"truncated", "\\342\\202"}, {"above U+10FFFF", "\\364\\220\\200\\200"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const Command command = {"printf", bytes};
        EXPECT_THROW(run_on_private_loop(_shell.async_run_command(command, 10)), adb::OutputDecodeError);
        EXPECT_THROW(_shell.sync_run_command(command, 10), adb::OutputDecodeError);
    }
}

TEST_F(ProcessRunnerTest, MissingProgramFailsToTheCaller) {
    // A folder passes the check before the start and fails in the child, which must be reaped too.
    // An executable file that is no program passes that check too.
    const std::filesystem::path no_program = _dir / "no-program";
    test::write_text_file(no_program, std::string("\x01\x02 not a program\n"));
    ::chmod(no_program.c_str(), 0755);
    const Command cases[] = {{"/nonexistent/telvane-program"},
                             {"telvane-no-such-program"},
                             {_dir.path().string()},
                             {no_program.string()}};
    for (const Command& command : cases) {
        SCOPED_TRACE(command.front());
        EXPECT_THROW(run_on_private_loop(_shell.async_run_command(command)), std::system_error);
        EXPECT_THROW(_shell.sync_run_command(command), std::system_error);
    }
    EXPECT_TRUE(error_records().empty());
}

TEST_F(ProcessRunnerTest, AsyncTimeoutKillsTheProgramAndLogsItsOutput) {
    const Command command = long_sleeper(_dir / "pid");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_on_private_loop(_shell.async_run_command(command, SHORT_LIMIT)), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(process_gone(read_pid(_dir / "pid")));
    const auto errors = error_records();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], fmt::format(adb::LOG_COMMAND_TIMEOUT, util::text_form(command), "partial\n", ""));
}

// The program itself ended, but a child it left behind still holds the output open: at the time
// limit there is nothing to kill, and the exit status is reported.
TEST_F(ProcessRunnerTest, AsyncTimeoutAfterTheProgramEndedReportsItsStatus) {
    const auto pid_file = _dir / "pid";
    const Command command = {"sh", "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; exit 3"};
    EXPECT_EQ(run_on_private_loop(_shell.async_run_command(command, SHORT_LIMIT)), "");
    const int orphan = read_pid(pid_file);
    ::kill(orphan, SIGKILL);  // started by this test through the script; not our child, so not ours to reap
    const auto errors = error_records();
    ASSERT_EQ(errors.size(), 1u);
    const std::string expected =
        fmt::format(adb::LOG_COMMAND_UNKNOWN_ERROR, util::text_form(command), "None", "None", "3");
    EXPECT_EQ(errors[0].substr(0, expected.size() + 1), expected + "\n");
    EXPECT_NE(errors[0].find("No such process"), std::string::npos) << errors[0];
}

TEST_F(ProcessRunnerTest, SyncTimeoutKillsTheProgramAndLogsWithDetails) {
    const Command command = long_sleeper(_dir / "pid");
    EXPECT_EQ(_shell.sync_run_command(command, SHORT_LIMIT), "");
    EXPECT_TRUE(process_gone(read_pid(_dir / "pid")));
    const auto errors = error_records();
    ASSERT_EQ(errors.size(), 1u);
    const std::string expected =
        fmt::format(adb::LOG_COMMAND_UNKNOWN_ERROR, util::text_form(command), "", "", "None");
    EXPECT_EQ(errors[0].substr(0, expected.size() + 1), expected + "\n");
    EXPECT_NE(errors[0].find("timed out"), std::string::npos) << errors[0];
}

// A run abandoned by its caller (a step's time limit) or destroyed with its loop takes its child
// with it.
TEST_F(ProcessRunnerTest, AbandonedRunKillsAndReapsItsChild) {
    {
        asio::io_context context;
        asio::steady_timer timer(context, 200ms);
        bool run_completed = true;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                auto [order, error, output, timer_error] =
                    co_await asio::experimental::make_parallel_group(
                        asio::co_spawn(context, _shell.async_run_command(long_sleeper(_dir / "cancelled")),
                                       asio::deferred),
                        timer.async_wait(asio::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                run_completed = order[0] == 0;
            },
            [](std::exception_ptr error) { EXPECT_FALSE(error); });
        context.run();
        EXPECT_FALSE(run_completed);
        EXPECT_TRUE(process_gone(read_pid(_dir / "cancelled")));
    }
    {
        auto context = std::make_unique<asio::io_context>();
        asio::co_spawn(
            *context, _shell.async_run_command(long_sleeper(_dir / "destroyed")),
            [](std::exception_ptr, std::string) { ADD_FAILURE() << "the run should not complete"; });
        const int pid = [&] {
            while (!std::filesystem::exists(_dir / "destroyed"))
                context->run_for(10ms);
            return read_pid(_dir / "destroyed");
        }();
        context.reset();
        EXPECT_TRUE(process_gone(pid));
    }
    EXPECT_TRUE(error_records().empty());
}

// Runs on one loop proceed side by side: the reader ends only because the writer runs meanwhile.
TEST_F(ProcessRunnerTest, RunsProceedConcurrentlyOnOneLoop) {
    const auto fifo = _dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    asio::io_context context;
    auto reader = asio::co_spawn(
        context,
        _shell.async_run_command({"sh", "-c", "read line < '" + fifo.string() + "'; echo got $line"}, 10),
        asio::use_future);
    auto writer = asio::co_spawn(
        context, _shell.async_run_command({"sh", "-c", "echo hi > '" + fifo.string() + "'"}, 10),
        asio::use_future);
    context.run();
    EXPECT_EQ(reader.get(), "got hi\n");
    EXPECT_EQ(writer.get(), "");
}

TEST_F(ProcessRunnerTest, RunningProcessHandsOverOutputAndStatus) {
    asio::io_context context;
    auto done = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            const Command talker = {"sh", "-c", "echo one; echo two >&2; exit 2"};
            auto process = co_await _shell.async_run_process(talker);
            EXPECT_TRUE(process);
            if (!process) co_return;
            std::string output;
            boost::system::error_code error;
            co_await asio::async_read(*process->output(), asio::dynamic_buffer(output),
                                      asio::redirect_error(asio::use_awaitable, error));
            EXPECT_EQ(error, asio::error::eof);
            EXPECT_EQ(output, "one\ntwo\n");
            const int status = co_await process->async_wait();
            const int status_again = co_await process->async_wait();
            EXPECT_EQ(status, 2);
            EXPECT_EQ(status_again, 2);
            process->kill();  // already reaped: nothing happens

            const Command quiet_talker = {"sh", "-c", "echo ignored; exit 4"};
            auto quiet = co_await _shell.async_run_process(quiet_talker, true);
            EXPECT_TRUE(quiet);
            if (!quiet) co_return;
            EXPECT_EQ(quiet->output(), nullptr);
            const int quiet_status = co_await quiet->async_wait();
            EXPECT_EQ(quiet_status, 4);
        },
        asio::use_future);
    context.run();
    done.get();
    EXPECT_TRUE(error_records().empty());
}

TEST_F(ProcessRunnerTest, RunningProcessHasItsOwnGroupAndIsKilledWithItsHandle) {
    asio::io_context context;
    auto killed = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<int> {
            const Command sleeper = {"sleep", "30"};
            auto process = co_await _shell.async_run_process(sleeper);
            if (!process) throw std::runtime_error("not started");
            EXPECT_EQ(::getpgid(process->pid()), process->pid());
            EXPECT_NE(::getpgid(process->pid()), ::getpgid(0));
            process->kill();
            co_return co_await process->async_wait();
        },
        asio::use_future);
    auto dropped = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<int> {
            const Command sleeper = {"sleep", "30"};
            auto process = co_await _shell.async_run_process(sleeper, true);
            if (!process) throw std::runtime_error("not started");
            co_return process->pid();  // the handle goes out of scope with the child still running
        },
        asio::use_future);
    context.run();
    EXPECT_EQ(killed.get(), -SIGKILL);
    EXPECT_TRUE(process_gone(dropped.get()));
}

// Every program gets SIGKILL when the thread that started it ends (the parent-death signal, which
// the kernel ties to that thread), so that none outlives a gateway that was killed outright, not
// even one in a process group of its own. Here that thread ends while the program still runs.
TEST_F(ProcessRunnerTest, RunningProcessEndsWithTheThreadThatStartedIt) {
    asio::io_context context;
    std::unique_ptr<adb::RunningProcess> process;
    std::thread starter([&] {
        auto started =
            asio::co_spawn(context, _shell.async_run_process(Command{"sleep", "300"}), asio::use_future);
        context.run();
        process = started.get();
    });
    starter.join();
    ASSERT_TRUE(process);
    context.restart();
    auto status = asio::co_spawn(context, process->async_wait(), asio::use_future);
    context.run_for(60s);  // a bound only: the wait ends as soon as the program has ended
    ASSERT_EQ(status.wait_for(0s), std::future_status::ready) << "the program still runs";
    EXPECT_EQ(status.get(), -SIGKILL);
}

TEST_F(ProcessRunnerTest, RunningProcessThatCannotStartIsLoggedAndAbsent) {
    const Command command = {"/nonexistent/telvane-program", "arg"};
    EXPECT_EQ(run_on_private_loop(_shell.async_run_process(command)), nullptr);
    const auto errors = error_records();
    ASSERT_EQ(errors.size(), 1u);
    const std::string head = "An error occurred running command " + util::text_form(command) + ": \n";
    EXPECT_EQ(errors[0].substr(0, head.size()), head);
    EXPECT_NE(errors[0].find("No such file or directory"), std::string::npos) << errors[0];
}

// A program's arguments end at a NUL byte, so a word holding one would reach it cut short (a
// serial "A\0B" would name device A): every way of running refuses it, and nothing starts.
TEST_F(ProcessRunnerTest, WordWithNulByteIsRefusedAndNothingRuns) {
    const std::filesystem::path mark = _dir / "ran";
    for (std::size_t at : {1u, 3u}) {
        Command command = {"sh", "-c", "touch '" + mark.string() + "'", "word"};
        command[at] += std::string("\0tail", 5);
        SCOPED_TRACE(at);
        EXPECT_THROW(run_on_private_loop(_shell.async_run_command(command, 10)), std::invalid_argument);
        EXPECT_THROW(_shell.sync_run_command(command, 10), std::invalid_argument);
        EXPECT_EQ(run_on_private_loop(_shell.async_run_process(command)), nullptr);
        EXPECT_FALSE(std::filesystem::exists(mark));
    }
    EXPECT_EQ(error_records().size(), 2u);  // the refused starts of the long-running form
}

// A confined program (one that reads outside input) changes files only below its own folder,
// which is its working folder, gets no more memory, output or time than its bounds and connects
// nowhere; what it may do there still works.
TEST_F(ProcessRunnerTest, AConfinedProgramChangesFilesOnlyBelowItsFolderWithinItsBounds) {
    const std::filesystem::path inside = _dir / "inside";
    const std::filesystem::path outside = _dir / "outside";
    std::filesystem::create_directories(inside);
    std::filesystem::create_directories(outside);
    test::write_text_file(outside / "kept", "kept");
    const adb::Confinement bounds{.working_directory = inside,
                                  .address_space_bytes = std::uint64_t{256} << 20,
                                  .file_size_bytes = 4096,
                                  .output_limit = 4096};
    struct Case {
        const char* name;
        std::string script;
        int status;
        std::string output;  // the output's end
    };
    const std::string out = outside.string();
    const std::vector<Case> cases = {
        {"writes in its folder", "pwd; echo made > here && cat here", 0, inside.string() + "\nmade\n"},
        {"a new file outside", "echo x > '" + out + "/new' 2>/dev/null || echo refused", 0, "refused\n"},
        {"an existing file outside", "echo x >> '" + out + "/kept' 2>/dev/null || echo refused", 0,
         "refused\n"},
        {"a removal outside", "rm -f '" + out + "/kept' 2>/dev/null || echo refused", 0, "refused\n"},
        {"a folder outside", "mkdir '" + out + "/sub' 2>/dev/null || echo refused", 0, "refused\n"},
        {"a file beyond its size bound", "head -c 8192 /dev/zero > big 2>/dev/null; wc -c < big", 0,
         "4096\n"},
        {"memory beyond its bound", "python3 -c 'bytearray(512 << 20)' 2>/dev/null || echo refused", 0,
         "refused\n"},
        {"a connection",
         "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 9), 2)' 2>&1 | "
         "grep -q PermissionError && echo refused",
         0, "refused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const adb::ConfinedResult result = _shell.sync_run_confined({"sh", "-c", c.script}, 30, bounds);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_TRUE(result.output.ends_with(c.output)) << result.output;
        EXPECT_FALSE(result.timed_out);
        EXPECT_FALSE(result.output_cut);
    }
    EXPECT_EQ(test::read_text_file(outside / "kept"), "kept");
    EXPECT_FALSE(std::filesystem::exists(outside / "new"));
    EXPECT_FALSE(std::filesystem::exists(outside / "sub"));

    const adb::ConfinedResult flood = _shell.sync_run_confined({"yes"}, 30, bounds);
    EXPECT_TRUE(flood.output_cut);
    EXPECT_EQ(flood.output.size(), 4096u);
    EXPECT_EQ(flood.status, -SIGKILL);

    const adb::ConfinedResult slow = _shell.sync_run_confined({"sleep", "30"}, 0.2, bounds);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.status, std::nullopt);
    EXPECT_THROW(_shell.sync_run_confined({(_dir / "missing").string()}, 5, bounds), std::system_error);
}

TEST(RunCommandForTime, RepeatsUntilTrue) {
    int calls = 0;
    std::vector<std::pair<int, std::string>> seen;
    auto answers = [&](int number, std::string word) -> asio::awaitable<bool> {
        seen.emplace_back(number, word);
        co_return ++calls == 3;
    };
    EXPECT_TRUE(run_on_private_loop(adb::run_command_for_time(answers, 10, 7, std::string("x"))));
    EXPECT_EQ(calls, 3);
    const std::pair<int, std::string> expected_arguments(7, "x");
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>(3, expected_arguments)));
}

TEST(RunCommandForTime, NoTimeMeansNoCall) {
    for (const double limit : {0.0, -1.0}) {
        int calls = 0;
        auto op = [&]() -> asio::awaitable<bool> {
            ++calls;
            co_return true;
        };
        EXPECT_FALSE(run_on_private_loop(adb::run_command_for_time(op, limit)));
        EXPECT_EQ(calls, 0);
    }
}

TEST(RunCommandForTime, GivesUpFalseAtTheLimit) {
    int calls = 0;
    auto never = [&]() -> asio::awaitable<bool> {
        ++calls;
        asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_return false;
    };
    EXPECT_FALSE(run_on_private_loop(adb::run_command_for_time(never, 0.1)));
    EXPECT_GE(calls, 2);
}

TEST(RunCommandForTime, FailureEndsItAtOnce) {
    int calls = 0;
    auto failing = [&]() -> asio::awaitable<bool> {
        ++calls;
        throw std::runtime_error("device gone");
        co_return false;
    };
    EXPECT_THROW(run_on_private_loop(adb::run_command_for_time(failing, 10)), std::runtime_error);
    EXPECT_EQ(calls, 1);
}

TEST(RunSyncCommandSafe, LogsAFailureInsteadOfPassingItOn) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    spdlog::logger log("safe_test", sink);
    bool called = false;
    adb::run_sync_command_safe([&] { called = true; }, "quiet", log);
    EXPECT_TRUE(called);
    EXPECT_TRUE(sink->last_raw().empty());

    EXPECT_NO_THROW(
        adb::run_sync_command_safe([] { throw std::runtime_error("join failed"); }, "thread join", log));
    const auto records = sink->last_raw();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    const std::string payload(records[0].payload.begin(), records[0].payload.end());
    EXPECT_EQ(payload,
              "Exception occurred attempting to safely run command: thread join\n"
              "std::runtime_error: join failed");
}

}  // namespace
}  // namespace telvane
