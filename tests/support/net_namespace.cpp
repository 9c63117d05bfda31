/*
 * Builds throwaway network setups by running the `ip` tool as a child process and, for work inside
 * the test process, by moving a thread into a namespace. Commands that end by themselves go
 * through run_program, which gathers output and exit status; the local helper ip turns a nonzero
 * status into an exception, while clean-up calls run_program directly and ignores the status.
 * Longer-lived programs are started by spawn and remembered until stop has reaped them. Namespace
 * names and the starting points of the address searches come from the pid and process-wide
 * counters, which keeps test processes running at once apart.
 */
#include "support/net_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace telvane::test {

namespace {

// Numbers the namespaces of this process, so two with the same purpose differ: tv-x-500-0, then
// tv-x-500-1.
std::atomic<int> namespace_counter{0};
// Shared by both address searches. Each call moves the start by one, so a second call looks
// elsewhere first even if the first pair is not yet on an interface.
std::atomic<int> pair_counter{0};

// The pointers lead into `words`, which must outlive the result and stay unchanged.
std::vector<char*> c_argv(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const auto& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// `words` must not be empty. posix_spawnp returns its error number instead of setting errno, so
// the exception is made from the return value. The caller has to reap the pid.
pid_t spawn_program(const std::vector<std::string>& words, posix_spawn_file_actions_t* actions) {
    auto argv = c_argv(words);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + words.front());
    return pid;
}

// A program ended by a signal gives -1, so a comparison with 0 counts it as failed.
int exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words)
        line += (line.empty() ? "" : " ") + word;
    return line;
}

// Runs `ip` with the words and throws when it fails.
void ip(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), words.begin(), words.end());
    const RunResult result = run_program(argv);
    if (result.status != 0)
        throw std::runtime_error("`" + joined(argv) + "` failed (" + std::to_string(result.status) +
                                 "): " + result.output);
}

// `ip addr add` for one CIDR address; IPv6 without duplicate address detection.
void add_address(const std::string& namespace_name, const std::string& interface, const std::string& cidr) {
    std::vector<std::string> words;
    // Without `-n`, `ip` works in the caller's own namespace; that is what an empty name asks for.
    if (!namespace_name.empty()) words = {"-n", namespace_name};
    const bool v6 = cidr.find(':') != std::string::npos;
    for (const char* word : {"addr", "add"})
        words.emplace_back(word);
    words.insert(words.end(), {cidr, "dev", interface});
    // Duplicate address detection would leave the address tentative for a while, and binding to it
    // would fail until then.
    if (v6) words.emplace_back("nodad");
    ip(words);
}

// Every address of the caller's namespace, as `ip -o addr` shows them ("... inet 10.0.0.1/24 ...").
std::string addresses_in_use() {
    return run_program({"ip", "-o", "addr", "show"}).output;
}

bool holds(const std::string& in_use, const std::string& address) {
    return in_use.find(" " + address + "/") != std::string::npos;
}

// Deletes namespaces `tv-<purpose>-<pid>-<n>` whose pid no longer runs.
void delete_stale_namespaces(const std::string& purpose) {
    const std::string head = "tv-" + purpose + "-";
    std::istringstream lines(run_program({"ip", "netns", "list"}).output);
    std::string line;
    while (std::getline(lines, line)) {
        // `ip` may add " (id: 0)" after a name. With no blank in the line, find gives npos and
        // substr keeps all of it.
        const std::string name = line.substr(0, line.find(' '));
        if (!name.starts_with(head)) continue;
        const std::string rest = name.substr(head.size());
        const auto dash = rest.find('-');
        // With the dash at 0 the pid text would be empty, which passes the digit check below and
        // makes std::stol throw.
        if (dash == std::string::npos || dash == 0) continue;
        const std::string pid_text = rest.substr(0, dash);
        // Keeps longer purposes apart: for purpose "a", the name tv-a-b-500-0 leaves "b" here and
        // is skipped.
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
        // Signal 0 only asks whether the process exists. EPERM means it does, under another user,
        // so only ESRCH leads to deletion.
        if (::kill(pid, 0) != 0 && errno == ESRCH) run_program({"ip", "netns", "delete", name});
    }
}

}  // namespace

