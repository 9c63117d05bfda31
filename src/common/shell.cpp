#include "common/shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/process/v2.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include "common/log_details.hpp"
#include "common/run_canceller.hpp"
#include "common/text_form.hpp"
#include "common/utf8.hpp"
#include "strings.hpp"

namespace telvane {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

namespace {

// The program to execute: a word with a '/' is a path, any other word is looked up on PATH.
// Checked here, before forking, so that the usual failures never reach the child.
bp::filesystem::path find_program(const std::string& word) {
    if (word.find('/') == std::string::npos) {
        bp::filesystem::path found = bp::environment::find_executable(word);
        if (found.empty()) throw std::system_error(ENOENT, std::system_category(), word);
        return found;
    }
    if (::access(word.c_str(), X_OK) == -1) throw std::system_error(errno, std::system_category(), word);
    return word;
}

// Owns the description of what the child gets before it runs the program.
class SpawnActions {
  public:
    SpawnActions() { check(::posix_spawn_file_actions_init(&_actions)); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &_actions; }
    static void check(int error) {
        if (error != 0) throw std::system_error(error, std::system_category(), "posix_spawn");
    }

  private:
    posix_spawn_file_actions_t _actions;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { SpawnActions::check(::posix_spawnattr_init(&_attributes)); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &_attributes; }

  private:
    posix_spawnattr_t _attributes;
};

// Where the child's standard output and standard error go.
struct ChildOutput {
    int fd = -1;  // both go into this descriptor; -1: both go to /dev/null
};

// Starts the program; throws std::system_error when it cannot be started. The child shares the
// gateway's memory until it has run the program (posix_spawn: vfork-like, no copy of the page
// tables and no copy-on-write faults afterwards, so the gateway's other threads are not held up,
// and no code of the gateway ever runs in the child). Standard input is the gateway's own; every
// descriptor above standard error is closed in the child, so the program inherits neither the
// other ends of its own output pipe nor any other run's pipes or sockets. Without this, a child
// that outlives its command (the adb server that `adb start-server` forks) holds the output pipe
// open and the run never sees end of file.
bp::process launch(const asio::any_io_executor& executor, const std::vector<std::string>& command,
                   ChildOutput output, bool new_process_group) {
    if (command.empty()) throw std::invalid_argument("Cannot run an empty command");
    // A program's arguments end at their first NUL byte: such a word would reach it cut short
    // (a serial "A\0B" would name device A), so nothing is run.
    for (std::size_t i = 0; i < command.size(); ++i)
        if (command[i].find('\0') != std::string::npos)
            throw std::invalid_argument(
                fmt::format("Cannot run {}: its word {} holds a NUL byte", command.front().c_str(), i));
    const std::string program = find_program(command.front()).string();
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto word = command.begin() + 1; word != command.end(); ++word)
        argv.push_back(const_cast<char*>(word->c_str()));
    argv.push_back(nullptr);

    SpawnActions actions;
    if (output.fd >= 0) {
        SpawnActions::check(::posix_spawn_file_actions_adddup2(actions.get(), output.fd, STDOUT_FILENO));
        SpawnActions::check(::posix_spawn_file_actions_adddup2(actions.get(), output.fd, STDERR_FILENO));
    } else {
        SpawnActions::check(
            ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        SpawnActions::check(::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO));
    }
    SpawnActions::check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
    SpawnAttributes attributes;
    if (new_process_group) {
        SpawnActions::check(::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP));
        SpawnActions::check(::posix_spawnattr_setpgroup(attributes.get(), 0));
    }

    pid_t pid = -1;
    // A program that cannot be run is reported here (the child has then been reaped).
    const int error =
        ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (error != 0) throw std::system_error(error, std::system_category(), command.front());
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd == -1) {
        const int open_error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::system_error(open_error, std::system_category(), "pidfd_open");
    }
    return bp::process(executor, pid, pidfd);
}

// Starts the program with its standard output and standard error joined into one pipe whose read
// end is `output`. Our copy of the write end is closed on return, so `output` reaches end of file
// once the program (and anything it passed the pipe on to) has closed it.
bp::process launch_with_output(const asio::any_io_executor& executor, const std::vector<std::string>& command,
                               asio::readable_pipe& output, bool new_process_group) {
    asio::writable_pipe write_end(executor);
    asio::connect_pipe(output, write_end);
    return launch(executor, command, ChildOutput{write_end.native_handle()}, new_process_group);
}

// The exit code, or minus the signal number for a child ended by a signal.
int exit_status(int native_status) {
    return WIFSIGNALED(native_status) ? -WTERMSIG(native_status) : WEXITSTATUS(native_status);
}

