// A phone's health (battery, Wi-Fi, free storage, uptime, screen): the one shell command line that
// reads it and the parsers of what real phones print for it. Each parser is a pure function of
// the text; a value the phone did not print stays empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace telvane::workbench {

struct BatteryHealth {
    std::optional<int> level;             // 0-100
    std::optional<bool> charging;         // AC, USB or wireless powered
    std::optional<double> temperature_c;  // degrees Celsius
};

struct WifiHealth {
    std::optional<bool> enabled;
    std::optional<std::string> address;  // the IPv4 address of wlan0
};

struct DeviceHealth {
    BatteryHealth battery;
    WifiHealth wifi;
    std::optional<std::uint64_t> data_free_bytes;
    std::optional<double> uptime_s;
    std::optional<bool> screen_on;
};

// `dumpsys battery`: level (scaled to 0-100 by `scale` when it is not 100), whether any of AC, USB
// or wireless powers it, the temperature in tenths of a degree. A battery that is not present
// gives no level and no temperature.
BatteryHealth parse_battery(std::string_view text);
// `dumpsys wifi`'s first lines ("Wi-Fi is enabled" / "Wi-Fi is disabled").
std::optional<bool> parse_wifi_enabled(std::string_view text);
// `ip -f inet addr show wlan0`: the address of the first "inet" line, without its prefix length.
std::optional<std::string> parse_inet_address(std::string_view text);
// `df /data`: toybox's 1K-blocks table (Available column) or the old toolbox table (Free column,
// sizes such as 10.8G).
std::optional<std::uint64_t> parse_df_free_bytes(std::string_view text);
// `/proc/uptime`: the first number.
std::optional<double> parse_uptime(std::string_view text);
// `dumpsys power`: mWakefulness=Awake (or Dozing/Asleep), else "Display Power: state=ON".
std::optional<bool> parse_screen_on(std::string_view text);

// The device-side shell command line that prints every part, each after a marker line.
const std::string& health_command();
// Splits the output of health_command at its markers and parses each part.
DeviceHealth parse_health(std::string_view output);

// {"battery": {"level", "charging", "temperature_c"}, "wifi": {"enabled", "address"},
//  "storage": {"data_free_bytes"}, "uptime_s", "screen_on"}, with null for each value missing.
nlohmann::ordered_json health_json(const DeviceHealth& health);

}  // namespace telvane::workbench
