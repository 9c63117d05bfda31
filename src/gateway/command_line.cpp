// The command line: long options with values after '=' or as the next word, unambiguous
// prefixes, one optional-valued option, hidden flags, and validators with fixed messages.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gateway/command_line.hpp"
#include "gateway/constants.hpp"
#include "gateway/logging_setup.hpp"
#include "gateway/process_values.hpp"
#include "gateway/strings.hpp"
#include "http/request_guard.hpp"
#include "net/constants.hpp"

namespace telvane::gateway {

namespace {

enum class Arity { none, one, optional };

struct OptionSpec {
    const char* name;
    Arity arity;
    const char* metavar;
    const char* help;  // nullptr: hidden
};

const std::array<OptionSpec, 13> OPTION_SPECS{{
    {"help", Arity::none, nullptr, "show this help message and exit"},
    {"port", Arity::one, "PORT", HELP_PORT},
    {"ip_address", Arity::one, "IP_ADDRESS", HELP_IP_ADDRESS},
    {"debug", Arity::optional, "DEBUG", HELP_DEBUG},
    {"loglimit", Arity::one, "LOGLIMIT", HELP_LOGLIMIT},
    {"logdirectory", Arity::one, "LOGDIRECTORY", HELP_LOGDIRECTORY},
    {"allowed_origins", Arity::one, "ALLOWED_ORIGINS", HELP_ALLOWED_ORIGINS},
    {"allowed_hosts", Arity::one, "ALLOWED_HOSTS", HELP_ALLOWED_HOSTS},
    {"usage_beacon", Arity::one, "USAGE_BEACON", HELP_USAGE_BEACON},
    {"upgrade_check", Arity::one, "UPGRADE_CHECK", HELP_UPGRADE_CHECK},
    {"check", Arity::none, nullptr, HELP_CHECK},
    {"dev", Arity::none, nullptr, nullptr},
    {"production", Arity::none, nullptr, nullptr},
}};

constexpr const char* PROGRAM = "telvane";

// A rejected word; the message is the validator's or the parser's own.
struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string usage() {
    return "usage: telvane [-h] [--port PORT] [--ip_address IP_ADDRESS] [--debug [DEBUG]]\n"
           "               [--loglimit LOGLIMIT] [--logdirectory LOGDIRECTORY]\n"
           "               [--allowed_origins ALLOWED_ORIGINS]\n"
           "               [--allowed_hosts ALLOWED_HOSTS]\n"
           "               [--usage_beacon USAGE_BEACON] [--upgrade_check UPGRADE_CHECK]\n"
           "               [--check]\n";
}

std::string wrap(const std::string& text, std::size_t indent, std::size_t width) {
    std::string out;
    std::size_t column = indent;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (!first && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
        start = end + 1;
    }
    return out;
}

std::string help() {
    constexpr std::size_t COLUMN = 24;
    std::string out = usage() + "\n" + wrap(ARGS_DESCRIPTION, 0, 79) + "\n\noptions:\n";
    for (const auto& spec : OPTION_SPECS) {
        if (!spec.help) continue;
        std::string invocation =
            std::string(spec.name) == "help" ? "  -h, --help" : fmt::format("  --{}", spec.name);
        if (spec.arity == Arity::one) invocation += fmt::format(" {}", spec.metavar);
        if (spec.arity == Arity::optional) invocation += fmt::format(" [{}]", spec.metavar);
        if (invocation.size() + 2 > COLUMN) {
            out += invocation + "\n" + std::string(COLUMN, ' ');
        } else {
            out += invocation + std::string(COLUMN - invocation.size(), ' ');
        }
        out += wrap(spec.help, COLUMN, 79) + "\n";
    }
    return out;
}

// A whole number and its decimal text as parsed ("+007" gives 7). A number too large for
// long long keeps its text and is clamped, so that it is reported as out of range.
struct WholeNumber {
    long long value;
    std::string text;
};

WholeNumber parse_whole_number(const std::string& word) {
    std::string_view text = word;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        throw ArgumentError(fmt::format("invalid whole number: '{}'", word));
    }
    if (ec == std::errc()) return {value, std::to_string(value)};
    const bool negative = text.front() == '-';
    std::string_view digits = text.substr(negative ? 1 : 0);
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    return {negative ? LLONG_MIN : LLONG_MAX, (negative ? "-" : "") + std::string(digits)};
}

int check_range(const std::string& word, int maximum) {
    const WholeNumber number = parse_whole_number(word);
    if (number.value < 1 || number.value > maximum) {
        throw ArgumentError(fmt::format(RANGE_ERROR, maximum, number.text));
    }
    return static_cast<int>(number.value);
}

int check_port_range(const std::string& word) {
    return check_range(word, net::PORT_MAX);
}
int check_loglimit_range(const std::string& word) {
    return check_range(word, LOG_TIME_LIMIT);
}

std::string check_ip_address_valid(const std::string& word) {
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(AF_INET, word.c_str(), buffer) == 1 || inet_pton(AF_INET6, word.c_str(), buffer) == 1)
        return word;
    throw ArgumentError(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", word));
}

// A truth word: the boolean options' values (--debug, --usage_beacon, --upgrade_check).
bool check_debug_value(const std::string& word) {
    std::string lower = word;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const char* yes : {"y", "yes", "t", "true", "on", "1"}) {
        if (lower == yes) return true;
    }
    for (const char* no : {"n", "no", "f", "false", "off", "0"}) {
        if (lower == no) return false;
    }
    throw ArgumentError(fmt::format("invalid truth value '{}'", word));
}

