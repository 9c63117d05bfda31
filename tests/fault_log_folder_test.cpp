// A log folder the gateway cannot write: the program says why and ends without serving, leaving
// nothing behind. A log file whose writes fail does not stop it. Real folders that fail for root
// too: a path below a plain file, a log file that is a folder, the full device. A log folder that
// turns unwritable while the gateway runs (an immutable folder, a read-only mount): the log goes
// on in the open file, a phone plugged in meanwhile still starts, and the log rolls over again
// once the folder is writable. A log folder that fills up: records that do not fit are dropped
// whole, and the log goes on once there is room.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/constants.hpp"
#include "support/eventually.hpp"
#include "support/fake_adb_program.hpp"
#include "support/gateway_lab.hpp"
#include "support/gateway_process.hpp"
#include "support/proc_table.hpp"
#include "util/constants.hpp"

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

// One record as the gateway writes it: local time, level name, message.
const std::regex RECORD(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\((DEBUG|INFO|WARNING|ERROR)\) - .*)");

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Sets or clears the folder's immutable attribute, which stops root too from adding, renaming
// or removing its entries, while a file already open in it stays writable.
bool set_immutable(const fs::path& folder, bool immutable) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    int flags = 0;
    bool done = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(descriptor);
    return done;
}

// Runs a command in the gateway's own mount namespace; true when it ended with status 0.
bool run_in(pid_t gateway, const fs::path& output, std::vector<std::string> command) {
    std::vector<std::string> args = {"nsenter", "-t", std::to_string(gateway), "-m", "--"};
    args.insert(args.end(), command.begin(), command.end());
    const std::optional<int> status = test::run_program(args, test::own_environment(), output);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Whether this process may give a program a mount namespace of its own (root, and no container
// rule against it).
bool mount_namespaces_possible() {
    static const bool possible = [] {
        if (::geteuid() != 0) return false;
        const test::TempDir output;
        const std::optional<int> status =
            test::run_program({"unshare", "--mount", "--propagation", "private", "true"},
                              test::own_environment(), output / "unshare.txt");
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }();
    return possible;
}

const std::vector<std::string> OWN_MOUNT_NAMESPACE = {"unshare", "--mount", "--propagation", "private", "--"};

// Every line from `from` on is a whole record, or the description of a failure on the lines after
// an ERROR record that carries one; empty lines are the line ends that lines captured from a phone
// bring with them.
void expect_whole_records(const fs::path& file, std::size_t from) {
    const std::string text = test::read_text_file(file);
    ASSERT_GE(text.size(), from) << file;
    EXPECT_TRUE(text.ends_with("\n")) << file;
    std::istringstream lines(text.substr(from));
    std::size_t count = 0;
    bool in_details = false;
    for (std::string line; std::getline(lines, line); ++count) {
        std::smatch record;
        if (std::regex_match(line, record, RECORD)) {
            in_details = record[1] == "ERROR";
        } else {
            EXPECT_TRUE(line.empty() || in_details) << file << ": " << line;
        }
    }
    EXPECT_GT(count, 0u) << file;
}

// The real gateway and the simulator, for log folders that fail while the gateway runs.
class LogFolderLabTest : public test::GatewayLabTest {
  protected:
    fs::path log_file() const { return logs() / "Telvane.log"; }
    fs::path backup() const { return logs() / "Telvane.log.1"; }
    // Where the test's commands write their output.
    fs::path output() const { return root() / "command.txt"; }

    // Some records on the gateway's log (a few kilobytes).
    void log_some() {
        for (int i = 0; i < 50; ++i)
            gateway("GET", "/devices/no-such-phone-" + std::string(100, 'x'));
    }
    std::string metrics() const { return gateway("GET", "/metrics").body; }
    // The end of a log file, for messages.
    static std::string tail_of(const fs::path& file) {
        const std::string text = test::read_text_file(file);
        return text.substr(text.size() - std::min<std::size_t>(text.size(), 8192));
    }

    // A phone plugged in now; true once it is on.
    bool plug_and_start_phone(std::string& serial) {
        serial = add_phones(1).front();
        if (!initialised(serial)) return false;
        give_own_ports(serial);
        post_action(serial, "start");
        return reaches(serial, "on");
    }
};

struct FolderFault {
    const char* name;
    bool own_mount_namespace;  // the gateway runs in a mount namespace of its own
    // Make the log folder unwritable for the running gateway, and writable again; false when
    // this machine cannot.
    std::function<bool(pid_t gateway, const fs::path& folder, const fs::path& output)> lock;
    std::function<bool(pid_t gateway, const fs::path& folder, const fs::path& output)> unlock;
    const char* reason;  // the system's text for the failure

    friend void PrintTo(const FolderFault& fault, std::ostream* out) { *out << fault.name; }
};

const std::vector<FolderFault> FOLDER_FAULTS = {
    {"immutable folder", false,
     [](pid_t, const fs::path& folder, const fs::path&) { return set_immutable(folder, true); },
     [](pid_t, const fs::path& folder, const fs::path&) { return set_immutable(folder, false); },
     "Operation not permitted"},
    // A read-only bind mount over the folder: the file opened before it stays writable through
    // the mount it was opened on, as a file system remounted read-only under an open file.
    {"read-only mount", true,
     [](pid_t gateway, const fs::path& folder, const fs::path& output) {
         return run_in(gateway, output, {"mount", "--bind", folder.string(), folder.string()}) &&
                run_in(gateway, output, {"mount", "-o", "remount,bind,ro", folder.string()});
     },
     [](pid_t gateway, const fs::path& folder, const fs::path& output) {
         return run_in(gateway, output, {"umount", folder.string()});
     },
     "Read-only file system"},
};

// Telvane.log is already near its size limit (a sparse file, so that the test writes only the
// last part) when the folder turns unwritable.
class UnwritableLogFolderTest : public LogFolderLabTest, public testing::WithParamInterface<FolderFault> {
  protected:
    static constexpr std::uintmax_t PREFILLED = util::MAX_BYTES_LOG - 256 * 1024;

    std::vector<std::string> gateway_launcher() const override {
        return GetParam().own_mount_namespace && mount_namespaces_possible() ? OWN_MOUNT_NAMESPACE
                                                                             : std::vector<std::string>{};
    }
    void before_gateway_start() override {
        test::write_text_file(log_file(), "");
        fs::resize_file(log_file(), PREFILLED);
    }
    void TearDown() override {
        if (_locked) GetParam().unlock(gateway_process().pid(), logs(), output());
        gateway_process().end();
        // What a failed test prints stays readable: the prefilled part goes.
        for (const fs::path& file : {log_file(), backup()}) {
            std::error_code ec;
            if (!fs::exists(file, ec)) continue;
            const std::string text = test::read_text_file(file);
            const auto start = text.find_first_not_of('\0');
            if (start > 0) test::write_text_file(file, start == std::string::npos ? "" : text.substr(start));
        }
        LogFolderLabTest::TearDown();
    }

    bool _locked = false;
};

TEST_P(UnwritableLogFolderTest, TheLogGoesOnInTheOpenFileAPhoneStillStartsAndRolloverResumes) {
    const FolderFault& fault = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (fault.own_mount_namespace && !mount_namespaces_possible()) GTEST_SKIP() << "needs mount namespaces";
    _locked = fault.lock(gateway_process().pid(), logs(), output());
    if (!_locked)
        GTEST_SKIP() << "cannot make the log folder unwritable here: " << test::read_text_file(output());

    // A phone plugged in now cannot have its own log file, and starts all the same.
    std::string serial;
    EXPECT_TRUE(plug_and_start_phone(serial)) << consumer_log(serial) << tail_of(log_file());
    EXPECT_NE(consumer_log(serial).find(" for device " + serial + " (" + fault.reason +
                                        "); the device's log goes to the gateway's log instead"),
              std::string::npos)
        << consumer_log(serial);
    EXPECT_FALSE(fs::exists(logs() / ("Telvane-Device-" + serial + ".log")));

    // Past the size limit: the rollover fails, the records go on in the open file.
    ASSERT_TRUE(test::eventually(
        [&] {
            log_some();
            return fs::file_size(log_file()) > util::MAX_BYTES_LOG + 16 * 1024;
        },
        120s));
    EXPECT_FALSE(fs::exists(backup()));
    const std::string failing = metrics();
    EXPECT_NE(failing.find("telvane_log_files_failing{log=\"gateway\"} 1\n"), std::string::npos) << failing;
    EXPECT_TRUE(std::regex_search(
        failing, std::regex("\ntelvane_log_write_failures_total\\{log=\"gateway\"\\} [1-9]")))
        << failing;

    ASSERT_TRUE(fault.unlock(gateway_process().pid(), logs(), output())) << test::read_text_file(output());
    _locked = false;
    ASSERT_TRUE(test::eventually(
        [&] {
            log_some();
            return fs::exists(backup()) &&
                   gateway_console().find(" is written and rolls over again (") != std::string::npos;
        },
        120s))
        << tail_of(root() / "console.txt");
    EXPECT_NE(metrics().find("telvane_log_files_failing{log=\"gateway\"} 0\n"), std::string::npos);
    EXPECT_EQ(status(serial), "on");

    const std::string console = gateway_console();
    EXPECT_EQ(
        count_of(console, "Log file " + log_file().string() + " cannot roll over (" + fault.reason + ")"),
        1u);
    EXPECT_EQ(count_of(console, "Log file " + log_file().string() + " is written and rolls over again"), 1u);
    EXPECT_GT(fs::file_size(backup()), util::MAX_BYTES_LOG);
    expect_whole_records(backup(), PREFILLED);
    expect_whole_records(log_file(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnwritableLogFolderTest, testing::ValuesIn(FOLDER_FAULTS),
                         [](const testing::TestParamInfo<FolderFault>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// The log folder is a small file system of the gateway's own (a tmpfs in its mount namespace),
// which the test fills up while the gateway runs and then frees. The test sees the folder
// through /proc/<pid>/root.
class FullLogFolderTest : public LogFolderLabTest {
  protected:
    std::vector<std::string> gateway_launcher() const override {
        if (!mount_namespaces_possible()) return {};
        std::vector<std::string> launcher = OWN_MOUNT_NAMESPACE;
        // The lab's mark holds the root folder.
        launcher.insert(
            launcher.end(),
            {"sh", "-c", "mount -t tmpfs -o size=4m tmpfs \"$TELVANE_LAB/logs\" && exec \"$@\"", "sh"});
        return launcher;
    }
    // A path as the gateway sees it.
    fs::path seen(const fs::path& path) {
        return fs::path("/proc/" + std::to_string(gateway_process().pid()) + "/root") / path.relative_path();
    }
};

TEST_F(FullLogFolderTest, RecordsThatDoNotFitAreDroppedWholeAndTheLogGoesOnOnceThereIsRoom) {
    if (!mount_namespaces_possible()) GTEST_SKIP() << "needs root and mount namespaces";
    const pid_t program = gateway_process().pid();
    const fs::path filler = logs() / "filler";
    ASSERT_TRUE(run_in(program, output(),
                       {"sh", "-c", "head -c 8m /dev/zero > \"$0\"; test -s \"$0\"", filler.string()}))
        << test::read_text_file(output());
    const auto filled_at = std::chrono::steady_clock::now();

    std::string serial;
    EXPECT_TRUE(plug_and_start_phone(serial)) << consumer_log(serial);
    const std::string cannot_write =
        "Log file " + log_file().string() + " cannot be written (No space left on device)";
    EXPECT_TRUE(test::eventually(
        [&] {
            log_some();
            return gateway_console().find(cannot_write) != std::string::npos &&
                   metrics().find("telvane_log_files_failing{log=\"gateway\"} 1\n") != std::string::npos;
        },
        120s))
        << tail_of(root() / "console.txt");
    EXPECT_TRUE(std::regex_search(
        metrics(), std::regex("\ntelvane_log_write_failures_total\\{log=\"gateway\"\\} [1-9]")));

    ASSERT_TRUE(run_in(program, output(), {"rm", filler.string()})) << test::read_text_file(output());
    const std::string marker = "Attempting to get device after-the-disk-was-freed from the device list";
    ASSERT_TRUE(test::eventually(
        [&] {
            gateway("GET", "/devices/after-the-disk-was-freed");
            return test::read_text_file(seen(log_file())).find(marker) != std::string::npos;
        },
        120s))
        << tail_of(seen(log_file()));
    ASSERT_TRUE(test::eventually(
        [&] {
            log_some();
            return metrics().find("telvane_log_files_failing{log=\"gateway\"} 0\n") != std::string::npos;
        },
        120s));
    EXPECT_EQ(status(serial), "on");

    // Told once, or once more for each 30 s the disk stood at its last bytes.
    const auto windows =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - filled_at) /
        util::LOG_ROLLOVER_RETRY_MAX;
    const std::size_t told = count_of(gateway_console(), cannot_write);
    EXPECT_GE(told, 1u);
    EXPECT_LE(told, 1u + static_cast<std::size_t>(windows));
    expect_whole_records(seen(log_file()), 0);
}

}  // namespace
}  // namespace telvane
