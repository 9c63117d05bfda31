/*
 * Feeds raw adb command lines to check_raw_command and compares its verdicts with tables. A
 * verdict carries either a refusal text or the argument list to run. Most tests go through
 * expect_verdicts, which checks that exactly one of the two is there; the last three also check
 * the arguments or the wording of the refusal. The scope passed in decides which serial and which
 * host ports count as the device's own, so a test changes the scope to change the outcome. No adb
 * is started: the tests only look at the returned verdict.
 */
#include "remote_command/raw_command_policy.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace telvane {
namespace {

using Words = std::vector<std::string>;

// The device SER1, for which the port registry holds the host ports 5900 (VNC) and 7000 (remote
// commands).
remote_command::RemoteCommandScope ser1_scope() {
    remote_command::RemoteCommandScope scope;
    scope.serial = "SER1";
    // Answers for exactly two ports, so the tables can use others, such as 5556, 5037 or 32000, as
    // ports the device does not hold.
    scope.holds_host_port = [](int port) { return port == 5900 || port == 7000; };
    return scope;
}

// One row of a table: the command is the text after the word adb, unsplit, because splitting it
// into words is part of what is tested.
struct PolicyCase {
    std::string command;
    bool allowed;
};

// Checks each row against the same scope. The default argument is evaluated anew at each call, so
// a call without a scope gets a fresh SER1 one, whatever another test did to its own copy.
void expect_verdicts(const std::vector<PolicyCase>& cases,
                     const remote_command::RemoteCommandScope& scope = ser1_scope()) {
    for (const auto& c : cases) {
        // The expectations below are the same lines for all rows; without this trace a failure
        // would not tell which command it belongs to.
        SCOPED_TRACE(c.command);
        const remote_command::RawCommandVerdict verdict = remote_command::check_raw_command(c.command, scope);
        // When a command is refused against expectation, the refusal text is printed as the
        // reason. In the opposite case there is no text, and the trace alone names the row.
        EXPECT_EQ(!verdict.refusal.has_value(), c.allowed) << verdict.refusal.value_or("");
        // Arguments must be present exactly when there is no refusal. A verdict that refuses but
        // still carries words to run fails here, even though the line above passes.
        EXPECT_EQ(verdict.arguments.empty(), !c.allowed);
    }
}

// Every global option and command of `adb help` of adb 1.0.41, in its order, and the commands
// adb knows beside them, each with a use that would otherwise work.
TEST(RawCommandPolicyTest, EveryOptionAndCommandOfAdbHasItsVerdict) {
    // False does not mean that adb would reject the line: push, install or kill-server are real
    // uses that the policy refuses. The rows run with the default scope, so the forward and
    // reverse rows that pass do so because 5900 and 7000 are held. A command added to the policy
    // needs its row here.
    expect_verdicts({
        // global options
        {"-a forward tcp:5900 tcp:5900", false},
        {"-d shell ls", false},
        {"-e shell ls", false},
        {"-s SER1 shell ls", true},
        {"-t 1 shell ls", false},
        {"-H localhost shell ls", false},
        {"-P 5037 kill-server", false},
        {"-L tcp:localhost:5038 start-server", false},
        // general commands
        {"devices", true},
        {"devices -l", true},
        {"help", true},
        {"version", true},
        // networking
        {"connect 127.0.0.1:5555", false},
        {"disconnect", false},
        {"forward --list", true},
        {"forward tcp:5900 tcp:5900", true},
        {"forward --remove tcp:5900", true},
        {"forward --remove-all", false},
        {"ppp /dev/ttyS0 defaultroute", false},
        {"reverse --list", true},
        {"reverse tcp:7000 tcp:7000", true},
        {"reverse --remove tcp:7000", true},
        {"reverse --remove-all", false},
        // file transfer
        {"push /etc/passwd /sdcard/", false},
        {"push --sync /etc /sdcard/", false},
        {"pull /sdcard/x /home/user/.bashrc", false},
        {"pull -a /sdcard/x", false},
        {"sync", false},
        {"sync -l system", false},
        // shell
        {"shell", true},
        {"shell -n -T -x cat /sdcard/push > /sdcard/pull", true},  // the device's shell
        {"emu kill", false},
        // app installation
        {"install /tmp/app.apk", false},
        {"install-multiple a.apk b.apk", false},
        {"install-multi-package a.apk", false},
        {"uninstall -k com.example", true},
        // debugging
        {"bugreport", false},
        {"bugreport /tmp/", false},
        {"jdwp", true},
        {"logcat -d", true},
        // security
        {"disable-verity", true},
        {"enable-verity", true},
        {"keygen /tmp/key", false},
        // scripting
        {"wait-for-device", true},
        {"get-state", true},
        {"get-serialno", true},
        {"get-devpath", true},
        {"remount -R", true},
        {"reboot", true},
        {"reboot recovery", true},
        {"sideload ota.zip", false},
        {"root", true},
        {"unroot", true},
        {"usb", true},
        {"tcpip 5555", false},  // opens the phone's adbd to its network, beyond the gateway
        // internal debugging
        {"start-server", false},
        {"kill-server", false},
        {"reconnect", false},
        {"reconnect device", false},
        {"reconnect offline", false},
        // not in `adb help`, but known to adb 1.0.41
        {"exec-out screencap -p", true},
        {"exec-in cat > /sdcard/x", false},
        {"backup -f /tmp/x -all", false},
        {"restore /tmp/x", false},
        {"reboot-bootloader", true},
        {"reboot-fastboot", true},
        {"features", true},
        {"host-features", true},
        {"track-devices", true},
        {"track-jdwp", true},
        {"abb package list", false},
        {"raw host:kill", false},
        {"ls /sdcard", false},
        {"lolcat", false},
        {"--version", false},
        {"--help", false},
        {"nodaemon server", false},
        {"server", false},
        {"fork-server server --reply-fd 3", false},
        {"--reply-fd 3 devices", false},
        // unknown to adb
        {"dance", false},
        {"-x shell ls", false},
        {"", true},  // adb prints its help
    });
}

TEST(RawCommandPolicyTest, GlobalOptionsAreReadAsAdbReadsThem) {
    // Each serial given must equal the scope's, compared whole and with case: SER10 and ser1 both
    // fail. In "-s SER2 -s SER1" the serial that counts is the right one, yet the line is refused,
    // so one foreign serial anywhere is enough.
    expect_verdicts({
        // -s takes the next word, whatever it is; attached only to a value beginning with a digit.
        {"-s push shell ls", false},  // the serial "push", another device
        {"-s -d shell ls", false},
        {"-s", false},
        {"-sSER1 shell ls", false},  // adb refuses -sX without a digit
        {"-sSER1 push /etc/passwd /sdcard/", false},
        {"-s SER1 -s SER2 shell ls", false},  // the last -s counts
        {"-s SER2 -s SER1 shell ls", false},
        {"-s SER1 -s SER1 shell ls", true},
        {"-s SER10 shell ls", false},
        {"-s ser1 shell ls", false},
        // -t, -H, -P attached or not; -L, -a, -d, -e only as they are.
        {"-t1 shell ls", false},
        {"-tX 1 shell ls", false},
        {"-Hlocalhost shell ls", false},
        {"-P5037 kill-server", false},
        {"-Ltcp:5038 devices", false},  // adb reads it as a command
        {"-ax devices", false},
        {"-s SER1 -d shell ls", false},
        {"-s SER1 -e devices", false},
        {"-d devices", false},
        {"-t 1 version", false},
        {"  -s  SER1\tshell   ls ", true},
    });
    // A serial that begins with a digit may be attached to -s.
    remote_command::RemoteCommandScope digits = ser1_scope();
    // Changes a copy; the held ports stay those of SER1.
    digits.serial = "0123ABCD";
    // The two serials differ only in the last character, so the attached value must really be
    // compared and not just accepted for its leading digit.
    expect_verdicts({{"-s0123ABCD shell ls", true}, {"-s0123ABCE shell ls", false}}, digits);
}

TEST(RawCommandPolicyTest, WaitForIsFollowedByACommandThatIsCheckedInTurn) {
    // The name is wait-for, an optional transport and a state: "usb-device" passes, "usb" alone
    // lacks a state, and "bus-device" has an unknown transport. "any" passes alone as well as
    // before a state. The command after it is optional, but if present it gets the same check as
    // without the wait, and it may be neither an option nor a second wait.
    expect_verdicts({
        {"wait-for-device shell ls", true},
        {"-s SER1 wait-for-usb-device get-state", true},
        {"wait-for-local-recovery", true},
        {"wait-for-any-disconnect", true},
        {"wait-for-rescue", true},
        {"wait-for-any", true},
        {"wait-for-device push /etc/passwd /sdcard/x", false},
        {"-s SER1 wait-for-device pull /sdcard/p.sh /home/user/.profile", false},
        {"wait-for-device forward localfilesystem:/tmp/s tcp:1", false},
        {"wait-for-device backup -f /tmp/x -all", false},
        {"wait-for-device -P 5037 kill-server", false},  // adb reads no options after it
        {"wait-for-device -s SER1 shell ls", false},
        {"wait-for-device wait-for-device push a b", false},
        {"wait-for-device wait-for-device", false},
        {"wait-for-", false},
        {"wait-for-foo", false},
        {"wait-for-usb", false},
        {"wait-for-bus-device", false},
        {"wait-for--device", false},
        {"wait-for-usb-device-x", false},
        {"wait-for-usb-device-", false},
        {"wait-for-device-push", false},
    });
}

TEST(RawCommandPolicyTest, ForwardAndReverseUseOnlyTheDevicesHostPorts) {
    // Only the side that lies on the host is held to the registry: the first of a forward, the
    // second of a reverse. So "reverse tcp:5556 tcp:7000" passes although 5556 is not held. The
    // port must be written plainly: 05900 and +5900 are refused though they mean 5900. Removing a
    // forward names a host port and is checked; removing a reverse names the device's side and is
    // not.
    expect_verdicts({
        {"forward tcp:5900 tcp:5900", true},
        {"forward --no-rebind tcp:7000 localabstract:chrome_devtools_remote", true},
        {"forward tcp:5900 jdwp:1234", true},
        {"forward tcp:5556 tcp:5900", false},  // a port the device does not hold
        {"forward tcp:0 tcp:5900", false},     // adb would pick any port
        {"forward tcp:05900 tcp:5900", false},
        {"forward tcp:+5900 tcp:5900", false},
        {"forward tcp:65536 tcp:5900", false},
        {"forward tcp:localhost:5900 tcp:5900", false},
        {"forward localabstract:x tcp:5900", false},
        {"forward localreserved:x tcp:5900", false},
        {"forward localfilesystem:/tmp/s tcp:5900", false},
        {"forward dev:/dev/ttyS0 tcp:5900", false},
        {"forward jdwp:1 tcp:5900", false},
        {"forward acceptfd:3 tcp:5900", false},
        {"forward --remove tcp:5900", true},
        {"forward --remove tcp:32000", false},
        {"forward --remove localfilesystem:/tmp/s", false},
        {"forward --list extra", false},
        {"forward tcp:5900", false},
        {"forward tcp:5900 tcp:5900 tcp:1", false},
        {"forward --no-rebind tcp:5900", false},
        {"forward --bogus tcp:5900 tcp:5900", false},
        {"forward", false},
        // reverse REMOTE LOCAL: the host's side is the second.
        {"reverse tcp:5556 tcp:7000", true},
        {"reverse --no-rebind localabstract:x tcp:5900", true},
        {"reverse localfilesystem:/data/local/tmp/s tcp:7000", true},
        {"reverse tcp:5556 tcp:32000", false},  // the gateway's REST API
        {"reverse tcp:5556 tcp:5037", false},   // the adb server
        {"reverse tcp:5556 tcp:10.0.0.5:22", false},
        {"reverse tcp:7000 localfilesystem:/var/run/docker.sock", false},
        {"reverse --no-rebind tcp:6000 localabstract:/tmp/.X11-unix/X0", false},
        {"reverse --remove tcp:7000", true},  // the device's side
        {"reverse --remove localabstract:x", true},
        {"reverse tcp:7000", false},
        {"wait-for-device reverse tcp:5556 tcp:32000", false},
        {"-s SER1 forward tcp:5900 tcp:5900", true},
    });
    // The registry is asked at each check: a port released since is no longer the device's.
    std::set<int> held = {5900};
    remote_command::RemoteCommandScope scope = ser1_scope();
    // Captures the set by reference, so clearing it later changes the answer without touching the
    // scope. The set must outlive the scope's last check.
    scope.holds_host_port = [&held](int port) { return held.contains(port); };
    expect_verdicts({{"reverse tcp:1 tcp:5900", true}}, scope);
    held.clear();
    // Same command and same scope object as two lines before, now with the opposite verdict; a
    // check that remembered its earlier answer would fail here.
    expect_verdicts({{"reverse tcp:1 tcp:5900", false}}, scope);
    // Without a function to ask, no port counts as held: the check must refuse rather than call
    // it.
    scope.holds_host_port = nullptr;
    expect_verdicts({{"forward tcp:5900 tcp:5900", false}}, scope);
}

TEST(RawCommandPolicyTest, AllowedCommandsRunOnTheOwnDeviceWithoutOtherOptions) {
    // The result starts with one "-s SER1", whether the line named the serial never, once or
    // twice; the line's own copies are dropped. Options after the command belong to it: in
    // "wait-for-device shell ls -s X" the last two words stay as they are and do not select a
    // device.
    const std::vector<std::pair<std::string, Words>> cases = {
        {"shell ls", {"-s", "SER1", "shell", "ls"}},
        {"-s SER1 shell ls", {"-s", "SER1", "shell", "ls"}},
        {" -s  SER1\t-s SER1 devices  -l ", {"-s", "SER1", "devices", "-l"}},
        {"wait-for-device shell ls -s X", {"-s", "SER1", "wait-for-device", "shell", "ls", "-s", "X"}},
        {"", {"-s", "SER1"}},
    };
    for (const auto& [command, arguments] : cases) {
        SCOPED_TRACE(command);
        // Compares the whole list, so a missing, extra or misplaced word fails, as does a refusal,
        // which leaves the list empty.
        EXPECT_EQ(remote_command::check_raw_command(command, ser1_scope()).arguments, arguments);
    }
    remote_command::RemoteCommandScope digits = ser1_scope();
    digits.serial = "0123";
    // The attached form is taken apart: "-s0123" comes back as two words.
    EXPECT_EQ(remote_command::check_raw_command("-s0123 get-state", digits).arguments,
              (Words{"-s", "0123", "get-state"}));
}

TEST(RawCommandPolicyTest, TellsWhyACommandIsRefused) {
    // The texts quote the offending word as typed, "-t1" and not "-t". After a wait-for it is the
    // inner command that is named, and for a forward or reverse the host side.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"push a b", "adb command 'push' is not allowed"},
        {"wait-for-device push a b", "adb command 'push' is not allowed"},
        {"-s SER2 shell ls", "the serial 'SER2' is not this server's device SER1"},
        {"-P 5037 kill-server", "adb option '-P' is not allowed"},
        {"-t1 shell ls", "adb option '-t1' is not allowed"},
        {"wait-for-foo", "'wait-for-foo' is not a wait-for command of adb"},
        {"forward --remove-all", "adb forward with the arguments '--remove-all' is not allowed"},
        {"reverse tcp:5556 tcp:32000",
         "the host side 'tcp:32000' of a reverse is not a tcp: port of this device"},
        {"forward dev:/dev/ttyS0 tcp:1",
         "the host side 'dev:/dev/ttyS0' of a forward is not a tcp: port of this device"},
    };
    for (const auto& [command, reason] : cases) {
        SCOPED_TRACE(command);
        // The refusal is optional and compared with the full text, so a command that is allowed
        // fails here too, not only one with different wording.
        EXPECT_EQ(remote_command::check_raw_command(command, ser1_scope()).refusal, reason);
    }
}

TEST(RawCommandPolicyTest, AScopeWithoutAUsableSerialRunsNothing) {
    // The last value is SER1 with a line break behind it, so a check that looked only at the
    // beginning of the serial would let it through.
    for (const std::string serial : {"", "SER 1", "SER1\n"}) {
        SCOPED_TRACE(serial);
        remote_command::RemoteCommandScope scope = ser1_scope();
        scope.serial = serial;
        // "devices" is allowed for SER1 in the first table, so the refusal here can come only from
        // the serial.
        const remote_command::RawCommandVerdict verdict = remote_command::check_raw_command("devices", scope);
        EXPECT_EQ(verdict.refusal, "this server has no device");
        EXPECT_TRUE(verdict.arguments.empty());
    }
}

}  // namespace
}  // namespace telvane
