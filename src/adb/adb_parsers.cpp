#include "adb/adb_parsers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "adb/constants.hpp"
#include "util/text_form.hpp"

namespace telvane::adb::parsers {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

std::string without(std::string_view text, std::string_view removed) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (removed.find(c) == std::string_view::npos) kept += c;
    }
    return kept;
}

std::string carriage_returns_as_line_feeds(std::string_view text) {
    std::string result(text);
    std::replace(result.begin(), result.end(), '\r', '\n');
    return result;
}

bool shell_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> parse_devices(std::string_view output) {
    std::vector<std::string> serials;
    if (output.empty()) return serials;
    const auto lines = split_at(output, '\n');
    for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
        const auto words = split_words(*line);
        if (words.size() == 2 && words[1] == "device") serials.push_back(words[0]);
    }
    return serials;
}

std::string without_line_breaks(std::string_view output) {
    return without(output, "\r\n");
}

std::string without_blanks(std::string_view output) {
    return without(output, " \r\n");
}

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool package_listed(std::string_view output, std::string_view package) {
    const std::string text = carriage_returns_as_line_feeds(output);
    const std::string wanted = "package:" + std::string(package);
    const auto lines = split_at(text, '\n');
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

std::vector<std::string> parse_package_list(std::string_view output) {
    const std::string text = without(carriage_returns_as_line_feeds(output), " ");
    std::vector<std::string> packages;
    for (const std::string_view line : split_at(text, '\n')) {
        if (!line.empty()) packages.emplace_back(line);
    }
    return packages;
}

std::optional<std::string> parse_resolved_activity(std::string_view output) {
    if (contains(lower(output), "no activity found")) return std::nullopt;
    return without_blanks(output);
}

bool boot_animation_stopped(std::string_view output) {
    return contains(lower(output), "stopped");
}

// Exactly `1`, not any output holding a 1: adb's own error names the serial, and a serial such as
// 127.0.0.1:5555 would make a device that is gone look booted.
bool boot_completed(std::string_view output) {
    return without_blanks(output) == "1";
}

bool install_succeeded(std::string_view output) {
    const std::string text = lower(output);
    return contains(text, "performing streamed install") && contains(text, "success");
}

bool reports_success(std::string_view output) {
    return contains(lower(output), "success");
}

bool ime_enabled(std::string_view output, std::string_view service) {
    const std::string text = lower(output);
    return contains(output, service) && (contains(text, "now enabled") || contains(text, "already enabled"));
}

bool ime_selected(std::string_view output, std::string_view service) {
    const std::string text = lower(output);
    return contains(output, service) && !contains(text, "cannot") && !contains(text, "unable");
}

bool file_listed(std::string_view output) {
    return !contains(output, "No such file or directory");
}

bool push_succeeded(std::string_view output) {
    const std::string text = lower(output);
    return !contains(text, "permission denied") && !contains(text, "couldn't create file") &&
           !contains(text, "cannot stat") && !contains(text, "no such file or directory");
}

bool port_echoed(std::string_view output, int port) {
    return without_blanks(output) == std::to_string(port);
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = text.find_first_not_of(WHITE_SPACE);
    while (start != std::string_view::npos) {
        const std::size_t end = text.find_first_of(WHITE_SPACE, start);
        words.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = text.find_first_not_of(WHITE_SPACE, end);
    }
    return words;
}

std::string device_shell_quote(std::string_view word) {
    if (!word.empty() && std::all_of(word.begin(), word.end(), shell_safe)) return std::string(word);
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string join_device_path(std::string_view folder, std::string_view name) {
    if (folder.empty() || name.starts_with('/')) return std::string(name);
    std::string path(folder);
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

namespace {

// Lines of adb's own progress, which say nothing about a failure.
constexpr std::array<std::string_view, 4> NOTICE_PREFIXES = {
    "Performing Streamed Install", "Performing Push Install", "* daemon not running", "* daemon started"};
// adb's prefixes of an error line, longest first.
constexpr std::array<std::string_view, 4> ERROR_PREFIXES = {
    "adb: error: failed to get feature set: ", "adb: error: ", "error: ", "adb: "};

bool error_line(std::string_view line) {
    return line.starts_with("error: ") || line.starts_with("adb: ");
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// The cause of one line; empty for a notice.
std::string_view line_cause(std::string_view line) {
    for (const std::string_view notice : NOTICE_PREFIXES)
        if (line.starts_with(notice)) return {};
    // A push's count ("<path>: 0 files pushed, 0 skipped.") follows its error line.
    if (line.find(" files pushed, ") != std::string_view::npos) return {};
    for (const std::string_view prefix : ERROR_PREFIXES) {
        if (line.starts_with(prefix)) {
            line.remove_prefix(prefix.size());
            break;
        }
    }
    // The package manager's answer, as the device prints it or the adb program quotes it.
    const std::size_t failure = line.find("Failure [");
    if (failure != std::string_view::npos) {
        const std::string_view inside = line.substr(failure + 9);
        const std::size_t end = inside.rfind(']');
        line = end == std::string_view::npos ? inside : inside.substr(0, end);
    }
    return trimmed(line);
}

std::string cause_of(std::string_view output, bool errors_only) {
    std::string cause;
    std::size_t start = 0;
    while (start <= output.size() && cause.size() <= FAILURE_CAUSE_LIMIT) {
        std::size_t end = output.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = trimmed(output.substr(start, end - start));
        start = end + 1;
        if (line.empty() || (errors_only && !error_line(line))) continue;
        const std::string_view part = line_cause(line);
        if (part.empty()) continue;
        if (!cause.empty()) cause += "; ";
        cause.append(part.substr(0, FAILURE_CAUSE_LIMIT + 1 - std::min(cause.size(), FAILURE_CAUSE_LIMIT)));
    }
    for (char& c : cause)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (cause.size() > FAILURE_CAUSE_LIMIT) {
        // Cut at the start of a character, and say that there was more.
        std::size_t cut = FAILURE_CAUSE_LIMIT - 3;
        while (cut > 0 && (static_cast<unsigned char>(cause[cut]) & 0xC0) == 0x80)
            --cut;
        cause.resize(cut);
        cause += "...";
    }
    return cause;
}

}  // namespace

std::string failure_cause(std::string_view output) {
    return cause_of(output, false);
}

std::string error_cause(std::string_view output) {
    return cause_of(output, true);
}

std::string timed_out_cause(double seconds) {
    return fmt::format("timed out after {} s", util::text_form(seconds));
}

}  // namespace telvane::adb::parsers
