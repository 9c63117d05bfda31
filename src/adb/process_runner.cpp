#include "adb/process_runner.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <cstddef>
#include <cstdlib>
#include <system_error>
#include <tuple>
#include <utility>

#include "adb/run_canceller.hpp"
#include "adb/strings.hpp"
#include "util/log_details.hpp"
#include "util/text_form.hpp"
#include "util/utf8.hpp"

namespace telvane::adb {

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

// Where the child's standard output and standard error go.
struct ChildOutput {
    int fd = -1;  // both go into this descriptor; -1: both go to /dev/null
};

// What the child does between its creation and the program's start. The child shares the
// gateway's memory (CLONE_VM) and runs on a stack of its own while the creating thread waits
// (CLONE_VFORK) until the program runs or the child has ended, so the child may write here to
// report a failure. The child makes raw system calls only: no allocation, no lock, and none of
// the C library's or a sanitizer's wrappers, which could touch the gateway's state.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int output_fd = -1;  // ChildOutput::fd
    bool new_process_group = false;
    pid_t parent = 0;          // the gateway's pid, taken before the child is created
    sigset_t mask{};           // the creating thread's signal mask, which the program gets
    unsigned int last_fd = 0;  // the highest descriptor number to close when close_range is missing
    // A confined program (Confinement): its folder, its limits and the Landlock rules that keep its
    // writes below that folder; -1: not confined.
    int ruleset_fd = -1;
    const char* working_directory = nullptr;
    rlimit address_space{};
    rlimit file_size{};
    volatile int error = 0;  // errno of the step that failed in the child; 0 when the program runs
};

// The kernel's form of a signal action, as far as the child needs it: the handler comes first on
// every Linux architecture this builds on; the rest stays zero (no flags, empty mask).
struct KernelSignalAction {
    void (*handler)(int) = nullptr;
    unsigned long rest[3] = {};  // flags, restorer, mask: the largest form among them is 4 words
};
constexpr int KERNEL_SIGNAL_COUNT = 64;
constexpr unsigned long KERNEL_SIGSET_SIZE = KERNEL_SIGNAL_COUNT / 8;

#define TELVANE_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

[[noreturn]] TELVANE_CHILD_CODE void child_fail(ChildPlan& plan, int error) {
    plan.error = error != 0 ? error : EINVAL;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Makes `fd` the descriptor `target`, open across the program's start.
TELVANE_CHILD_CODE long child_move_fd(int fd, int target) {
    if (fd != target) return ::syscall(SYS_dup3, fd, target, 0);
    const long flags = ::syscall(SYS_fcntl, fd, F_GETFD);
    if (flags == -1) return -1;
    return ::syscall(SYS_fcntl, fd, F_SETFD, flags & ~FD_CLOEXEC);
}

TELVANE_CHILD_CODE int child_main(void* argument) {
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);
    // Every signal is blocked (by the creating thread, before the child was made). A handler of
    // the gateway must never run in the child, which shares its memory: caught signals go back
    // to their default before the mask is restored. Ignored ones stay ignored, as posix_spawn
    // leaves them.
    for (int number = 1; number <= KERNEL_SIGNAL_COUNT; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        KernelSignalAction current;
        if (::syscall(SYS_rt_sigaction, number, nullptr, &current, KERNEL_SIGSET_SIZE) != 0) continue;
        if (current.handler == SIG_DFL || current.handler == SIG_IGN) continue;
        const KernelSignalAction fallback;  // SIG_DFL
        ::syscall(SYS_rt_sigaction, number, &fallback, nullptr, KERNEL_SIGSET_SIZE);
    }
    // The program dies with the gateway: a gateway killed outright leaves no adb behind.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == -1) child_fail(plan, errno);
    // The gateway may have died before the line above took effect; then no signal will come.
    if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);
    if (plan.new_process_group && ::syscall(SYS_setpgid, 0, 0) == -1) child_fail(plan, errno);
    int output = plan.output_fd;
    if (output < 0) {
        output = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC));
        if (output == -1) child_fail(plan, errno);
    }
    if (child_move_fd(output, STDOUT_FILENO) == -1) child_fail(plan, errno);
    if (child_move_fd(output, STDERR_FILENO) == -1) child_fail(plan, errno);
    // Standard input is never the gateway's: a command that reads it (a remote client's
    // `shell cat`) must not read the terminal or the service's input of the gateway. It is set after
    // the output, which may itself have been descriptor 0.
    const int input = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
    if (input == -1) child_fail(plan, errno);
    if (child_move_fd(input, STDIN_FILENO) == -1) child_fail(plan, errno);
    if (plan.ruleset_fd >= 0) {
        const rlimit no_core{0, 0};
        if (::syscall(SYS_chdir, plan.working_directory) == -1 ||
            ::syscall(SYS_prlimit64, 0, RLIMIT_AS, &plan.address_space, nullptr) == -1 ||
            ::syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, &plan.file_size, nullptr) == -1 ||
            ::syscall(SYS_prlimit64, 0, RLIMIT_CORE, &no_core, nullptr) == -1 ||
            ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1 ||
            ::syscall(SYS_landlock_restrict_self, plan.ruleset_fd, 0) == -1)
            child_fail(plan, errno);
    }
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) == -1) {
        if (errno != ENOSYS) child_fail(plan, errno);
        for (unsigned int fd = STDERR_FILENO + 1; fd <= plan.last_fd; ++fd)
            ::syscall(SYS_close, fd);
    }
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan.mask, nullptr, KERNEL_SIGSET_SIZE) == -1)
        child_fail(plan, errno);
    ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
    child_fail(plan, errno);
}

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. ThreadSanitizer's wrapper of clone treats every child like one made by
// fork and resets its own state in it, which a child sharing the gateway's memory would reset for
// the gateway too; the child never runs instrumented code, so the wrapper is passed by.
CloneFunction library_clone() {
#if defined(__SANITIZE_THREAD__)
    static const CloneFunction found = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        void* symbol = libc ? ::dlsym(libc, "clone") : nullptr;
        return symbol ? reinterpret_cast<CloneFunction>(symbol) : CloneFunction(&::clone);
    }();
    return found;
