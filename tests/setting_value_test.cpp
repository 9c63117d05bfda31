#include "device/setting_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace telvane {
namespace {

TEST(SettingValueTest, TextForm) {
    struct Case {
        device::SettingValue value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"abc", "abc"},
        {"", ""},
        {7000, "7000"},
        {-5, "-5"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        // A number with a fraction always shows it is one, so 1.0 is neither "1" nor the integer 1.
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {80.5, "80.5"},
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1e-05, "1e-05"},
        {device::SettingValue::array({1515606857, 1515606859}), "[1515606857, 1515606859]"},
        {device::SettingValue::array({"a", 1, true, nullptr, 2.0}), "['a', 1, True, None, 2.0]"},
        {device::SettingValue::array(), "[]"},
        {device::SettingValue::object({{"k", "v"}, {"n", 1}}), "{'k': 'v', 'n': 1}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(device::json_text_form(c.value), c.text) << c.value.dump();
}

TEST(SettingValueTest, WholeNumberReading) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    struct Case {
        device::SettingValue value;
        std::optional<std::int64_t> number;
        bool beyond_range = false;
    };
    const std::vector<Case> cases = {
        {7100, 7100},
        {-3, -3},
        {80.5, 80},
        {-0.9, 0},
        {-80.5, -80},
        {true, 1},
        {false, 0},
        {"7100", 7100},
        {" \t7100\n ", 7100},
        {"+12", 12},
        {"-12", -12},
        {"007", 7},
        {"9223372036854775807", MAX},
        {"-9223372036854775808", MIN},
        {"9223372036854775808", std::nullopt, true},
        {"-9223372036854775809", std::nullopt, true},
        {"99999999999999999999999", std::nullopt, true},
        {static_cast<std::uint64_t>(MAX) + 1, std::nullopt, true},
        {1e19, std::nullopt, true},
        {-1e19, std::nullopt, true},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"- 1", std::nullopt},
        {"1 2", std::nullopt},
        {"7.0", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {nullptr, std::nullopt},
        {device::SettingValue::array({1}), std::nullopt},
        {device::SettingValue::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto reading = device::read_whole_number(c.value);
        EXPECT_EQ(reading.value, c.number) << c.value.dump();
        EXPECT_EQ(reading.beyond_range, c.beyond_range) << c.value.dump();
    }
}

TEST(SettingValueTest, BooleanReading) {
    struct Case {
        device::SettingValue value;
        std::optional<bool> flag;
    };
    const std::vector<Case> cases = {
        {true, true},
        {false, false},
        {"y", true},
        {"YES", true},
        {"t", true},
        {"True", true},
        {"on", true},
        {"1", true},
        {1, true},
        {"n", false},
        {"No", false},
        {"f", false},
        {"FALSE", false},
        {"off", false},
        {"0", false},
        {0, false},
        {1.0, std::nullopt},
        {2, std::nullopt},
        {" true", std::nullopt},
        {"true ", std::nullopt},
        {nullptr, std::nullopt},
        {"maybe", std::nullopt},
        {"", std::nullopt},
        {device::SettingValue::array({1}), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(device::read_boolean(c.value), c.flag) << c.value.dump();
}

}  // namespace
}  // namespace telvane
