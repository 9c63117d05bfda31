// The text form of a value, as it appears in messages and in the settings file:
// integers in decimal, booleans as True/False, a missing value as None.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvane::util {

inline std::string text_form(bool value) {
    return value ? "True" : "False";
}
inline std::string text_form(std::nullopt_t) {
    return "None";
}
inline std::string text_form(std::string_view value) {
    return std::string(value);
}
inline std::string text_form(const char* value) {
    return value ? std::string(value) : "None";
}
inline std::string text_form(const std::string& value) {
    return value;
}

template <std::integral T>
requires(!std::same_as<T, bool>) std::string text_form(T value) {
    return std::to_string(value);
}

template <std::floating_point T>
std::string text_form(T value) {
    return fmt::format("{}", value);
}

template <typename T>
std::string text_form(const std::optional<T>& value) {
    return value ? text_form(*value) : "None";
}

// A command's words as they appear in log lines: ['adb', '-s', 'X'].
inline std::string text_form(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += '\'';
        out += words[i];
        out += '\'';
    }
    out += ']';
    return out;
}

}  // namespace telvane::util
