// Programs a test starts: ended by their pid, their output in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace telvane::test {

// This process's environment as a list of `name=value` entries.
std::vector<std::string> own_environment();

// `environment` with `entries` added; an entry replaces one of the same name.
std::vector<std::string> with_entries(std::vector<std::string> environment,
                                      const std::vector<std::string>& entries);

// A program started with exactly the given environment, its standard input empty and both
// outputs in one file, with SIGINT and SIGTERM at their defaults whatever the test runner set.
// The first word is looked up in PATH when it holds no slash. Ended by its pid.
class ChildProgram {
  public:
    ChildProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::filesystem::path& output);
    ~ChildProgram() { end(); }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return _pid; }
    void signal(int number) const;

    // The raw wait status once the program has ended; none when `timeout` passes first.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // False once the program has ended.
    bool running() { return !wait_for_exit(std::chrono::milliseconds(0)); }

    // SIGTERM, then SIGKILL after `grace`. The wait status of an end it reached by itself or by
    // SIGTERM; none when it had to be killed.
    std::optional<int> end(std::chrono::milliseconds grace = std::chrono::seconds(15));

  private:
    pid_t _pid = 0;
    std::optional<int> _status;
    bool _killed = false;
};

// Runs a program to its end (killed after `limit`); its wait status, none when it had to be
// killed.
std::optional<int> run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                               const std::filesystem::path& output,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));

// The process id a script wrote to `file` with `echo $$ > file` (or `$!`), waited for with the
// shared bound; throws when none came.
int read_pid(const std::filesystem::path& file);

// "exit status 0", "signal 15", "still running": for messages.
std::string describe_wait_status(const std::optional<int>& status);

}  // namespace telvane::test
