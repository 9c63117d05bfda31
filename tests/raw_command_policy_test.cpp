#include "models/raw_command_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvane {
namespace {

struct PolicyCase {
    std::string command;
    bool allowed;
};

TEST(RawCommandPolicyTest, RunsDeviceAndServerCommandsButNothingThatTouchesHostFiles) {
    const std::vector<PolicyCase> cases = {
        // Device work, the adb server and its connections.
        {"devices", true},
        {"  devices   -l ", true},
        {"version", true},
        {"", true},  // adb prints its help
        {"-s SER1 shell getprop ro.product.model", true},
        {"-s push shell ls", true},  // "push" is the serial here
        {"-d -e -t 3 -H localhost -P 5037 get-state", true},
        {"shell cat /sdcard/push > /sdcard/pull", true},  // words of the device's shell
        {"exec-out screencap -p", true},
        {"logcat -d", true},
        {"uninstall com.example", true},
        {"reboot", true},
        {"wait-for-usb-device", true},
        {"connect 127.0.0.1:5555", true},
        {"kill-server", true},
        {"forward tcp:6000 tcp:7000", true},
        {"forward --no-rebind tcp:6000 localabstract:chrome_devtools_remote", true},
        {"forward --remove tcp:6000", true},
        {"forward --list", true},
        {"reverse tcp:7000 tcp:6000", true},
        {"reverse localfilesystem:/data/local/tmp/s tcp:6000", true},  // the device's side
        {"reverse --remove localabstract:x", true},
        // Host files, host programs, standard input, other interfaces.
        {"push /etc/passwd /sdcard/", false},
        {"-s SER1 pull /sdcard/x /home/user/.bashrc", false},
        {"pull /sdcard/x", false},
        {"install /tmp/app.apk", false},
        {"install-multiple a.apk b.apk", false},
        {"sideload ota.zip", false},
        {"sync", false},
        {"bugreport", false},
        {"backup -f /tmp/x -all", false},
        {"restore /tmp/x", false},
        {"keygen /tmp/key", false},
        {"ppp /dev/ttyS0 defaultroute", false},
        {"exec-in cat > /sdcard/x", false},
        {"emu kill", false},
        {"-a forward tcp:6000 tcp:7000", false},
        {"-L localfilesystem:/tmp/adb.sock start-server", false},
        {"nodaemon server", false},
        {"fork-server server", false},
        {"-sSER1 push /etc/passwd /sdcard/", false},  // attached option values are not read
        {"-tX shell push /etc/passwd /sdcard/", false},
        {"--version", false},
        {"forward localfilesystem:/tmp/s tcp:6000", false},
        {"forward --no-rebind localreserved:x tcp:6000", false},
        {"forward --remove localfilesystem:/tmp/s", false},
        {"reverse tcp:6000 localfilesystem:/var/run/docker.sock", false},
        {"reverse --no-rebind tcp:6000 localabstract:/tmp/.X11-unix/X0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(!raw_command_refusal(c.command).has_value(), c.allowed);
    }
    EXPECT_EQ(raw_command_refusal("push a b"), "adb command 'push' is not allowed");
    EXPECT_EQ(raw_command_refusal("forward dev:/dev/ttyS0 tcp:1"),
              "the host side 'dev:/dev/ttyS0' of a forward must be a tcp: port");
}

}  // namespace
}  // namespace telvane
