// The parsers of a phone's health, on what real phones print: current and old Android versions,
// phones without a battery, cold batteries, missing fields and error texts instead of a dump.
#include "workbench/device_health.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace telvane::workbench {
namespace {

struct BatteryCase {
    const char* name;
    const char* text;
    std::optional<int> level;
    std::optional<bool> charging;
    std::optional<double> temperature_c;
};

TEST(DeviceHealthParsers, ReadsTheBatteryAsPhonesPrintIt) {
    const BatteryCase cases[] = {
        {"android 10 on usb",
         "Current Battery Service state:\n  AC powered: false\n  USB powered: true\n  Wireless powered: "
         "false\n"
         "  Max charging current: 500000\n  Max charging voltage: 5000000\n  Charge counter: 2960000\n"
         "  status: 2\n  health: 2\n  present: true\n  level: 87\n  scale: 100\n  voltage: 4231\n"
         "  temperature: 284\n  technology: Li-ion\n",
         87, true, 28.4},
        {"android 13 on battery, dock line and a second section naming level again",
         "Current Battery Service state:\n  AC powered: false\n  USB powered: false\n  Wireless powered: "
         "false\n"
         "  Dock powered: false\n  Max charging current: 0\n  status: 3\n  health: 2\n  present: true\n"
         "  level: 41\n  scale: 100\n  voltage: 3811\n  temperature: 301\n  technology: Li-ion\n"
         "  Battery Defender:\n    level: 80\n    temperature: 420\n",
         41, false, 30.1},
        {"wireless charging counts as charging",
         "  AC powered: false\n  USB powered: false\n"
         "  Wireless powered: true\n  level: 100\n  temperature: 330\n",
         100, true, 33.0},
        {"updates stopped by dumpsys battery set, below zero",
         "Current Battery Service state:\n  (UPDATES STOPPED -- use 'reset' to restart)\n  AC powered: true\n"
         "  USB powered: false\n  Wireless powered: false\n  status: 2\n  present: true\n  level: 5\n"
         "  scale: 100\n  temperature: -45\n",
         5, true, -4.5},
        {"a scale of 255 (old phones)",
         "  AC powered: false\n  USB powered: false\n  level: 128\n  scale: 255\n"
         "  temperature: 0\n",
         50, false, 0.0},
        {"no battery present (a TV box)",
         "Current Battery Service state:\n  AC powered: true\n  USB powered: false\n  Wireless powered: "
         "false\n"
         "  status: 1\n  health: 1\n  present: false\n  level: 0\n  scale: 100\n  voltage: 0\n"
         "  temperature: 0\n  technology: \n",
         std::nullopt, true, std::nullopt},
        {"missing temperature and powered lines", "Current Battery Service state:\n  level: 63\n", 63,
         std::nullopt, std::nullopt},
        {"a level out of range and garbage temperature",
         "  USB powered: true\n  level: 150\n  temperature: hot\n", std::nullopt, true, std::nullopt},
        {"service missing", "Can't find service: battery\n", std::nullopt, std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const BatteryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BatteryHealth battery = parse_battery(c.text);
        EXPECT_EQ(battery.level, c.level);
        EXPECT_EQ(battery.charging, c.charging);
        EXPECT_EQ(battery.temperature_c, c.temperature_c);
    }
}

TEST(DeviceHealthParsers, ReadsWifiAndItsAddress) {
    const struct {
        const char* name;
        const char* text;
        std::optional<bool> enabled;
    } enabled_cases[] = {
        {"enabled", "Wi-Fi is enabled\n", true},
        {"disabled", "Wi-Fi is disabled\n", false},
        {"stray lines first", "Verbose logging is off\nWi-Fi is enabled\r\n", true},
        {"permission denial", "Permission Denial: can't dump WifiService from pid=1234\n", std::nullopt},
    };
    for (const auto& c : enabled_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_wifi_enabled(c.text), c.enabled);
    }
    const struct {
        const char* name;
        const char* text;
        std::optional<std::string> address;
    } address_cases[] = {
        {"connected",
         "30: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 3000\n"
         "    inet 192.168.1.23/24 brd 192.168.1.255 scope global wlan0\n"
         "       valid_lft forever preferred_lft forever\n",
         "192.168.1.23"},
        {"down: no inet line",
         "30: wlan0: <BROADCAST,MULTICAST> mtu 1500 qdisc mq state DOWN group default qlen 3000\n",
         std::nullopt},
        {"no such interface", "Device \"wlan0\" does not exist.\n", std::nullopt},
        {"inet6 only", "    inet6 fe80::1/64 scope link\n", std::nullopt},
        {"not an address", "    inet 192.168.1.23<b>/24 scope global wlan0\n", std::nullopt},
    };
    for (const auto& c : address_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_inet_address(c.text), c.address);
    }
}