std::filesystem::path check_logdirectory_path(const std::string& word) {
    std::filesystem::path folder = word;
    std::error_code ec;
    if (!word.empty()) std::filesystem::create_directories(folder, ec);
    if (word.empty() || !std::filesystem::is_directory(folder, ec)) {
        throw ArgumentError(fmt::format(PATH_NOT_CREATABLE_ERROR, word));
    }
    return folder;
}

// The items of a comma-separated list, each trimmed and passed through `normalise`; an empty item
// or one that `normalise` refuses is rejected with `what`.
std::vector<std::string> check_list(const std::string& word, const char* what,
                                    std::optional<std::string> (*normalise)(std::string_view)) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = std::min(word.find(',', start), word.size());
        std::string_view item(word.data() + start, comma - start);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())))
            item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back())))
            item.remove_suffix(1);
        auto normalised = normalise(item);
        if (!normalised) throw ArgumentError(fmt::format("'{}' is not {}", item, what));
        items.push_back(std::move(*normalised));
        if (comma == word.size()) return items;
        start = comma + 1;
    }
}

std::vector<std::string> check_origins(const std::string& word) {
    return check_list(word, "a web origin (http://host[:port] or https://host[:port])",
                      http::normalise_origin);
}

std::vector<std::string> check_hosts(const std::string& word) {
    return check_list(word, "a host name or IP address", http::normalise_host);
}

void append(std::vector<std::string>& to, const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
    }
}

const OptionSpec& find_option(const std::string& name) {
    std::vector<const OptionSpec*> matches;
    for (const auto& spec : OPTION_SPECS) {
        if (name == spec.name) return spec;
        if (std::string_view(spec.name).starts_with(name)) matches.push_back(&spec);
    }
    if (matches.size() == 1) return *matches.front();
    if (matches.empty()) throw ArgumentError(fmt::format("unrecognized arguments: --{}", name));
    std::string names;
    for (const auto* match : matches)
        names += fmt::format("{}--{}", names.empty() ? "" : ", ", match->name);
    throw ArgumentError(fmt::format("ambiguous option: --{} could match {}", name, names));
}

bool looks_like_value(const std::string& word) {
    if (word.empty() || word.front() != '-') return true;
    // Negative numbers are values: no option of this program looks like one.
    return word.size() > 1 &&
           std::all_of(word.begin() + 1, word.end(), [](unsigned char c) { return std::isdigit(c); });
}

void apply(Options& options, const OptionSpec& spec, const std::optional<std::string>& value) {
    const std::string name = spec.name;
    try {
        if (name == "port") options.port = check_port_range(*value);
        if (name == "ip_address") options.ip_address = check_ip_address_valid(*value);
        if (name == "debug") options.debug = value ? check_debug_value(*value) : false;
        if (name == "loglimit") options.loglimit = check_loglimit_range(*value);
        if (name == "logdirectory") options.logdirectory = check_logdirectory_path(*value);
        if (name == "allowed_origins") append(options.allowed_origins, check_origins(*value));
        if (name == "allowed_hosts") append(options.allowed_hosts, check_hosts(*value));
        if (name == "usage_beacon") options.usage_beacon = check_debug_value(*value);
        if (name == "upgrade_check") options.upgrade_check = check_debug_value(*value);
        if (name == "check") options.check = true;
        if (name == "dev") options.dev = true;
        if (name == "production") options.production = true;
    } catch (const ArgumentError& error) {
        throw ArgumentError(fmt::format("argument --{}: {}", name, error.what()));
    }
}

}  // namespace

ParseOutcome read_args(const std::vector<std::string>& args) {
    ParseOutcome outcome;
    bool logdirectory_given = false;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& word = args[i];
            if (word == "-h") {
                return {ParseOutcome::Kind::help, {}, help()};
            }
            if (!word.starts_with("--") || word == "--") {
                throw ArgumentError(fmt::format("unrecognized arguments: {}", word));
            }
            const auto equals = word.find('=');
            const std::string name =
                word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            std::optional<std::string> value;
            if (equals != std::string::npos) value = word.substr(equals + 1);
            const OptionSpec& spec = find_option(name);
            if (std::string(spec.name) == "help") return {ParseOutcome::Kind::help, {}, help()};
            switch (spec.arity) {
                case Arity::none:
                    if (value) {
                        throw ArgumentError(
                            fmt::format("argument --{}: ignored explicit argument '{}'", spec.name, *value));
                    }
                    break;
                case Arity::one:
                    if (!value) {
                        if (i + 1 >= args.size() || !looks_like_value(args[i + 1])) {
                            throw ArgumentError(
                                fmt::format("argument --{}: expected one argument", spec.name));
                        }
                        value = args[++i];
                    }
                    break;
                case Arity::optional:
                    if (!value && i + 1 < args.size() && looks_like_value(args[i + 1])) value = args[++i];
                    break;
            }
            if (std::string(spec.name) == "logdirectory") logdirectory_given = true;
            apply(outcome.options, spec, value);
        }
    } catch (const ArgumentError& error) {
        return {
            ParseOutcome::Kind::error, {}, usage() + fmt::format("{}: error: {}\n", PROGRAM, error.what())};
    }
    if (!logdirectory_given) outcome.options.logdirectory = process_values().TEMP_STORAGE_PATH;
    return outcome;
}

Options parse_args(const std::vector<std::string>& args) {
    ParseOutcome outcome = read_args(args);
    switch (outcome.kind) {
        case ParseOutcome::Kind::help:
            std::fputs(outcome.text.c_str(), stdout);
            std::exit(0);
        case ParseOutcome::Kind::error:
            std::fputs(outcome.text.c_str(), stderr);
            std::exit(2);
        case ParseOutcome::Kind::options:
            break;
    }
    if (!outcome.options.check) setup_logging(outcome.options);
    return outcome.options;
}

}  // namespace telvane::gateway
