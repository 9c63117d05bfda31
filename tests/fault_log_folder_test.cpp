// A log folder the gateway cannot write: the program says why and ends without serving, leaving
// nothing behind. A log file whose writes fail does not stop it. Real folders that fail for root
// too: a path below a plain file, a log file that is a folder, the full device.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gateway/constants.hpp"
#include "support/eventually.hpp"
#include "support/fake_adb_program.hpp"
#include "support/gateway_process.hpp"
#include "support/proc_table.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real program from a root folder of its own (test::GatewayProcess), with a fake adb that
// knows no device, so that a gateway that does start needs no adb server.
class LogFolderRun : public test::GatewayProcess {
  public:
    LogFolderRun() : test::GatewayProcess(test::GatewayOptions{.adb_script = test::FAKE_ADB_PROGRAM}) {}

    std::vector<pid_t> marked() const { return test::processes_with_environment(mark()); }

    test::ChildProgram& start(const std::vector<std::string>& args, const fs::path& home) {
        test::GatewayProcess::start(args, {"HOME=" + home.string()});
        return child();
    }
};

struct UnwritableCase {
    const char* name;
    // Prepares the folders below the root; the options and the home folder the program gets.
    std::function<std::pair<std::vector<std::string>, fs::path>(const fs::path& root)> arrange;
    int status;
    std::function<std::string(const fs::path& root)> message;  // the end of the console output
};

TEST(LogFolderFaultTest, AnUnwritableLogFolderEndsTheProgramWithAClearErrorAndNothingBehind) {
    const std::vector<UnwritableCase> cases = {
        {"--logdirectory below a plain file",
         [](const fs::path& root) {
             test::write_text_file(root / "plain", "not a folder");
             return std::pair{std::vector<std::string>{"--logdirectory", (root / "plain/logs").string()},
                              root / "home"};
         },
         2,  // a rejected option
         [](const fs::path& root) {
             return "argument --logdirectory: Path " + (root / "plain/logs").string() +
                    " is not creatable and doesn't exist.\n";
         }},
        {"default log folder below a plain file",
         [](const fs::path& root) {
             test::write_text_file(root / "home-file", "not a folder");
             return std::pair{std::vector<std::string>{}, root / "home-file"};
         },
         1,
         [](const fs::path& root) {
             return "telvane: cannot set up logging: filesystem error: cannot create directories: Not a "
                    "directory [" +
                    (root / "home-file/.Telvane/Logs/").string() + "]\n";
         }},
        {"a folder where the log file goes",
         [](const fs::path& root) {
             fs::create_directories(root / "logs/Telvane.log");
             return std::pair{std::vector<std::string>{"--logdirectory", (root / "logs").string()},
                              root / "home"};
         },
         1,
         [](const fs::path& root) {
             return "telvane: cannot set up logging: Failed opening log file " +
                    (root / "logs/Telvane.log").string() + ": Is a directory\n";
         }},
    };
    for (const UnwritableCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogFolderRun run;
        const auto [args, home] = c.arrange(run.root());
        const std::optional<int> ended = run.start(args, home).wait_for_exit(60s);
        ASSERT_TRUE(ended.has_value()) << run.console();
        EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == c.status)
            << test::describe_wait_status(ended) << "\n"
            << run.console();
        EXPECT_TRUE(run.console().ends_with(c.message(run.root()))) << run.console();
        EXPECT_EQ(run.console().find(") - "), std::string::npos) << "nothing was logged:\n" << run.console();
        for (const auto& entry : fs::recursive_directory_iterator(run.root()))
            EXPECT_FALSE(entry.is_regular_file() && entry.path().filename() == "Telvane.log") << entry.path();
        EXPECT_EQ(test::listening_ports().count(run.port()), 0u);
        EXPECT_EQ(run.marked(), std::vector<pid_t>{}) << test::describe_processes(run.marked());
    }
}

// Every write to the log file fails (the full device), as on a full disk: the gateway serves all
// the same, its records still reach the console, and it stops as usual.
TEST(LogFolderFaultTest, ALogFileWhoseWritesFailDoesNotStopTheGateway) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full";
    LogFolderRun run;
    fs::create_directories(run.root() / "logs");
    fs::create_symlink("/dev/full", run.root() / "logs/Telvane.log");
    test::ChildProgram& gateway =
        run.start({"--logdirectory", (run.root() / "logs").string()}, run.root() / "home");
    ASSERT_TRUE(run.wait_until_serving());
    EXPECT_EQ(run.request("GET", "/checkhealth").body, "{\"success\":true}\n");
    gateway.signal(SIGTERM);
    const std::optional<int> ended = gateway.wait_for_exit(2 * gateway::STOP_TIMEOUT + 2s);
    ASSERT_TRUE(ended.has_value()) << run.console();
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << test::describe_wait_status(ended) << "\n"
                                                               << run.console();
    EXPECT_NE(run.console().find("(INFO) - Starting to serve at address '127.0.0.1' and port '" +
                                 std::to_string(run.port()) + "'"),
              std::string::npos)
        << run.console();
    EXPECT_NE(run.console().find("(INFO) - Stopping ADB server listener"), std::string::npos)
        << run.console();
    EXPECT_TRUE(test::eventually([&] { return run.marked().empty(); }))
        << test::describe_processes(run.marked());
}

}  // namespace
}  // namespace telvane
