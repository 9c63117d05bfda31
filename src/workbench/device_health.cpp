/*
 * Builds one shell command line that asks a phone for its health, and turns the output into values
 * and then JSON. health_command puts a marker line before each query; parse_health cuts the output
 * at these markers and gives each part to its own parser, and health_json writes the result. A
 * value that is missing or cannot be read stays an empty optional and ends as null, so one failed
 * query does not spoil the others. The order of PARTS ties the queries to the indexes in
 * parse_health.
 */
#include "workbench/device_health.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace telvane::workbench {

namespace {

// Strips the carriage return too, so lines that end in CR LF compare equal to plain ones. A
// newline is not stripped.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives "a" and "b", while an empty line in the middle is kept.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        const auto end = line.find_first_of(" \t\r", start);
        words.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        at = end == std::string_view::npos ? line.size() : end;
    }
    return words;
}

// The whole trimmed text must be the number: "85%" and an empty text give nothing.
template <typename Number>
std::optional<Number> number_of(std::string_view text) {
    text = trimmed(text);
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // from_chars also reads "inf" and "nan" as floating-point values; they are refused here so
    // that range tests on the result can be relied on.
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    return value;
}

std::optional<bool> bool_of(std::string_view text) {
    text = trimmed(text);
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

// A size as df prints it: bytes in `unit`s, or a number with a K, M, G or T suffix (powers of 1024).
std::optional<std::uint64_t> size_of(std::string_view text, double unit) {
    // A suffix replaces the unit of the header instead of multiplying it: "1.5G" is 1610612736
    // bytes whatever `unit` is, while "60" with a unit of 1024 is 61440.
    double scale = unit;
    if (!text.empty()) {
        static constexpr std::array<std::pair<char, double>, 5> SUFFIXES{
            {{'B', 1.0},
             {'K', 1024.0},
             {'M', 1024.0 * 1024},
             {'G', 1024.0 * 1024 * 1024},
             {'T', 1024.0 * 1024 * 1024 * 1024}}};
        for (const auto& [suffix, factor] : SUFFIXES) {
            if (std::toupper(static_cast<unsigned char>(text.back())) == suffix) {
                scale = factor;
                text.remove_suffix(1);
                break;
            }
        }
    }
    const auto value = number_of<double>(text);
    if (!value || *value < 0 || *value * scale > 1.8e19) return std::nullopt;
    return static_cast<std::uint64_t>(std::llround(*value * scale));
}

}  // namespace

BatteryHealth parse_battery(std::string_view text) {
    std::optional<bool> present;
    std::optional<bool> powered;
    std::optional<long long> level;
    std::optional<long long> scale;
    std::optional<long long> tenths;
    for (const std::string_view line : lines_of(text)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, colon));
        const std::string_view value = line.substr(colon + 1);
        // The first of each key: later sections of some phones' dumps repeat names.
        if (key == "AC powered" || key == "USB powered" || key == "Wireless powered" ||
            key == "Dock powered") {
            // Any one source that is on means charging. The value stays empty until one of these
            // lines is readable, so "no source known" differs from "all sources off".
            if (const auto on = bool_of(value)) powered = powered.value_or(false) || *on;
        } else if (key == "present" && !present) {
            // An unreadable value leaves the optional empty, so a later line with the same key can
            // still fill it; this holds for the keys below as well.
            present = bool_of(value);
        } else if (key == "level" && !level) {
            level = number_of<long long>(value);
        } else if (key == "scale" && !scale) {
            scale = number_of<long long>(value);
        } else if (key == "temperature" && !tenths) {
            tenths = number_of<long long>(value);
        }
    }
    BatteryHealth battery;
    battery.charging = powered;
    // True only when the dump says there is no battery; level and temperature are then left empty,
    // but charging is kept. A dump without a readable "present" line goes on.
    if (present == false) return battery;
    if (level) {
        long long percent = *level;
        // Half the scale is added to round to the nearest percent: level 2 of scale 3 gives (200 +
        // 1) / 3 = 67. Without a usable scale the level is taken as a percentage already.
        if (scale && *scale > 0 && *scale != 100) percent = (*level * 100 + *scale / 2) / *scale;
        if (percent >= 0 && percent <= 100) battery.level = static_cast<int>(percent);
    }
    // The dump counts in tenths of a degree, so 253 becomes 25.3. Readings not strictly between
    // -100 and 200 degrees are left out as implausible.
    if (tenths && *tenths > -1000 && *tenths < 2000)
        battery.temperature_c = static_cast<double>(*tenths) / 10;
    return battery;
}

