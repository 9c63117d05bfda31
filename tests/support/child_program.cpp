/*
 * Starts programs with posix_spawn and follows each one until it has been reaped. The wait status
 * and the killed flag together record that the pid is finished; signalling, waiting and ending all
 * consult them first, which lets end() run again from the destructor after an explicit call.
 * Waiting polls through eventually() instead of blocking, so each wait has a bound.
 */
#include "support/child_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "support/eventually.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace telvane::test {

std::vector<std::string> own_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::vector<std::string> with_entries(std::vector<std::string> environment,
                                      const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        // The `=` stays in the name so that only the whole name matches: `PATH=/bin` gives
        // `PATH=`, which removes `PATH=/usr/bin` but leaves `PATHS=x`.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(environment, [&](const std::string& old) { return old.starts_with(name); });
        environment.push_back(entry);
    }
    return environment;
}

ChildProgram::ChildProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::filesystem::path& output) {
    // The pointers borrow the strings of `args` and `env`, which outlive the spawn call. Both
    // arrays need a closing null pointer, as exec finds their end by it.
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so descriptor 1 is already the output file
    // when 2 is made a copy of it. Sharing one open file also shares the offset, so the two
    // streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The program must see Ctrl+C and SIGTERM as a console user's program does, whatever the test
    // runner ignores or blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The signal set and the mask take effect only when their flags are set here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int error = posix_spawnp(&_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so `error` is used and not errno.
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + args.front());
}

void ChildProgram::signal(int number) const {
    // Once the program is reaped its pid may belong to another process, so nothing is sent then.
    if (!_status && !_killed) ::kill(_pid, number);
}

std::optional<int> ChildProgram::wait_for_exit(std::chrono::milliseconds timeout) {
    if (_status || _killed) return _status;
    eventually(
        [this] {
            int status = 0;
            // WNOHANG makes this return 0 while the program still runs, which counts as not yet.
            if (::waitpid(_pid, &status, WNOHANG) != _pid) return false;
            _status = status;
            return true;
        },
        timeout);
    return _status;
}

std::optional<int> ChildProgram::end(std::chrono::milliseconds grace) {
    if (_status || _killed) return _status;
    ::kill(_pid, SIGTERM);
    if (wait_for_exit(grace)) return _status;
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    // `_status` stays empty after a forced kill, so this flag is what marks the pid as reaped for
    // later calls.
    _killed = true;
    return std::nullopt;
}

std::optional<int> run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                               const std::filesystem::path& output, std::chrono::milliseconds limit) {
    ChildProgram program(args, env, output);
    // A status obtained after the limit is dropped: a program that ends on the SIGTERM from end()
    // still yields none here.
    if (const auto status = program.wait_for_exit(limit)) return status;
    program.end(std::chrono::seconds(5));
    return std::nullopt;
}

int read_pid(const std::filesystem::path& file) {
    std::string text;
    // The closing newline shows that the number is complete; a file read halfway through the write
    // could hold `12` of `1234`.
    if (!eventually([&] {
            text = std::filesystem::exists(file) ? read_text_file(file) : "";
            return !text.empty() && text.back() == '\n';
        }))
        throw std::runtime_error("no pid written to " + file.string());
    return std::stoi(text);
}

std::string describe_wait_status(const std::optional<int>& status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
    return "wait status " + std::to_string(*status);
}

}  // namespace telvane::test
