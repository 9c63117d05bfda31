// Ending a thread's runs of programs from another thread: both ways of running a program to its
// end, with a program that would outlive any test and with one whose own child keeps the output
// open after the kill; and runs that start after the cancel.
#include "adb/run_canceller.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "adb/process_runner.hpp"
#include "support/child_program.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using Command = std::vector<std::string>;

// Far longer than any test: a run that is not cancelled does not end by itself.
constexpr double NO_LIMIT = 100000;

bool process_gone(int pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// The process id a script wrote with `echo $! > file` or `echo $$ > file`, waiting for it; -1 when
// none came (a throw would leave the run that wrote it waiting).
int read_pid(const std::filesystem::path& file) {
    try {
        return test::read_pid(file);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        return -1;
    }
}

// A way of running a program to its end on the calling thread.
struct RunKind {
    const char* name;
    std::function<std::string(adb::ProcessRunner&, const Command&)> run;
};

const std::vector<RunKind> RUN_KINDS = {
    {"blocking", [](adb::ProcessRunner& shell,
                    const Command& command) { return shell.sync_run_command(command, NO_LIMIT); }},
    {"on a private loop",
     [](adb::ProcessRunner& shell, const Command& command) {
         return test::run_on_private_loop(shell.async_run_command(command, NO_LIMIT));
     }},
};

class RunCancellerTest : public ::testing::Test {
  protected:
    // Runs `command` the given way on a thread of its own under `_canceller`.
    std::future<std::string> run_under_canceller(const RunKind& kind, const Command& command) {
        return std::async(std::launch::async, [this, &kind, command] {
            const adb::RunCanceller::Scope scope(_canceller);
            adb::ProcessRunner shell(std::make_shared<spdlog::logger>(
                "run_canceller_test", std::make_shared<spdlog::sinks::null_sink_mt>()));
            return kind.run(shell, command);
        });
    }
    // Kills what the test started and may have left running, by its process id.
    void kill_started() {
        for (const int pid : _started)
            if (pid > 0 && !process_gone(pid)) ::kill(pid, SIGKILL);
    }
    void TearDown() override { kill_started(); }

    test::TempDir _dir;
    adb::RunCanceller _canceller;
    std::vector<int> _started;
};

struct ProgramCase {
    const char* name;
    std::string script;  // writes the pids of what it starts to ./pid (its own) and ./orphan
};

TEST_F(RunCancellerTest, CancelEndsTheRunInProgressAndKillsItsProgram) {
    const std::vector<ProgramCase> programs = {
        {"a program that waits", "echo $$ > pid; echo partial; exec sleep 100000"},
        // Its child keeps the output pipe open after the kill: the run must not wait for its end.
        {"a program whose child holds the output",
         "sleep 100000 & echo $! > orphan; echo $$ > pid; exec sleep 100000"},
    };
    for (const RunKind& kind : RUN_KINDS) {
        for (const ProgramCase& program : programs) {
            SCOPED_TRACE(std::string(kind.name) + ", " + program.name);
            std::filesystem::remove(_dir / "pid");
            std::filesystem::remove(_dir / "orphan");
            adb::RunCanceller canceller;
            auto run = std::async(std::launch::async, [&] {
                const adb::RunCanceller::Scope scope(canceller);
                adb::ProcessRunner shell(std::make_shared<spdlog::logger>(
                    "run_canceller_test", std::make_shared<spdlog::sinks::null_sink_mt>()));
                return kind.run(shell,
                                {"sh", "-c", "cd '" + _dir.path().string() + "' || exit; " + program.script});
            });
            const int pid = read_pid(_dir / "pid");
            _started.push_back(pid);
            if (program.script.find("orphan") != std::string::npos)
                _started.push_back(read_pid(_dir / "orphan"));

            canceller.cancel();

            const bool ended = run.wait_for(20s) == std::future_status::ready;
            if (!ended) kill_started();  // so that the run ends and the test can report
            ASSERT_TRUE(ended);
            EXPECT_THROW(run.get(), adb::RunCancelledError);
            EXPECT_TRUE(process_gone(pid));
        }
    }
}

TEST_F(RunCancellerTest, RunsAfterTheCancelFailWithoutStartingTheirProgram) {
    _canceller.cancel();
    const auto marker = _dir / "started";
    const Command command = {"sh", "-c", "touch '" + marker.string() + "'"};
    for (const RunKind& kind : RUN_KINDS) {
        SCOPED_TRACE(kind.name);
        auto run = run_under_canceller(kind, command);
        ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
        EXPECT_THROW(run.get(), adb::RunCancelledError);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A run that ends by itself under a canceller answers as any other.
TEST_F(RunCancellerTest, RunsThatEndBeforeTheCancelAnswerAsUsual) {
    for (const RunKind& kind : RUN_KINDS) {
        SCOPED_TRACE(kind.name);
        EXPECT_EQ(run_under_canceller(kind, {"sh", "-c", "echo out; echo err >&2"}).get(), "out\nerr\n");
    }
}

}  // namespace
}  // namespace telvane