std::optional<bool> parse_wifi_enabled(std::string_view text) {
    for (const std::string_view line : lines_of(text)) {
        const std::string_view words = trimmed(line);
        if (words == "Wi-Fi is enabled") return true;
        if (words == "Wi-Fi is disabled") return false;
    }
    return std::nullopt;
}

std::optional<std::string> parse_inet_address(std::string_view text) {
    for (const std::string_view line : lines_of(text)) {
        const auto words = words_of(line);
        if (words.size() < 2 || words[0] != "inet") continue;
        std::string_view address = words[1];
        address = address.substr(0, address.find('/'));
        // addr:192.168.1.5, as ifconfig-like tools print it.
        if (address.starts_with("addr:")) address.remove_prefix(5);
        // 15 characters is the longest dotted IPv4 address. Only the length and the characters are
        // tested, not the four numbers.
        if (address.empty() || address.size() > 15 ||
            !std::all_of(address.begin(), address.end(),
                         [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
            return std::nullopt;
        return std::string(address);
    }
    return std::nullopt;
}

// Finds the free-space column by its header name, as its place and unit differ between df
// versions. With "Filesystem 1K-blocks Used Available Use% Mounted on" the column is 3 and the
// unit 1024, so the row "/dev/x 100 40 60 40% /data" gives 60 * 1024 = 61440. Lines before the
// header, such as error text, are skipped.
std::optional<std::uint64_t> parse_df_free_bytes(std::string_view text) {
    const auto lines = lines_of(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto header = words_of(lines[i]);
        if (header.empty() || header[0] != "Filesystem") continue;
        std::optional<std::size_t> column;
        double unit = 1;
        for (std::size_t j = 0; j < header.size(); ++j) {
            if (header[j] == "Available" || header[j] == "Avail" || header[j] == "Free") column = j;
            if (header[j] == "1K-blocks") unit = 1024;
            if (header[j] == "512-blocks") unit = 512;
        }
        if (!column) return std::nullopt;
        // The row's words, across lines: a long file system name puts the numbers on the next line.
        std::vector<std::string_view> row;
        // Stops as soon as the wanted column is filled, so only the first file system after the
        // header is read.
        for (std::size_t k = i + 1; k < lines.size() && row.size() <= *column; ++k) {
            for (const auto word : words_of(lines[k]))
                row.push_back(word);
        }
        if (row.size() <= *column) return std::nullopt;
        return size_of(row[*column], unit);
    }
    return std::nullopt;
}

// Takes the first number: "5025.50 9000.10" gives 5025.5. words_of does not split at a newline, so
// the number must be followed by a blank or tab, or end the text.
std::optional<double> parse_uptime(std::string_view text) {
    const auto words = words_of(trimmed(text));
    if (words.empty()) return std::nullopt;
    const auto seconds = number_of<double>(words[0]);
    if (!seconds || *seconds < 0) return std::nullopt;
    return seconds;
}

// A known wakefulness state decides at once, wherever it stands; the display's power state is only
// the fallback when no such line is found. An unknown state decides nothing, and the search goes
// on.
std::optional<bool> parse_screen_on(std::string_view text) {
    std::optional<bool> display;
    for (const std::string_view line : lines_of(text)) {
        const std::string_view words = trimmed(line);
        if (words.starts_with("mWakefulness=")) {
            // 13 is the length of "mWakefulness=", as 21 below is that of "Display Power: state=";
            // each must change with its prefix.
            const std::string_view state = words.substr(13);
            if (state == "Awake" || state == "Dreaming") return true;
            if (state == "Asleep" || state == "Dozing") return false;
        } else if (words.starts_with("Display Power: state=") && !display) {
            const std::string_view state = words.substr(21);
            if (state == "ON") display = true;
            if (state == "OFF" || state == "DOZE" || state == "DOZE_SUSPEND") display = false;
        }
    }
    return display;
}

namespace {

// The parts of the command line, each printed after its marker line.
constexpr std::array<std::pair<const char*, const char*>, 6> PARTS{{
    {"battery", "dumpsys battery"},
    {"wifi", "dumpsys wifi | grep 'Wi-Fi is'"},
    {"wlan0", "ip -f inet addr show wlan0"},
    {"data", "df /data"},
    {"uptime", "cat /proc/uptime"},
    {"power", "dumpsys power | grep -E 'mWakefulness=|Display Power'"},
}};

// health_command prints this and parse_health looks for it. A line of a query's output that began
// with it would be taken for the start of a new part.
constexpr std::string_view MARKER = "@@health:";

}  // namespace

// Built at the first call and kept for the life of the program, so the reference stays valid. The
// line begins "echo @@health:battery; dumpsys battery 2>&1; echo @@health:wifi; ".
const std::string& health_command() {
    static const std::string command = [] {
        std::string line;
        for (const auto& [name, part] : PARTS) {
            // Joined with ";" and not "&&", so a query that fails does not stop the ones after it.
            if (!line.empty()) line += "; ";
            line.append("echo ").append(MARKER).append(name).append("; ").append(part).append(" 2>&1");
        }
        return line;
    }();
    return command;
}

DeviceHealth parse_health(std::string_view output) {
    std::array<std::string, PARTS.size()> parts;
    std::size_t current = PARTS.size();  // none: the lines before the first marker
    for (const std::string_view line : lines_of(output)) {
        const std::string_view words = trimmed(line);
        if (words.starts_with(MARKER)) {
            // Reset before the search, so the lines after a marker with an unknown name are
            // dropped instead of being added to the part before it.
            current = PARTS.size();
            for (std::size_t i = 0; i < PARTS.size(); ++i) {
                if (words.substr(MARKER.size()) == PARTS[i].first) current = i;
            }
            continue;
        }
        if (current < PARTS.size()) parts[current].append(line).append("\n");
    }
    DeviceHealth health;
    // The indexes are positions in PARTS, so reordering or inserting entries there means changing
    // them here. A part that never came, for instance because the output was cut short, is an
    // empty text, for which each parser answers with empty values.
    health.battery = parse_battery(parts[0]);
    health.wifi.enabled = parse_wifi_enabled(parts[1]);
    health.wifi.address = parse_inet_address(parts[2]);
    health.data_free_bytes = parse_df_free_bytes(parts[3]);
    health.uptime_s = parse_uptime(parts[4]);
    health.screen_on = parse_screen_on(parts[5]);
    return health;
}

namespace {

template <typename Value>
nlohmann::ordered_json or_null(const std::optional<Value>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Every key is present in every answer, with null for an unknown value, and ordered_json keeps the
// keys in the order written here.
nlohmann::ordered_json health_json(const DeviceHealth& health) {
    return {
        {"battery",
         {{"level", or_null(health.battery.level)},
          {"charging", or_null(health.battery.charging)},
          {"temperature_c", or_null(health.battery.temperature_c)}}},
        {"wifi", {{"enabled", or_null(health.wifi.enabled)}, {"address", or_null(health.wifi.address)}}},
        {"storage", {{"data_free_bytes", or_null(health.data_free_bytes)}}},
        {"uptime_s", or_null(health.uptime_s)},
        {"screen_on", or_null(health.screen_on)},
    };
}

}  // namespace telvane::workbench
