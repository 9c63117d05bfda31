// What a gateway killed outright (SIGKILL) leaves behind: no program it started keeps running, and
// a settings host copy that a save was writing (it holds the VNC password in clear) is removed by
// the next start. The real program, the real adb, simulated phones.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/gateway_lab.hpp"
#include "support/proc_table.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Running, or stopped, but not ended: a zombie has ended (nobody may be left to reap it).
bool running(pid_t pid) {
    const std::string stat = test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// The programs the gateway runs, each with its command line, while it still runs them.
std::vector<pid_t> children_of(pid_t gateway) {
    std::vector<pid_t> children;
    for (const pid_t pid : test::descendants_of(gateway))
        if (running(pid)) children.push_back(pid);
    return children;
}

class GatewayKillTest : public test::GatewayLabTest {
  protected:
    fs::path storage_folder() const { return home() / ".Telvane" / "Logs"; }

    // A save of an earlier gateway, killed between writing its host copy and removing it.
    void before_gateway_start() override {
        fs::create_directories(storage_folder());
        for (const std::string name :
             {"telvane_config.properties_SER1", "telvane_config.properties_10.0.0.5_5555"})
            test::write_text_file(storage_folder() / name, "[DeviceSettings]\nvnc_password = s3cr%t\n");
        // Not host copies: they stay.
        test::write_text_file(storage_folder() / "telvane_config.properties", "someone else's\n");
        test::write_text_file(storage_folder() / "notes.txt", "kept\n");
        fs::create_directories(storage_folder() / "telvane_config.properties_folder");
    }
};

TEST_F(GatewayKillTest, TheNextStartRemovesTheHostCopiesAKilledSaveLeft) {
    // SetUp waited for the gateway to answer: its start is over.
    EXPECT_FALSE(fs::exists(storage_folder() / "telvane_config.properties_SER1"));
    EXPECT_FALSE(fs::exists(storage_folder() / "telvane_config.properties_10.0.0.5_5555"));
    EXPECT_TRUE(fs::exists(storage_folder() / "telvane_config.properties"));
    EXPECT_TRUE(fs::exists(storage_folder() / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(storage_folder() / "telvane_config.properties_folder"));
}

// A gateway with a phone under automation runs no program of its own any more (the device log
// is a stream of the adb server's, not an `adb logcat`); whatever it does run must still end with
// it.
TEST_F(GatewayKillTest, NoProgramOfAKilledGatewayKeepsRunning) {
    const std::string serial = add_phones(1).front();
    ASSERT_TRUE(initialised(serial)) << gateway_log();
    give_own_ports(serial);
    post_action(serial, "start");
    ASSERT_TRUE(reaches(serial, "on")) << consumer_log(serial) << gateway_log();

    const pid_t gateway = gateway_program().pid();
    const std::vector<pid_t> children = children_of(gateway);
    EXPECT_TRUE(std::none_of(children.begin(), children.end(), [](pid_t pid) {
        return test::describe_process(pid).find(" logcat") != std::string::npos;
    })) << test::describe_processes(children);

    gateway_program().signal(SIGKILL);
    ASSERT_TRUE(gateway_program().wait_for_exit(30s));
    EXPECT_TRUE(
        test::eventually([&] { return std::none_of(children.begin(), children.end(), running); }, 30s))
        << "still running: " << test::describe_processes(children);
}

}  // namespace
}  // namespace telvane