// Output is read to its end before the wait: a child that writes more than the pipe holds would
// otherwise block and never exit. A nonzero exit status is returned, not thrown.
RunResult run_program(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the children of other threads. The copies made by dup2
    // lack the flag, so the program keeps its output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = -1;
    try {
        pid = spawn_program(argv, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    RunResult result;
    char buffer[4096];
    // End of file comes once every write end is closed, which is why the parent closes its own
    // first. A background process that inherited the output keeps this loop waiting too.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = exit_status(status);
    return result;
}

std::optional<std::string> net_namespace_unavailable() {
    // C++ initialises a local static once even when threads race, so simultaneous first callers
    // share one probe.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "network namespaces need root";
        const std::string probe = "tv-probe-" + std::to_string(::getpid());
        RunResult added;
        try {
            added = run_program({"ip", "netns", "add", probe});
        } catch (const std::exception& error) {
            // A missing `ip` ends up here and becomes a reason to skip instead of an error.
            return std::string("cannot run ip: ") + error.what();
        }
        if (added.status != 0) return "cannot add a network namespace: " + added.output;
        run_program({"ip", "netns", "delete", probe});
        return std::nullopt;
    }();
    return reason;
}

AddressPair free_ipv4_pair() {
    // 16384 subnets of four addresses in 10.213.0.0/16; the pid picks where the search starts.
    const int start = static_cast<int>((::getpid() * 37 + pair_counter++) % 16384);
    // One snapshot serves the whole search. Nothing is reserved: the pair counts as used only once
    // an interface has it.
    const std::string in_use = addresses_in_use();
    for (int step = 0; step < 16384; ++step) {
        const int block = (start + step) % 16384;
        const int base = block * 4;
        const std::string prefix = "10.213." + std::to_string(base / 256) + ".";
        const std::string outer = prefix + std::to_string(base % 256 + 1);
        const std::string inner = prefix + std::to_string(base % 256 + 2);
        if (!holds(in_use, outer) && !holds(in_use, inner)) return {outer + "/30", inner + "/30"};
    }
    throw std::runtime_error("no free IPv4 test subnet in 10.213.0.0/16");
}

AddressPair free_ipv6_pair() {
    const int start = static_cast<int>((::getpid() * 37 + pair_counter++) % 65536);
    const std::string in_use = addresses_in_use();
    for (int step = 0; step < 65536; ++step) {
        char group[8];
        // The group is written in hexadecimal, at most four digits: 255 gives fd00:7e1::ff:1/126
        // and fd00:7e1::ff:2/126.
        std::snprintf(group, sizeof group, "%x", (start + step) % 65536);
        const std::string prefix = std::string("fd00:7e1::") + group + ":";
        const std::string outer = prefix + "1";
        const std::string inner = prefix + "2";
        if (!holds(in_use, outer) && !holds(in_use, inner)) return {outer + "/126", inner + "/126"};
    }
    throw std::runtime_error("no free IPv6 test subnet in fd00:7e1::/64");
}

// Text without a slash comes back whole.
std::string without_prefix(const std::string& cidr) {
    return cidr.substr(0, cidr.find('/'));
}

NetNamespace::NetNamespace(const std::string& purpose) {
    delete_stale_namespaces(purpose);
    _name = "tv-" + purpose + "-" + std::to_string(::getpid()) + "-" + std::to_string(namespace_counter++);
    ip({"netns", "add", _name});
    try {
        ip({"-n", _name, "link", "set", "lo", "up"});
    } catch (...) {
        // The destructor does not run when a constructor throws, so the namespace has to be
        // deleted here.
        run_program({"ip", "netns", "delete", _name});
        throw;
    }
}

NetNamespace::~NetNamespace() {
    for (auto it = _programs.rbegin(); it != _programs.rend(); ++it)
        stop(*it);
    // A link that is already gone only yields a nonzero status, which is ignored so that the
    // remaining deletions still run.
    for (auto it = _veths.rbegin(); it != _veths.rend(); ++it)
        run_program({"ip", "-n", _name, "link", "delete", *it});
    run_program({"ip", "netns", "delete", _name});
}

// Linux allows 15 characters in an interface name. With a pid of seven digits, as in tvo4194303x0,
// eleven are taken before the number and four are left for it.
std::string NetNamespace::_interface_name(char side) {
    return std::string("tv") + side + std::to_string(::getpid()) + "x" + std::to_string(_interfaces);
}

NetNamespace::Veth NetNamespace::add_veth(const std::vector<std::string>& outer_addresses,
                                          const std::vector<std::string>& inner_addresses,
                                          const NetNamespace* peer) {
    // Both ends take the same number, which moves on before anything can fail: tvo500x0 pairs with
    // tvi500x0.
    Veth veth{_interface_name('o'), _interface_name('i')};
    ++_interfaces;
    // Both ends are made in this namespace, then the outer one moves out: no name of the host's
    // is ever taken, even for a moment.
    ip({"-n", _name, "link", "add", veth.inner, "type", "veth", "peer", "name", veth.outer});
    // Recorded as soon as the pair exists, so the destructor removes it even when a later step
    // throws.
    _veths.push_back(veth.inner);
    const std::string outer_namespace = peer ? peer->name() : "";
    if (peer) {
        ip({"-n", _name, "link", "set", veth.outer, "netns", peer->name()});
    } else {
        // The namespace of this process, which is the host's for the test.
        ip({"-n", _name, "link", "set", veth.outer, "netns", std::to_string(::getpid())});
    }
    for (const auto& address : inner_addresses)
        add_address(_name, veth.inner, address);
    // Addresses come after the move, because Linux drops a link's addresses and takes it down when
    // it changes namespace.
    for (const auto& address : outer_addresses)
        add_address(outer_namespace, veth.outer, address);
    ip({"-n", _name, "link", "set", veth.inner, "up"});
    if (peer) {
        ip({"-n", outer_namespace, "link", "set", veth.outer, "up"});
    } else {
        ip({"link", "set", veth.outer, "up"});
    }
    return veth;
}

void NetNamespace::add_addresses(const std::string& interface, const std::vector<std::string>& addresses) {
    for (const auto& address : addresses)
        add_address(_name, interface, address);
}

// A nonzero exit comes back in the result's status, so tests can run commands that are meant to
// fail.
RunResult NetNamespace::run(const std::vector<std::string>& argv) const {
    std::vector<std::string> words{"ip", "netns", "exec", _name};
    words.insert(words.end(), argv.begin(), argv.end());
    return run_program(words);
}

// A pid is returned once `ip` has started; a program that `ip` cannot find shows up only in the
// output file and the wait status.
pid_t NetNamespace::spawn(const std::vector<std::string>& argv, const std::string& output_file) {
    std::vector<std::string> words{"ip", "netns", "exec", _name};
    words.insert(words.end(), argv.begin(), argv.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in order, so standard output must already be the file when it is copied.
    // Sharing one append-mode descriptor keeps the two streams from overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    try {
        // `ip netns exec` execs the program, so the pid is the program's own.
        pid = spawn_program(words, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    _programs.push_back(pid);
    return pid;
}

// The result is the raw wait status, to be read with WIFEXITED and the like, unlike
// RunResult::status.
int NetNamespace::stop(pid_t pid, std::chrono::milliseconds grace) {
    // Forgotten first: once reaped, the pid may go to another process, which must not be signalled
    // later.
    std::erase(_programs, pid);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // waitpid has no timeout, so the grace period is spent polling every 10 ms.
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// setns changes only the calling thread and nothing here moves it back, so enter calls this on a
// thread that ends afterwards.
void NetNamespace::_join() const {
    const std::string path = "/var/run/netns/" + _name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    const int joined = ::setns(fd, CLONE_NEWNET);
    // Saved at once, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (joined != 0) throw std::system_error(error, std::generic_category(), "cannot join " + _name);
}

}  // namespace telvane::test
