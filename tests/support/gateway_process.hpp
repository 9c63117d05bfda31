// The real gateway program run from a temporary root folder of its own: the program (a hard link
// to the one built), an adb in Resources/ (a link to the real adb, or a script the test writes), a
// stand-in for the VNC server app's APK, a home folder, and the usage beacon and upgrade check
// pointed at a closed loopback port so that nothing leaves the machine. It serves on a free port;
// its console output and its log stay in the root for messages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_client.hpp"
#include "support/child_program.hpp"
#include "support/test_support.hpp"

namespace telvane::test {

struct GatewayOptions {
    // The REST port; 0: a free one.
    int port = 0;
    // Arguments after `--port N`; a word starting with "{root}/" names a path in the root folder.
    std::vector<std::string> args;
    // Words before the program, which they exec (e.g. `prlimit --nofile=96:96 --`).
    std::vector<std::string> launcher;
    // Entries added to the program's environment (one of the same name is replaced).
    std::vector<std::string> env;
    // The adb in Resources/: empty, a link to the real adb; else a script of this text.
    std::string adb_script;
};

class GatewayProcess {
  public:
    // Lays out the root folder; the program starts with `start()`.
    explicit GatewayProcess(GatewayOptions options = {});
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    // Starts the program; `more_args` after those of the options, `more_env` added to (or
    // replacing in) its environment, for what depends on the root folder.
    void start(const std::vector<std::string>& more_args = {}, const std::vector<std::string>& more_env = {});
    // True once the program answers a health check with success; false when it ended or `limit`
    // passed first.
    ::testing::AssertionResult wait_until_serving(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // True once the log holds `text`; false when the program ended or `limit` passed first.
    ::testing::AssertionResult wait_for_log(const std::string& text,
                                            std::chrono::milliseconds limit = std::chrono::seconds(60));

    const std::filesystem::path& root() const { return _root.path(); }
    int port() const { return _port; }
    std::filesystem::path program() const { return _root / "telvane"; }
    std::filesystem::path home() const { return _root / "home"; }
    const std::filesystem::path& log_directory() const { return _log_directory; }
    std::filesystem::path log_file() const { return _log_directory / "Telvane.log"; }
    std::string log() const { return read_text_file(log_file()); }
    std::string console() const { return read_text_file(_root / "console.txt"); }
    // The program's environment (without `mark()`).
    const std::vector<std::string>& env() const { return _env; }
    // The entry of the program's environment that marks it and every process it starts.
    const std::string& mark() const { return _mark; }

    std::string url(const std::string& path) const;
    // One request with a 10-second limit, redirects not followed; throws at the transport level.
    http::HttpResponse request(const std::string& method, const std::string& path,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               std::string body = {}) const;

    bool started() const { return _program.has_value(); }
    ChildProgram& child() { return *_program; }
    pid_t pid() const { return _program->pid(); }
    void signal(int number) const { _program->signal(number); }
    bool running() { return _program->running(); }
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        return _program->wait_for_exit(limit);
    }
    // SIGTERM, then SIGKILL after `grace` (see ChildProgram::end).
    std::optional<int> end(std::chrono::milliseconds grace = std::chrono::seconds(15));

  private:
    TempDir _root;
    int _port;
    std::vector<std::string> _args;
    std::vector<std::string> _env;
    std::string _mark;
    std::filesystem::path _log_directory;
    std::optional<ChildProgram> _program;
};

}  // namespace telvane::test