#else
    return &::clone;
#endif
}

// Creates the child that runs plan.program and answers its pid; throws std::system_error when the
// child could not be created or the program could not be started (that child has been reaped).
pid_t start_child(ChildPlan& plan, const std::string& name) {
    // Plenty for child_main, which calls nothing but the C library's syscall().
    constexpr std::size_t STACK_SIZE = std::size_t{64} * 1024;
    plan.parent = ::getpid();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    plan.last_fd = open_max > 0 ? static_cast<unsigned int>(std::min<long>(open_max, 1 << 20)) : 65536;
    void* stack =
        ::mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw std::system_error(errno, std::system_category(), "mmap");
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &plan.mask);
    const pid_t pid = library_clone()(child_main, static_cast<char*>(stack) + STACK_SIZE,
                                      CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    ::munmap(stack, STACK_SIZE);
    if (pid == -1) throw std::system_error(clone_error, std::system_category(), "clone");
    if (const int error = plan.error; error != 0) {
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        throw std::system_error(error, std::system_category(), name);
    }
    return pid;
}

// A descriptor that is closed when it goes.
struct OwnedFd {
    explicit OwnedFd(int fd) : fd(fd) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int fd;
};

// The kernel's Landlock ruleset attribute as of ABI 4 (the system headers may be older): the file
// system rights and the TCP rights a ruleset handles.
struct RulesetAttributes {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
};
constexpr std::uint64_t LANDLOCK_FS_TRUNCATE = std::uint64_t{1} << 14;  // ABI 3
constexpr std::uint64_t LANDLOCK_NET_BIND_TCP = std::uint64_t{1} << 0;  // ABI 4
constexpr std::uint64_t LANDLOCK_NET_CONNECT_TCP = std::uint64_t{1} << 1;

