// The text of a device's settings file: an INI-style reader with the rules the file has always
// been read with, and the writer of its two sections. Pure text in, text out: no files, no locks.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/setting_value.hpp"

namespace telvane::device {

// The host's own line end, which the writer uses; the reader accepts LF and CR LF alike.
#ifdef _WIN32
inline constexpr std::string_view NATIVE_LINE_END = "\r\n";
#else
inline constexpr std::string_view NATIVE_LINE_END = "\n";
#endif

// A settings file that could not be read whole; what() describes the faults.
class SettingsFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the reader made of a settings file.
//
// Reader rules: `[name]` starts a section; `key = value` or `key: value` (the first '=' or ':'
// separates) adds a key to the current section; white space around keys and values is dropped and
// keys are lower-cased (ASCII); blank lines are skipped; a line whose first non-blank character is
// '#' or ';' is a comment (inside a value these characters are ordinary, and so is '%'); a line
// indented deeper than the key line before it continues that key's value, joined with "\n" (blank
// lines between continuation lines are kept, trailing ones dropped).
//
// Faults do not stop the reading, except one: a key line before the first section header, after
// which nothing of the text is used. Lines that are nothing of the above are skipped; a repeated
// section adds to the first one; a repeated key replaces the earlier one, and the key moves to the
// place of its last occurrence. Each fault is described in error(), by line number and names only:
// the description never holds a value, since values may be secrets.
class SettingsFile {
  public:
    using Entries = std::vector<std::pair<std::string, std::string>>;
    struct Section {
        std::string name;
        Entries entries;  // in file order
    };

    static SettingsFile read(std::string_view text);

    // The document for `sections`, an object of section objects ({"DeviceSettings": {...},
    // "Metadata": {...}}), in their orders: "[name]", then "key = value" per key with the value's
    // text form ("key = " when it is empty), then one empty line after each section. Every line
    // break inside a value starts a continuation line with one tab.
    static std::string write(const SettingValue& sections, std::string_view line_end = NATIVE_LINE_END);

    const std::vector<Section>& sections() const { return _sections; }
    // nullptr when the text has no section of that name (exact, case-sensitive).
    const Section* find_section(std::string_view name) const;
    // What could not be read; nothing when the whole text was read.
    const std::optional<std::string>& error() const { return _error; }

  private:
    std::vector<Section> _sections;
    std::optional<std::string> _error;
};

}  // namespace telvane::device
