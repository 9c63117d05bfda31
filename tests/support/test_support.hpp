// Small helpers shared by the tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "automation/automation_manager.hpp"
#include "automation/constants.hpp"

namespace telvane::test {

// A fresh folder below the system's temporary folder, removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

  private:
    std::filesystem::path _path;
};

// The folder the gateway keeps its settings saves' host copies in, computed from HOME once, on
// first use, as the gateway does at its start (tests that save settings make HOME a temporary
// folder before that).
std::filesystem::path storage_folder();

// What the gateway gives automation, for a test: `logger` as the process log, this host's address
// as the gateway finds it, the process's relay threads and screen bridges, the APK folder, the waits.
automation::AutomationEnvironment automation_environment(
    std::shared_ptr<spdlog::logger> logger, std::filesystem::path apk_directory,
    automation::AutomationTimings timings = {}, double keyboard_retry_limit = automation::IME_MAX_ATTEMPTS);

std::string read_text_file(const std::filesystem::path& file);
void write_text_file(const std::filesystem::path& file, const std::string& text);

// Runs one awaitable to its end on a loop of its own, as a request thread of the remote command
// server does, and returns its result (or throws its failure).
template <typename T>
T run_on_private_loop(boost::asio::awaitable<T> op) {
    boost::asio::io_context context;
    auto result = boost::asio::co_spawn(context, std::move(op), boost::asio::use_future);
    context.run();
    return result.get();
}

// A TCP port that is free on every address at the moment of the call, outside the kernel's range
// for outgoing connections' local ports (so no client connection of the host takes it meanwhile)
// where the machine leaves room, and never the same twice in one process nor in two test processes
// that run at once.
int free_loopback_port();

// The environment entry that keeps a gateway a test starts away from the host's system bus, and so
// from the host's avahi-daemon: no test announces a phone on the host's real network. (The tests'
// own process gets the same address when it starts; tests of the announcement set up a bus of
// their own.)
inline const std::string NO_SYSTEM_BUS = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/telvane-test-bus";

// The sanitizers this build (the tests and the gateway) was made with, e.g. "address,undefined";
// empty in a plain build.
inline constexpr std::string_view SANITIZERS = TELVANE_SANITIZE;

// Adds the sanitizer options of this process's environment (ASAN_OPTIONS and its kin) to the
// environment of a program a test starts: in a sanitizer build the gateway must report the way
// the tests do (scripts/sanitizer-tests.sh).
void add_sanitizer_options(std::vector<std::string>& environment);

}  // namespace telvane::test