// SIGKILL and a blocking reap (prompt: the signal cannot be caught), then the handle is dropped
// so that no later call can signal or wait for a process id the system may have reused.
void kill_and_reap(bp::process& process) {
    bp::error_code ignored;
    process.terminate(ignored);
    process.wait(ignored);
    process.detach();
}

// Appends what the pipe holds at this moment, without waiting for more: after a time-out a
// grandchild may still hold the write end open.
void read_buffered(asio::readable_pipe& pipe, std::string& output) {
    const int fd = pipe.native_handle();
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) == -1 || available <= 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::size_t start = output.size();
    output.resize(start + static_cast<std::size_t>(available));
    std::size_t filled = 0;
    while (filled < static_cast<std::size_t>(available)) {
        const ssize_t count =
            ::read(fd, output.data() + start + filled, static_cast<std::size_t>(available) - filled);
        if (count > 0) {
            filled += static_cast<std::size_t>(count);
        } else if (count == -1 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    output.resize(start + filled);
}

// Reads the pipe to its end, then reaps the child and records its status. Reaping is the last
// thing it does, so it completes without an error exactly when the child has been reaped.
asio::awaitable<void> collect(asio::readable_pipe& pipe, bp::process& process, std::string& output,
                              std::optional<int>& status) {
    boost::system::error_code error;
    co_await asio::async_read(pipe, asio::dynamic_buffer(output),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error && error != asio::error::eof) throw boost::system::system_error(error);
    co_await process.async_wait(asio::use_awaitable);
    status = exit_status(process.native_exit_code());
    process.detach();
}

std::string checked_utf8(const std::vector<std::string>& command, std::string output) {
    if (const std::size_t at = invalid_utf8_at(output); at != std::string_view::npos) {
        throw OutputDecodeError(
            fmt::format("Output of command {} is not valid UTF-8 at byte {}", text_form(command), at));
    }
    return output;
}

// The timer that a run waits on for a canceller's wake, as the wake sees it: null once the run has
// left its frame. Set and read on the run's own thread only.
struct WakeTarget {
    explicit WakeTarget(asio::steady_timer& woken) : timer(std::make_shared<asio::steady_timer*>(&woken)) {}
    ~WakeTarget() { *timer = nullptr; }
    WakeTarget(const WakeTarget&) = delete;
    WakeTarget& operator=(const WakeTarget&) = delete;
    std::shared_ptr<asio::steady_timer*> timer;
};

// Registers the run's child with the thread's canceller, if there is one; the canceller's wake
// cancels the run's timer `woken` on the run's executor.
std::unique_ptr<RunCanceller::Registration> register_run(RunCanceller* canceller, int pid,
                                                         const asio::any_io_executor& executor,
                                                         const std::shared_ptr<asio::steady_timer*>& woken) {
    if (!canceller) return nullptr;
    return std::make_unique<RunCanceller::Registration>(*canceller, pid, [executor, woken] {
        asio::post(executor, [woken] {
            if (*woken) (*woken)->cancel();
        });
    });
}

std::string cancelled_text(const std::vector<std::string>& command) {
    return fmt::format(RUN_CANCELLED_ERROR, text_form(command));
}

asio::steady_timer::duration time_limit(double seconds) {
    constexpr double longest = 1e9;  // about 31 years; keeps the conversion in range
    return std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, longest)));
}

}  // namespace

RunningProcess::RunningProcess(bp::process process, std::unique_ptr<asio::readable_pipe> output)
    : _pid(process.id()), _process(std::move(process)), _output(std::move(output)) {}

RunningProcess::~RunningProcess() {
    if (!_exit_status) kill_and_reap(_process);
}

void RunningProcess::kill() {
    if (_exit_status) return;
    bp::error_code ignored;  // a child that has ended but is not yet reaped takes the signal harmlessly
    _process.terminate(ignored);
}

asio::awaitable<int> RunningProcess::async_wait() {
    if (!_exit_status) {
        co_await _process.async_wait(asio::use_awaitable);
        _exit_status = exit_status(_process.native_exit_code());
        _process.detach();
    }
    co_return *_exit_status;
}

struct Shell::RunResult {
    std::string output;  // on a time-out, what had been written up to the kill
    bool timed_out = false;
    std::optional<int> status;  // the exit status once the child has been reaped
};

Shell::Shell(std::shared_ptr<spdlog::logger> logger) : _logger(std::move(logger)) {}

