#include "remote_command/raw_command_policy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <span>

#include "adb/adb_parsers.hpp"
#include "remote_command/strings.hpp"

namespace telvane::remote_command {

namespace {

using Words = std::vector<std::string>;

// The commands of adb 1.0.41 that act on the device they are sent to, or read only the adb
// server's device list, its features or adb's own version and help. `forward` and `reverse` have
// their own rule below.
constexpr std::array<std::string_view, 24> DEVICE_COMMANDS = {
    "devices",         "help",         "version",     "shell",         "exec-out",       "logcat",
    "uninstall",       "jdwp",         "track-jdwp",  "track-devices", "features",       "host-features",
    "get-state",       "get-serialno", "get-devpath", "remount",       "reboot",         "reboot-bootloader",
    "reboot-fastboot", "root",         "unroot",      "usb",           "disable-verity", "enable-verity"};

// adb's own reading of wait-for[-TRANSPORT]-STATE.
constexpr std::array<std::string_view, 3> WAIT_TRANSPORTS = {"any", "local", "usb"};
constexpr std::array<std::string_view, 7> WAIT_STATES = {"any",    "bootloader", "device",    "recovery",
                                                         "rescue", "sideload",   "disconnect"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

bool is_digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

RawCommandVerdict refused(std::string reason) {
    return {{}, std::move(reason)};
}

bool valid_wait_for(std::string_view word) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dash = word.find('-', start);
        parts.push_back(word.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (parts.size() == 3) return one_of(parts[2], WAIT_STATES);
    return parts.size() == 4 && one_of(parts[2], WAIT_TRANSPORTS) && one_of(parts[3], WAIT_STATES);
}

// A host port named as `tcp:<port>` in plain decimal, 1 to 65535, that the scope holds now.
bool held_tcp_port(std::string_view spec, const RemoteCommandScope& scope) {
    constexpr std::string_view PREFIX = "tcp:";
    if (!spec.starts_with(PREFIX)) return false;
    const std::string_view digits = spec.substr(PREFIX.size());
    if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
        !std::all_of(digits.begin(), digits.end(), is_digit))
        return false;
    int port = 0;
    for (const char c : digits)
        port = port * 10 + (c - '0');
    return port <= 65535 && scope.holds_host_port && scope.holds_host_port(port);
}

// `forward --list`, `forward [--no-rebind] LOCAL REMOTE`, `forward --remove LOCAL` name the
// host's side as LOCAL; `reverse --list`, `reverse [--no-rebind] REMOTE LOCAL`,
// `reverse --remove REMOTE` name it as LOCAL too, second. Any other form is refused: adb would
// refuse it as well, but for `--remove-all`, which would take the gateway's own forwards (for
// `forward`, those of every device).
std::optional<std::string> forward_refusal(const std::string& name, std::span<const std::string> rest,
                                           const RemoteCommandScope& scope) {
    const bool reverse = name == "reverse";
    const auto bad_form = [&] {
        Words joined(rest.begin(), rest.end());
        return fmt::format(RAW_COMMAND_FORM_NOT_ALLOWED, name, fmt::join(joined, " "));
    };
    const auto host_side = [&](const std::string& spec) -> std::optional<std::string> {
        if (held_tcp_port(spec, scope)) return std::nullopt;
        return fmt::format(RAW_COMMAND_HOST_PORT_NOT_ALLOWED, spec, name);
    };
    if (rest.empty()) return bad_form();
    if (rest[0] == "--list") return rest.size() == 1 ? std::nullopt : std::optional(bad_form());
    if (rest[0] == "--remove") {
        if (rest.size() != 2) return bad_form();
        return reverse ? std::nullopt : host_side(rest[1]);
    }
    if (rest[0] == "--no-rebind")
        rest = rest.subspan(1);
    else if (rest[0].starts_with("--"))
        return bad_form();
    if (rest.size() != 2) return bad_form();
    return host_side(reverse ? rest[1] : rest[0]);
}

}  // namespace

RawCommandVerdict check_raw_command(std::string_view command, const RemoteCommandScope& scope) {
    // The serial goes to adb as one word after `-s`: one that white space would split cannot.
    if (scope.serial.empty() || adb::parsers::split_words(scope.serial) != Words{scope.serial})
        return refused(RAW_COMMAND_NO_DEVICE);
    const Words words = adb::parsers::split_words(command);

    // adb's global options, read as adb reads them; any but -s naming this device is refused.
    std::size_t at = 0;
    while (at < words.size()) {
        const std::string& word = words[at];
        if (word.starts_with("-s")) {
            // -s SERIAL, or -sSERIAL when SERIAL begins with a digit; adb refuses -sX otherwise.
            std::string serial;
            if (word.size() > 2 && is_digit(word[2])) {
                serial = word.substr(2);
                at += 1;
            } else if (word.size() == 2 && at + 1 < words.size()) {
                serial = words[at + 1];
                at += 2;
            } else {
                return refused(fmt::format(RAW_COMMAND_OPTION_NOT_ALLOWED, word));
            }
            if (serial != scope.serial)
                return refused(fmt::format(RAW_COMMAND_OTHER_DEVICE, serial, scope.serial));
        } else if (word.starts_with("-t") || word.starts_with("-H") || word.starts_with("-P") ||
                   word == "-L" || word == "-d" || word == "-e" || word == "-a" || word == "server" ||
                   word == "nodaemon" || word == "fork-server" || word == "--reply-fd") {
            // Another device (-t, -d, -e), another or a new adb server (-H, -P, -L, server, ...),
            // or forwards listening on every interface (-a).
            return refused(fmt::format(RAW_COMMAND_OPTION_NOT_ALLOWED, word));
        } else {
            break;
        }
    }

    RawCommandVerdict verdict{{"-s", scope.serial}, std::nullopt};
    verdict.arguments.insert(verdict.arguments.end(), words.begin() + static_cast<std::ptrdiff_t>(at),
                             words.end());
    if (at >= words.size()) return verdict;  // adb prints its help

    // wait-for[-TRANSPORT]-STATE, then maybe the command that runs once the state is reached.
    if (words[at].starts_with("wait-for-")) {
        if (!valid_wait_for(words[at])) return refused(fmt::format(RAW_COMMAND_BAD_WAIT_FOR, words[at]));
        if (++at >= words.size()) return verdict;
    }

    const std::string& name = words[at];
    if (name == "forward" || name == "reverse") {
        const std::span<const std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                                words.end());
        if (auto refusal = forward_refusal(name, rest, scope)) return refused(std::move(*refusal));
        return verdict;
    }
    if (one_of(name, DEVICE_COMMANDS)) return verdict;
    return refused(fmt::format(RAW_COMMAND_NOT_ALLOWED, name));
}

}  // namespace telvane::remote_command
