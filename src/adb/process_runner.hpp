// Running host programs (adb above all): to their end with a time limit, or as long-running
// processes handed to the caller. Also two small helpers used around device work.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/process/v2/process.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "adb/constants.hpp"

namespace telvane::adb {

// A program's output that is not valid UTF-8.
class OutputDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A long-running child started by ProcessRunner::async_run_process, in a process group of its own.
// Owns the process and the read end of its merged stdout+stderr pipe (absent when the output is
// ignored). A child that has not been reaped when this object is destroyed is killed and reaped
// then (a short blocking wait), so no child outlives its owner and none is left a zombie.
// Use it on the executor that started it.
class RunningProcess {
  public:
    RunningProcess(boost::process::v2::process process, std::unique_ptr<boost::asio::readable_pipe> output);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    int pid() const { return _pid; }
    // nullptr when the output is ignored.
    boost::asio::readable_pipe* output() { return _output.get(); }
    // Forced termination (SIGKILL); nothing happens if the child has already ended.
    void kill();
    // Waits for the child to end and reaps it. The exit status is the program's exit code, or
    // minus the signal number when a signal ended it. Later calls return the same status.
    boost::asio::awaitable<int> async_wait();

  private:
    int _pid;
    boost::process::v2::process _process;
    std::unique_ptr<boost::asio::readable_pipe> _output;
    std::optional<int> _exit_status;  // set once reaped
};

// The bounds of a program that reads outside input (aapt on an APK file): it runs in
// `working_directory`, may create, change or remove files only below that folder (Landlock; no
// TCP either where the kernel can refuse it), and has its address space, file sizes and the
// output kept bounded. No core files.
struct Confinement {
    std::filesystem::path working_directory;
    std::uint64_t address_space_bytes = std::uint64_t{1} << 30;
    std::uint64_t file_size_bytes = std::uint64_t{16} << 20;
    std::size_t output_limit = std::size_t{1} << 20;  // more ends the program (SIGKILL)
};

// What a confined run gave: its output (at most the limit), how it ended.
struct ConfinedResult {
    std::string output;
    std::optional<int> status;  // exit code, or minus the signal number; none after a time-out
    bool timed_out = false;
    bool output_cut = false;  // the program wrote more than the limit and was ended
};

// Runs host programs. A command is a list of words, the program first; no shell is involved and
// each word reaches the program unchanged. A word holding a NUL byte could only reach it cut
// short, so such a command (like an empty one) is refused with std::invalid_argument and nothing
// runs. A program given without a '/' is looked up on PATH.
// Standard error is joined into standard output in one pipe, so the output keeps the order in
// which the program wrote; standard input is the gateway's own.
//
// Holds only its log and no state between runs: any number of runs may be in progress at once,
// from any number of threads. The asynchronous operations run on the executor of the coroutine
// that awaits them. A run-to-end operation that is cancelled or destroyed before it ends kills
// and reaps its child. A run to the end that starts on a thread with a RunCanceller installed
// (adb/run_canceller.hpp) can be ended from another thread: its child is killed and the run
// throws RunCancelledError.
class ProcessRunner {
  public:
    explicit ProcessRunner(std::shared_ptr<spdlog::logger> logger);

    // Runs the program to its end and returns its output, whatever its exit status. At the time
    // limit the program is killed, the time-out is logged and the result is "". Throws
    // std::system_error when the program cannot be started and OutputDecodeError for output that
    // is not UTF-8.
    boost::asio::awaitable<std::string> async_run_command(std::vector<std::string> command,
                                                          double timeout = SHELL_TIMEOUT);

    // The same, blocking the calling thread (it runs a private event loop). At the time limit the
    // program is killed, nothing is read from it, the time-out is logged with details and the
    // result is "".
    std::string sync_run_command(const std::vector<std::string>& command, double timeout = SHELL_TIMEOUT);

    // Runs the program to its end within `confinement`, blocking the calling thread (a private
    // event loop). At the time limit it is killed. Throws std::system_error when it cannot be
    // started or cannot be confined (a kernel without Landlock): then it does not run.
    ConfinedResult sync_run_confined(const std::vector<std::string>& command, double timeout,
                                     const Confinement& confinement);
    // Where a streamed run hands the program's output, piece by piece as the program writes it
    // (at most STREAM_PIECE_BYTES each): the run reads no more until the returned awaitable has
    // resumed, so a slow taker holds the program back instead of letting its output pile up.
    // Answering false ends the run: the program is killed.
    using OutputSink = std::function<boost::asio::awaitable<bool>(std::string_view piece)>;
    struct StreamedRun {
        bool timed_out = false;      // the time limit ended the run (the program was killed)
        bool ended_by_sink = false;  // the sink answered false
    };
    // Runs the program to its end (or the time limit's, or the sink's), blocking the calling
    // thread on a private event loop, and hands its output to `sink` as it comes. The output is
    // not checked for UTF-8 here. A time-out is logged with details as sync_run_command logs it.
    // Throws as sync_run_command does (std::system_error, RunCancelledError) and passes on what
    // the sink throws.
    StreamedRun sync_stream_command(const std::vector<std::string>& command, double timeout,
                                    const OutputSink& sink);

    // Starts the program in a process group of its own (so a console interrupt aimed at the
    // gateway does not reach it) and hands it over; its output goes to /dev/null when
    // `ignore_output`. A failure to start is logged with details and answers nullptr.
    boost::asio::awaitable<std::unique_ptr<RunningProcess>> async_run_process(
        std::vector<std::string> command, bool ignore_output = false);

  private:
    struct RunResult;
    boost::asio::awaitable<RunResult> _run_to_end(const std::vector<std::string>& command, double timeout,
                                                  const Confinement* confinement = nullptr);
    boost::asio::awaitable<StreamedRun> _stream_to_end(const std::vector<std::string>& command,
                                                       double timeout, const OutputSink& sink);

    std::shared_ptr<spdlog::logger> _logger;
};

// Repeats op(args...) (an awaitable<bool>) with no pause until it answers true or `time_limit`
// seconds have passed, and returns the last answer. Never calls op when the limit is 0 or less;
// a call started just before the limit runs to its end. The clock is monotonic, so a change of
// the system time neither cuts the wait short nor stretches it. An exception from op ends the
// repetition and reaches the caller.
template <typename Op, typename... Args>
boost::asio::awaitable<bool> run_command_for_time(Op op, double time_limit, Args... args) {
    const auto start = std::chrono::steady_clock::now();
    const auto within_limit = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < time_limit;
    };
    bool result = false;
    while (!result && within_limit()) {
        result = co_await op(args...);
    }
    co_return result;
}

// Calls op; an exception from it is logged with details to `log` under `name` and goes no further.
void run_sync_command_safe(const std::function<void()>& op, std::string_view name, spdlog::logger& log);

}  // namespace telvane::adb
