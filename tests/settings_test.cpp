
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/command_line.hpp"
#include "gateway/process_values.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;

// Sets or clears one environment variable for the life of the guard.
class EnvGuard {
  public:
    EnvGuard(const char* name, const std::optional<std::string>& value) : _name(name) {
        // The old value is copied before the change, because setenv or unsetenv may invalidate the
        // pointer from getenv. An empty optional records that the variable was not set, so the
        // destructor clears it again. The name is kept as a pointer and must outlive the guard.
        if (const char* old = std::getenv(name)) _old = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvGuard() {
        if (_old) {
            setenv(_name, _old->c_str(), 1);
        } else {
            unsetenv(_name);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    const char* _name;
    std::optional<std::string> _old;
};

TEST(SettingsTest, BuildVersionComesFromTheFirstLineOfTheFile) {
    const std::pair<std::string, std::string> dev{"DEV", "DEV"};
    const std::vector<std::pair<std::optional<std::string>, std::pair<std::string, std::string>>> cases = {
        {"1.4.2 517\n", {"1.4.2", "517"}},
        {"1.4.2 517", {"1.4.2", "517"}},
        {"1.4.2 517\r\n", {"1.4.2", "517"}},
        {"1.4.2 517 extra words\n", {"1.4.2", "517"}},
        {"1.4.2 517\n9.9.9 999\n", {"1.4.2", "517"}},
        {"1.4.2\n", dev},
        {"", dev},
        {std::nullopt, dev},
    };
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(content.value_or("<no file>"));
        test::TempDir root;
        if (content) test::write_text_file(root / "Resources" / "build_version.txt", *content);
        EXPECT_EQ(gateway::get_build_version(root.path()), expected);
    }
}

TEST(SettingsTest, StoragePathIsNamedBelowTheHomeFolderAndNotCreated) {
    test::TempDir home;
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
        {home.path().string(), home / ".Telvane" / "Logs" / ""},
        // Without HOME the password database names the home folder.
        {std::nullopt, fs::path(entry->pw_dir) / ".Telvane" / "Logs" / ""},
    };
    for (const auto& [home_value, expected] : cases) {
        SCOPED_TRACE(home_value.value_or("<HOME unset>"));
        EnvGuard guard("HOME", home_value);
        EXPECT_EQ(gateway::storage_path(), expected);
    }
    EXPECT_FALSE(fs::exists(home / ".Telvane"));
}

TEST(SettingsTest, HostIpIsTheDottedAddressOfTheOutgoingInterface) {
    const std::string address = gateway::get_host_ip();
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
}

TEST(SettingsTest, HostIpIsLoopbackWithoutAnyNetworkRoute) {
    // A child in a network namespace of its own has only a loopback interface, and it is down.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fds[0]);
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(3);
        const std::string address = gateway::get_host_ip();
        const bool sent = write(pipe_fds[1], address.data(), address.size()) == ssize_t(address.size());
        _exit(sent ? 0 : 4);
    }
    close(pipe_fds[1]);
    std::string address;
    char buffer[64];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        address.append(buffer, std::size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no network namespace can be made here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(address, "127.0.0.1");
}

TEST(SettingsTest, AdbCommandLiesInTheResourcesBesideTheProgram) {
    const fs::path program_folder = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(fs::path(gateway::get_adb_command()),
              program_folder / "Resources" / "adb" / "Linux" / "1.0.41" / "adb");
}

TEST(SettingsTest, AGivenLogDirectoryLeavesTheDefaultFolderUncreated) {
    test::TempDir home;
    EnvGuard guard("HOME", home.path().string());
    const fs::path chosen = home / "chosen" / "logs";

    const gateway::ParseOutcome outcome = gateway::read_args({"--logdirectory", chosen.string()});

    ASSERT_EQ(outcome.kind, gateway::ParseOutcome::Kind::options) << outcome.text;
    EXPECT_EQ(outcome.options.logdirectory, chosen);
    EXPECT_TRUE(fs::is_directory(chosen));
    EXPECT_FALSE(fs::exists(home / ".Telvane"));
}

}  // namespace
}  // namespace telvane
