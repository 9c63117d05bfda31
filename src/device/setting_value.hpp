// How the device settings read the JSON values they are given (from REST updates, from the
// settings file as text, from automation) and how such a value reads in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace telvane::device {

// A setting's value as it arrives or is stored: any JSON value, key order kept in objects.
using SettingValue = nlohmann::ordered_json;

// The text form of a value in messages and in the settings file: a text as itself, an integer in
// decimal, a boolean as True/False, null as None, a number with a fraction in its shortest
// decimal form that always shows it is one (1.0, 80.5, 1e+16), a list as [a, b] and a map as
// {'k': v}, with texts inside them in single quotes.
std::string json_text_form(const SettingValue& value);

// The reading of a value as a whole number: a JSON integer as it is, a number with a fraction cut
// toward zero, a boolean as 1 or 0, a text as an optional sign and decimal digits with white
// space around them. Anything else is not a whole number.
struct WholeNumberReading {
    std::optional<std::int64_t> value;  // the number, when it is one within the 64-bit range
    bool beyond_range = false;          // a whole number too large in size for 64 bits
};
WholeNumberReading read_whole_number(const SettingValue& value);

// The reading of a value as a boolean: the text form in lower case must be one of y, yes, t,
// true, on, 1 or n, no, f, false, off, 0. White space is not removed, so " true" is no boolean.
std::optional<bool> read_boolean(const SettingValue& value);

// Lower-cases ASCII letters only. The settings compare and accept only ASCII words, so this
// agrees with a full Unicode lower-casing for every comparison they make.
std::string ascii_lower(std::string text);

}  // namespace telvane::device