// Whatever way this coroutine ends, the child is reaped: by `collect`, by the time-out path, or by
// `process`'s destructor (kill and blocking reap) when the coroutine is unwound by cancellation or
// an error, or destroyed while suspended.
asio::awaitable<Shell::RunResult> Shell::_run_to_end(const std::vector<std::string>& command,
                                                     double timeout) {
    const auto executor = co_await asio::this_coro::executor;
    RunCanceller* const canceller = RunCanceller::current();
    if (canceller && canceller->cancelled()) throw RunCancelledError(cancelled_text(command));
    asio::readable_pipe output(executor);
    bp::process process = launch_with_output(executor, command, output, false);

    // The canceller of this thread, if any, may end the wait below from its own thread: it kills
    // the child and has the time limit's timer cancelled here, on the run's executor (so a child
    // that left the output open to a program of its own is not waited for). The timer outlives
    // the registration, and the wake finds it gone once the run has left this frame.
    asio::steady_timer timer(executor, time_limit(timeout));
    const WakeTarget wake_target(timer);
    const std::unique_ptr<RunCanceller::Registration> registration =
        register_run(canceller, process.id(), executor, wake_target.timer);

    RunResult result;
    const auto outcome =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, collect(output, process, result.output, result.status), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::exception_ptr& collect_error = std::get<1>(outcome);

    // Cancelled by our caller: the child must not outlive the run.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        kill_and_reap(process);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    // Cancelled by this thread's canceller: whatever the child wrote before the kill is dropped.
    if (registration && registration->cancelled()) {
        kill_and_reap(process);
        throw RunCancelledError(cancelled_text(command));
    }
    // The child's end may race with the timer; a completed collection wins.
    if (!collect_error) co_return result;
    if (std::get<0>(outcome)[0] == 0) std::rethrow_exception(collect_error);

    result.timed_out = true;
    bp::error_code error;
    if (!process.running(error) && !error) {
        // Ended, but its output was still held open (by a child of its own): there is nothing to kill.
        result.status = exit_status(process.native_exit_code());
        process.detach();
    } else {
        kill_and_reap(process);
    }
    read_buffered(output, result.output);
    co_return result;
}

asio::awaitable<std::string> Shell::async_run_command(std::vector<std::string> command, double timeout) {
    RunResult run = co_await _run_to_end(command, timeout);
    if (!run.timed_out) co_return checked_utf8(command, std::move(run.output));
    if (run.status) {
        log_with_details(*_logger,
                         fmt::format(LOG_COMMAND_UNKNOWN_ERROR, text_form(command), text_form(std::nullopt),
                                     text_form(std::nullopt), text_form(*run.status)),
                         std::make_exception_ptr(std::system_error(ESRCH, std::system_category(), "kill")));
    } else {
        _logger->error(LOG_COMMAND_TIMEOUT, text_form(command), run.output, "");
    }
    co_return std::string();
}

std::string Shell::sync_run_command(const std::vector<std::string>& command, double timeout) {
    asio::io_context context;
    auto future = asio::co_spawn(context, _run_to_end(command, timeout), asio::use_future);
    context.run();
    RunResult run = future.get();
    if (!run.timed_out) return checked_utf8(command, std::move(run.output));
    log_with_details(
        *_logger, fmt::format(LOG_COMMAND_UNKNOWN_ERROR, text_form(command), "", "", text_form(std::nullopt)),
        std::make_exception_ptr(std::runtime_error(
            fmt::format("Command {} timed out after {} seconds", text_form(command), text_form(timeout)))));
    return {};
}

asio::awaitable<std::unique_ptr<RunningProcess>> Shell::async_run_process(std::vector<std::string> command,
                                                                          bool ignore_output) {
    const auto executor = co_await asio::this_coro::executor;
    try {
        if (ignore_output) {
            bp::process process = launch(executor, command, ChildOutput{}, true);
            co_return std::make_unique<RunningProcess>(std::move(process), nullptr);
        }
        auto output = std::make_unique<asio::readable_pipe>(executor);
        bp::process process = launch_with_output(executor, command, *output, true);
        co_return std::make_unique<RunningProcess>(std::move(process), std::move(output));
    } catch (const std::exception& error) {
        log_with_details(*_logger,
                         fmt::format(LOG_COMMAND_START_ERROR, text_form(command), error.what(), ""));
    }
    co_return nullptr;
}

void run_sync_command_safe(const std::function<void()>& op, std::string_view name, spdlog::logger& log) {
    try {
        op();
    } catch (...) {
        log_with_details(log, fmt::format(LOG_SAFE_COMMAND_ERROR, name));
    }
}

}  // namespace telvane