// The Landlock rules of a confined program: every way of changing the file system is handled
// (refused), except below `folder` and writing to /dev/null; TCP bind and connect are refused too where the
// kernel knows them (ABI 4). Answers the ruleset's descriptor, which the caller closes. Throws
// std::system_error when the kernel offers no Landlock.
int landlock_ruleset(const std::filesystem::path& folder) {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) throw std::system_error(errno, std::system_category(), "Landlock is not available");
    std::uint64_t writes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                           LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                           LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                           LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) writes |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) writes |= LANDLOCK_FS_TRUNCATE;
    RulesetAttributes attributes;
    attributes.handled_access_fs = writes;
    if (abi >= 4) attributes.handled_access_net = LANDLOCK_NET_BIND_TCP | LANDLOCK_NET_CONNECT_TCP;
    const std::size_t size = abi >= 4 ? sizeof attributes : sizeof attributes.handled_access_fs;
    OwnedFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
    if (ruleset.fd < 0) throw std::system_error(errno, std::system_category(), "landlock_create_ruleset");
    const OwnedFd below(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (below.fd < 0) throw std::system_error(errno, std::system_category(), folder.string());
    landlock_path_beneath_attr rule{};
    rule.allowed_access = writes;
    rule.parent_fd = below.fd;
    if (::syscall(SYS_landlock_add_rule, ruleset.fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == -1)
        throw std::system_error(errno, std::system_category(), "landlock_add_rule");
    // Writing to /dev/null (output thrown away) changes nothing.
    const OwnedFd null_device(::open("/dev/null", O_PATH | O_CLOEXEC));
    if (null_device.fd < 0) throw std::system_error(errno, std::system_category(), "/dev/null");
    landlock_path_beneath_attr discard{};
    discard.allowed_access = LANDLOCK_ACCESS_FS_WRITE_FILE;
    discard.parent_fd = null_device.fd;
    if (::syscall(SYS_landlock_add_rule, ruleset.fd, LANDLOCK_RULE_PATH_BENEATH, &discard, 0) == -1)
        throw std::system_error(errno, std::system_category(), "landlock_add_rule");
    return std::exchange(ruleset.fd, -1);
}

// Starts the program; throws std::system_error when it cannot be started. The child shares the
// gateway's memory until it has run the program (like posix_spawn: no copy of the page tables and
// no copy-on-write faults afterwards, so the gateway's other threads are not held up), and runs
// none of the gateway's code. Standard input is /dev/null; every descriptor above standard
// error is closed in the child, so the program inherits neither the other ends of its own output
// pipe nor any other run's pipes or sockets. Without this, a child that outlives its command (the
// adb server that `adb start-server` forks) holds the output pipe open and the run never sees end
// of file.
//
// The program gets SIGKILL when the gateway dies (PR_SET_PDEATHSIG), so a gateway killed outright
// (SIGKILL, a crash) leaves no child running, not even one in a process group of its own. The
// kernel sends that signal when the *thread* that started the child ends, not only the process:
// children must be started from threads that outlive them. Today these are the shared loop's
// thread, which runs until the gateway's stop has killed the adb server, and the threads of the
// remote command servers, which wait for each child they start to end. The signal is not passed on
// to the program's own children: a daemon that it forks (the adb server) stays, as it should.
bp::process launch(const asio::any_io_executor& executor, const std::vector<std::string>& command,
                   ChildOutput output, bool new_process_group, const Confinement* confinement = nullptr) {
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

    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = environ;
    plan.output_fd = output.fd;
    plan.new_process_group = new_process_group;
    std::optional<OwnedFd> ruleset;
    const std::string working_directory =
        confinement ? confinement->working_directory.string() : std::string();
    if (confinement) {
        ruleset.emplace(landlock_ruleset(confinement->working_directory));
        plan.ruleset_fd = ruleset->fd;
        plan.working_directory = working_directory.c_str();
        plan.address_space = {confinement->address_space_bytes, confinement->address_space_bytes};
        plan.file_size = {confinement->file_size_bytes, confinement->file_size_bytes};
    }
    // A program that cannot be run is reported here (the child has then been reaped).
    const pid_t pid = start_child(plan, command.front());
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
                               asio::readable_pipe& output, bool new_process_group,
                               const Confinement* confinement = nullptr) {
    asio::writable_pipe write_end(executor);
    asio::connect_pipe(output, write_end);
    return launch(executor, command, ChildOutput{write_end.native_handle()}, new_process_group, confinement);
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
// With an output limit, a program that writes more is killed once the limit is read, and
// `cut` is set.
asio::awaitable<void> collect(asio::readable_pipe& pipe, bp::process& process, std::string& output,
                              std::optional<int>& status, std::size_t output_limit, bool& cut) {
    boost::system::error_code error;
    co_await asio::async_read(pipe, asio::dynamic_buffer(output, output_limit),
                              asio::redirect_error(asio::use_awaitable, error));
    if (!error && output.size() >= output_limit) {
        cut = true;
        bp::error_code ignored;
        process.terminate(ignored);
    } else if (error && error != asio::error::eof) {
        throw boost::system::system_error(error);
    }
    co_await process.async_wait(asio::use_awaitable);
    status = exit_status(process.native_exit_code());
    process.detach();
}

// Reads the pipe piece by piece, each handed to `sink` before the next is read, to its end or
// until the sink answers false (then the child is killed); then reaps the child.
asio::awaitable<void> stream_out(asio::readable_pipe& pipe, bp::process& process,
                                 const ProcessRunner::OutputSink& sink, bool& ended_by_sink,
                                 std::optional<int>& status) {
    std::string piece(STREAM_PIECE_BYTES, '\0');
    for (;;) {
        boost::system::error_code error;
        const std::size_t count = co_await pipe.async_read_some(
            asio::buffer(piece), asio::redirect_error(asio::use_awaitable, error));
        if (count > 0 && !co_await sink(std::string_view(piece.data(), count))) {
            ended_by_sink = true;
            bp::error_code ignored;
            process.terminate(ignored);
            break;
        }
        if (error == asio::error::eof) break;
        if (error) throw boost::system::system_error(error);
    }
    co_await process.async_wait(asio::use_awaitable);
    status = exit_status(process.native_exit_code());
    process.detach();
}

std::string checked_utf8(const std::vector<std::string>& command, std::string output) {
    if (const std::size_t at = util::invalid_utf8_at(output); at != std::string_view::npos) {
        throw OutputDecodeError(
            fmt::format("Output of command {} is not valid UTF-8 at byte {}", util::text_form(command), at));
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
    return fmt::format(RUN_CANCELLED_ERROR, util::text_form(command));
}

asio::steady_timer::duration time_limit(double seconds) {
    constexpr double LONGEST = 1e9;  // about 31 years; keeps the conversion in range
    return std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, LONGEST)));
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

struct ProcessRunner::RunResult {
    std::string output;  // on a time-out, what had been written up to the kill
    bool timed_out = false;
    bool output_cut = false;    // a confined program wrote more than its limit
    std::optional<int> status;  // the exit status once the child has been reaped
};

ProcessRunner::ProcessRunner(std::shared_ptr<spdlog::logger> logger) : _logger(std::move(logger)) {}

// Whatever way this coroutine ends, the child is reaped: by `collect`, by the time-out path, or by
// `process`'s destructor (kill and blocking reap) when the coroutine is unwound by cancellation or
// an error, or destroyed while suspended.
asio::awaitable<ProcessRunner::RunResult> ProcessRunner::_run_to_end(const std::vector<std::string>& command,
                                                                     double timeout,
                                                                     const Confinement* confinement) {
    const auto executor = co_await asio::this_coro::executor;
    RunCanceller* const canceller = RunCanceller::current();
    if (canceller && canceller->cancelled()) throw RunCancelledError(cancelled_text(command));
    asio::readable_pipe output(executor);
    bp::process process = launch_with_output(executor, command, output, false, confinement);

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
            asio::co_spawn(executor,
                           collect(output, process, result.output, result.status,
                                   confinement ? confinement->output_limit : result.output.max_size(),
                                   result.output_cut),
                           asio::deferred),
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

asio::awaitable<std::string> ProcessRunner::async_run_command(std::vector<std::string> command,
                                                              double timeout) {
    RunResult run = co_await _run_to_end(command, timeout);
    if (!run.timed_out) co_return checked_utf8(command, std::move(run.output));
    if (run.status) {
        util::log_with_details(
            *_logger,
            fmt::format(LOG_COMMAND_UNKNOWN_ERROR, util::text_form(command), util::text_form(std::nullopt),
                        util::text_form(std::nullopt), util::text_form(*run.status)),
            std::make_exception_ptr(std::system_error(ESRCH, std::system_category(), "kill")));
    } else {
        _logger->error(LOG_COMMAND_TIMEOUT, util::text_form(command), run.output, "");
    }
    co_return std::string();
}

std::string ProcessRunner::sync_run_command(const std::vector<std::string>& command, double timeout) {
    asio::io_context context;
    auto future = asio::co_spawn(context, _run_to_end(command, timeout), asio::use_future);
    context.run();
    RunResult run = future.get();
    if (!run.timed_out) return checked_utf8(command, std::move(run.output));
    util::log_with_details(
        *_logger,
        fmt::format(LOG_COMMAND_UNKNOWN_ERROR, util::text_form(command), "", "",
                    util::text_form(std::nullopt)),
        std::make_exception_ptr(std::runtime_error(fmt::format(
            "Command {} timed out after {} seconds", util::text_form(command), util::text_form(timeout)))));
    return {};
}

ConfinedResult ProcessRunner::sync_run_confined(const std::vector<std::string>& command, double timeout,
                                                const Confinement& confinement) {
    asio::io_context context;
    auto future = asio::co_spawn(context, _run_to_end(command, timeout, &confinement), asio::use_future);
    context.run();
    RunResult run = future.get();
    return {std::move(run.output), run.timed_out ? std::nullopt : run.status, run.timed_out, run.output_cut};
}

ProcessRunner::StreamedRun ProcessRunner::sync_stream_command(const std::vector<std::string>& command,
                                                              double timeout, const OutputSink& sink) {
    asio::io_context context;
    auto future = asio::co_spawn(context, _stream_to_end(command, timeout, sink), asio::use_future);
    context.run();
    StreamedRun run = future.get();
    if (run.timed_out) {
        util::log_with_details(*_logger,
                               fmt::format(LOG_COMMAND_UNKNOWN_ERROR, util::text_form(command), "", "",
                                           util::text_form(std::nullopt)),
                               std::make_exception_ptr(std::runtime_error(
                                   fmt::format("Command {} timed out after {} seconds",
                                               util::text_form(command), util::text_form(timeout)))));
    }
    return run;
}

// As _run_to_end, with the output handed to the sink instead of collected.
asio::awaitable<ProcessRunner::StreamedRun> ProcessRunner::_stream_to_end(
    const std::vector<std::string>& command, double timeout, const OutputSink& sink) {
    const auto executor = co_await asio::this_coro::executor;
    RunCanceller* const canceller = RunCanceller::current();
    if (canceller && canceller->cancelled()) throw RunCancelledError(cancelled_text(command));
    asio::readable_pipe output(executor);
    bp::process process = launch_with_output(executor, command, output, false);

    asio::steady_timer timer(executor, time_limit(timeout));
    const WakeTarget wake_target(timer);
    const std::unique_ptr<RunCanceller::Registration> registration =
        register_run(canceller, process.id(), executor, wake_target.timer);

    StreamedRun result;
    std::optional<int> status;
    const auto outcome =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, stream_out(output, process, sink, result.ended_by_sink, status),
                           asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::exception_ptr& stream_error = std::get<1>(outcome);

    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        kill_and_reap(process);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (registration && registration->cancelled()) {
        kill_and_reap(process);
        throw RunCancelledError(cancelled_text(command));
    }
    if (!stream_error) co_return result;
    if (std::get<0>(outcome)[0] == 0) std::rethrow_exception(stream_error);

    result.timed_out = true;
    bp::error_code error;
    if (!process.running(error) && !error) {
        process.detach();
    } else {
        kill_and_reap(process);
    }
    co_return result;
}

asio::awaitable<std::unique_ptr<RunningProcess>> ProcessRunner::async_run_process(
    std::vector<std::string> command, bool ignore_output) {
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
        util::log_with_details(
            *_logger, fmt::format(LOG_COMMAND_START_ERROR, util::text_form(command), error.what(), ""));
    }
    co_return nullptr;
}

void run_sync_command_safe(const std::function<void()>& op, std::string_view name, spdlog::logger& log) {
    try {
        op();
    } catch (...) {
        util::log_with_details(log, fmt::format(LOG_SAFE_COMMAND_ERROR, name));
    }
}

}  // namespace telvane::adb
