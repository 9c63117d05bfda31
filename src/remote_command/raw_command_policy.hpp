// Which raw adb command lines the remote command server runs, and against which device.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/constants.hpp"
#include "remote_command/constants.hpp"

namespace telvane::remote_command {

// What the remote commands of one device's server may reach: that device alone. Built by the
// automation step that creates the server, handed to every request.
struct RemoteCommandScope {
    // The serial of the server's own device. Empty: the server has no device and runs nothing.
    std::string serial;
    // Whether the gateway's port registry holds `port` for this device at the time of the call
    // (its VNC port and its remote command port while automation runs). Absent: none is held.
    std::function<bool(int port)> holds_host_port;
    // The longest time limit in seconds that a request may set for each adb run (the device's
    // shell_timeout); a request asking for more gets this.
    double time_limit = adb::SHELL_TIMEOUT;
};

// The verdict on one raw command: the adb arguments to run, or why nothing runs.
struct RawCommandVerdict {
    // `-s <own serial>` and then the command's words from the command on (the global options of
    // the line are replaced by these two words). Empty when refused.
    std::vector<std::string> arguments;
    std::optional<std::string> refusal;
};

// A raw command is split at white space into adb's arguments (as AdbInterface does) and run
// without a host shell, so it can only ever start adb. This reads the words as adb 1.0.41 reads
// them (its global options, then `wait-for[-TRANSPORT]-STATE` and the command after it, then the
// command) and lets through only commands that act on the scope's device or read the device list
// or adb's version: none that reads or writes a host file (push, pull, install, sideload,
// bugreport, backup, keygen, ...), starts another host program (ppp), reads the gateway's
// standard input (exec-in), talks to another adb server or starts or stops one (-H, -P, -L,
// start-server, kill-server, ...), listens on every interface (-a), changes the server's device
// connections (connect, disconnect, reconnect) or names another device (-s with another serial,
// -t, -d, -e). `forward` and `reverse` may use on the host side only a `tcp:` port that the scope
// holds; `--remove-all` of either is refused.
RawCommandVerdict check_raw_command(std::string_view command, const RemoteCommandScope& scope);

}  // namespace telvane::remote_command
