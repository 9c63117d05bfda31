#include "models/raw_command_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "models/adb_parsers.hpp"
#include "strings.hpp"

namespace telvane {

namespace {

using Words = std::vector<std::string>;

// Global options of adb 1.0.41 that take the next word as their value, and those that take none.
constexpr std::array<std::string_view, 4> OPTIONS_WITH_VALUE = {"-s", "-t", "-H", "-P"};
constexpr std::array<std::string_view, 2> FLAGS = {"-d", "-e"};

// Commands that touch no host file and start no other host program.
constexpr std::array<std::string_view, 31> ALLOWED_COMMANDS = {
    "devices",        "help",          "version",   "connect",
    "disconnect",     "forward",       "reverse",   "shell",
    "exec-out",       "uninstall",     "jdwp",      "logcat",
    "disable-verity", "enable-verity", "get-state", "get-serialno",
    "get-devpath",    "remount",       "reboot",    "reboot-bootloader",
    "root",           "unroot",        "usb",       "tcpip",
    "start-server",   "kill-server",   "reconnect", "features",
    "host-features",  "track-devices", "track-jdwp"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

std::optional<std::string> host_side_refusal(const std::string& spec) {
    if (spec.starts_with("tcp:")) return std::nullopt;
    return fmt::format(RAW_COMMAND_HOST_SOCKET_NOT_ALLOWED, spec);
}

// `forward [--no-rebind] LOCAL REMOTE` and `forward --remove LOCAL` name the host side first;
// `reverse [--no-rebind] REMOTE LOCAL` names it second. Anything else is adb's syntax error.
std::optional<std::string> forward_refusal(const Words& words, std::size_t at, bool reverse) {
    if (at < words.size() && (words[at] == "--list" || words[at] == "--remove-all")) return std::nullopt;
    if (at < words.size() && words[at] == "--remove") {
        if (reverse || at + 1 >= words.size()) return std::nullopt;
        return host_side_refusal(words[at + 1]);
    }
    if (at < words.size() && words[at] == "--no-rebind") ++at;
    const std::size_t host_side = reverse ? at + 1 : at;
    if (host_side >= words.size()) return std::nullopt;
    return host_side_refusal(words[host_side]);
}

}  // namespace

std::optional<std::string> raw_command_refusal(std::string_view command) {
    const Words words = adb_parsers::split_words(command);
    std::size_t at = 0;
    while (at < words.size()) {
        if (one_of(words[at], FLAGS)) {
            ++at;
        } else if (one_of(words[at], OPTIONS_WITH_VALUE)) {
            at += 2;
        } else {
            break;
        }
    }
    if (at >= words.size()) return std::nullopt;  // adb prints its help or a syntax error
    const std::string& name = words[at];
    if (name == "forward" || name == "reverse") return forward_refusal(words, at + 1, name == "reverse");
    if (one_of(name, ALLOWED_COMMANDS) || name.starts_with("wait-for-")) return std::nullopt;
    return fmt::format(RAW_COMMAND_NOT_ALLOWED, name);
}

}  // namespace telvane
