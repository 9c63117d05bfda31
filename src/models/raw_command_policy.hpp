// Which raw adb command lines the remote command server runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telvane {

// A raw command is split at white space into adb's arguments (as AdbInterface does) and run
// without a host shell, so it can only ever start adb. This decides what adb may be asked to do:
// commands that act on devices, on the adb server and its connections, but none that reads or
// writes a host file (push, pull, install, sideload, bugreport, backup, keygen, ...), starts
// another host program (ppp), reads the gateway's standard input (exec-in), listens on every
// interface (-a) or on a host socket path (-L), or forwards to a host socket that is not a TCP
// port. Global options are accepted only in their separate-word forms (`-s SERIAL`), so the word
// read here as the command is the one adb reads as the command.
//
// Answers why the command is refused, or nothing when it may run.
std::optional<std::string> raw_command_refusal(std::string_view command);

}  // namespace telvane
