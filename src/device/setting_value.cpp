#include "device/setting_value.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

namespace telvane::device {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

std::string float_text_form(double value) {
    std::string text = fmt::format("{}", value);
    // fmt writes 1.0 as "1"; the text form keeps the fraction visible, so that 1.0 is not read
    // as the boolean word "1" nor reported as equal to the integer 1.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

std::string quoted_if_text(const SettingValue& value) {
    return value.is_string() ? "'" + value.get<std::string>() + "'" : json_text_form(value);
}

std::optional<std::int64_t> parse_decimal(std::string_view text, bool& beyond_range) {
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(WHITE_SPACE) - first + 1);
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range holds the one extra value of int64.
    std::int64_t number = 0;
    bool overflow = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (number < (std::numeric_limits<std::int64_t>::min() + digit) / 10) overflow = true;
        if (!overflow) number = number * 10 - digit;
    }
    if (overflow || (!negative && number == std::numeric_limits<std::int64_t>::min())) {
        beyond_range = true;
        return std::nullopt;
    }
    return negative ? number : -number;
}

}  // namespace

std::string json_text_form(const SettingValue& value) {
    switch (value.type()) {
        case SettingValue::value_t::null:
            return "None";
        case SettingValue::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case SettingValue::value_t::string:
            return value.get<std::string>();
        case SettingValue::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case SettingValue::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case SettingValue::value_t::number_float:
            return float_text_form(value.get<double>());
        case SettingValue::value_t::array: {
            std::string out = "[";
            for (const auto& item : value) {
                if (out.size() > 1) out += ", ";
                out += quoted_if_text(item);
            }
            return out + "]";
        }
        case SettingValue::value_t::object: {
            std::string out = "{";
            for (const auto& [key, item] : value.items()) {
                if (out.size() > 1) out += ", ";
                out += "'" + key + "': " + quoted_if_text(item);
            }
            return out + "}";
        }
        default:
            return value.dump();
    }
}

WholeNumberReading read_whole_number(const SettingValue& value) {
    WholeNumberReading reading;
    switch (value.type()) {
        case SettingValue::value_t::number_integer:
            reading.value = value.get<std::int64_t>();
            break;
        case SettingValue::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                reading.beyond_range = true;
            else
                reading.value = static_cast<std::int64_t>(number);
            break;
        }
        case SettingValue::value_t::number_float: {
            const double cut = std::trunc(value.get<double>());
            // 2^63 is exact in a double; every double below it and at least -2^63 fits.
            if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)
                reading.value = static_cast<std::int64_t>(cut);
            else
                reading.beyond_range = true;
            break;
        }
        case SettingValue::value_t::boolean:
            reading.value = value.get<bool>() ? 1 : 0;
            break;
        case SettingValue::value_t::string:
            reading.value = parse_decimal(value.get_ref<const std::string&>(), reading.beyond_range);
            break;
        default:
            break;
    }
    return reading;
}

std::optional<bool> read_boolean(const SettingValue& value) {
    static constexpr std::array<std::string_view, 6> TRUE_WORDS = {"y", "yes", "t", "true", "on", "1"};
    static constexpr std::array<std::string_view, 6> FALSE_WORDS = {"n", "no", "f", "false", "off", "0"};
    const std::string word = ascii_lower(json_text_form(value));
    for (const auto candidate : TRUE_WORDS)
        if (word == candidate) return true;
    for (const auto candidate : FALSE_WORDS)
        if (word == candidate) return false;
    return std::nullopt;
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace telvane::device