TEST(DeviceHealthParsers, ReadsFreeStorageFromEitherDfTable) {
    const struct {
        const char* name;
        const char* text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"toybox",
         "Filesystem      1K-blocks    Used Available Use% Mounted on\n"
         "/dev/block/dm-5 115249236 2745936 112372228   3% /data\n",
         std::uint64_t{112372228} * 1024},
        {"toybox, the name on a line of its own",
         "Filesystem     1K-blocks    Used Available Use% Mounted "
         "on\n/dev/block/bootdevice/by-name/userdata\n"
         "                25671908 9254204  16286320  37% /data\n",
         std::uint64_t{16286320} * 1024},
        {"old toolbox with sizes",
         "Filesystem               Size     Used     Free   Blksize\n"
         "/data                     5.5G     1.8G     3.7G   4096\n",
         static_cast<std::uint64_t>(3.7 * 1024 * 1024 * 1024 + 0.5)},
        {"old toolbox in megabytes",
         "Filesystem             Size   Used   Free   Blksize\n"
         "/data                1.9G   1.4G 512.0M   4096\n",
         std::uint64_t{512} * 1024 * 1024},
        {"permission denied", "df: /data: Permission denied\n", std::nullopt},
        {"header without rows", "Filesystem      1K-blocks    Used Available Use% Mounted on\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_df_free_bytes(c.text), c.bytes);
    }
}

TEST(DeviceHealthParsers, ReadsUptimeAndTheScreen) {
    EXPECT_EQ(parse_uptime("352417.29 2688541.37\n"), 352417.29);
    EXPECT_EQ(parse_uptime("cat: /proc/uptime: Permission denied\n"), std::nullopt);
    EXPECT_EQ(parse_uptime(""), std::nullopt);
    const struct {
        const char* name;
        const char* text;
        std::optional<bool> on;
    } cases[] = {
        {"awake", "  mWakefulness=Awake\n  mWakefulnessChanging=false\nDisplay Power: state=ON\n", true},
        {"asleep", "  mWakefulness=Asleep\nDisplay Power: state=OFF\n", false},
        {"dozing (always-on display)", "  mWakefulness=Dozing\nDisplay Power: state=DOZE\n", false},
        {"dreaming (screen saver)", "  mWakefulness=Dreaming\n", true},
        {"only the display line", "Display Power: state=ON\n", true},
        {"neither", "  mDirty=0x0\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_screen_on(c.text), c.on);
    }
}

// The whole output of the command line, one part missing (the phone printed its error), each
// part parsed on its own: a line of one part never leaks into another.
TEST(DeviceHealthParsers, SplitsTheCommandOutputAtItsMarkers) {
    const std::string output =
        "@@health:battery\nCurrent Battery Service state:\n  AC powered: false\n  USB powered: true\n"
        "  level: 77\n  temperature: 250\n"
        "@@health:wifi\nWi-Fi is enabled\n"
        "@@health:wlan0\n    inet 10.0.0.7/24 brd 10.0.0.255 scope global wlan0\n"
        "@@health:data\ndf: /data: Permission denied\n"
        "@@health:uptime\n1234.50 5678.00\n"
        "@@health:power\n  mWakefulness=Asleep\n";
    const nlohmann::ordered_json expected = {
        {"battery", {{"level", 77}, {"charging", true}, {"temperature_c", 25.0}}},
        {"wifi", {{"enabled", true}, {"address", "10.0.0.7"}}},
        {"storage", {{"data_free_bytes", nullptr}}},
        {"uptime_s", 1234.5},
        {"screen_on", false},
    };
    EXPECT_EQ(health_json(parse_health(output)), expected);
    // Nothing at all (the phone timed out): every value null, the shape the same.
    const auto empty = health_json(parse_health(""));
    EXPECT_TRUE(empty["battery"]["level"].is_null());
    EXPECT_TRUE(empty["wifi"]["address"].is_null());
    EXPECT_TRUE(empty["screen_on"].is_null());
    EXPECT_EQ(empty.size(), expected.size());
    // Every part of the command line is marked, so that the split finds each.
    for (const char* part : {"battery", "wifi", "wlan0", "data", "uptime", "power"})
        EXPECT_NE(health_command().find(std::string("echo @@health:") + part + ";"), std::string::npos)
            << part;
}

}  // namespace
}  // namespace telvane::workbench
