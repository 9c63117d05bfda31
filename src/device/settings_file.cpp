#include "device/settings_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace telvane::device {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\f\v";

std::string_view strip(std::string_view text) {
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(WHITE_SPACE);
    return text.substr(first, last - first + 1);
}

// The header of a section line: the text between its leading '[' and its last ']'.
std::optional<std::string> section_header(std::string_view line) {
    if (line.size() < 3 || line.front() != '[') return std::nullopt;
    const auto close = line.rfind(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    return std::string(line.substr(1, close - 1));
}

// Walks the lines and collects the sections. A value is kept as its lines until the end, when
// they are joined.
class Reader {
  public:
    void line(std::size_t number, std::string_view raw);
    bool stopped() const { return _stop_fault.has_value(); }
    void finish(std::vector<SettingsFile::Section>& sections, std::optional<std::string>& error);

  private:
    static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

    void _key_line(std::size_t number, std::string_view line);
    std::size_t _find(std::string_view name) const;

    std::vector<SettingsFile::Section> _sections;
    std::vector<std::vector<std::vector<std::string>>> _values;  // per section, per key: its lines
    std::size_t _section = NONE;
    std::size_t _key = NONE;     // in the current section; NONE before its first key line
    std::size_t _indent = NONE;  // of the last line that was not a continuation
    std::vector<std::string> _faults;
    std::optional<std::string> _stop_fault;
};

std::size_t Reader::_find(std::string_view name) const {
    for (std::size_t i = 0; i < _sections.size(); ++i)
        if (_sections[i].name == name) return i;
    return NONE;
}

void Reader::line(std::size_t number, std::string_view raw) {
    const std::string_view stripped = strip(raw);
    if (stripped.starts_with('#') || stripped.starts_with(';')) return;
    const bool in_value = _section != NONE && _key != NONE;
    if (stripped.empty()) {
        // A blank line may sit between continuation lines; trailing ones are dropped at the end.
        if (in_value) _values[_section][_key].emplace_back();
        return;
    }
    const std::size_t indent = raw.find_first_not_of(WHITE_SPACE);
    if (in_value && indent > _indent) {
        _values[_section][_key].emplace_back(stripped);
        return;
    }
    _indent = indent;
    if (auto header = section_header(stripped)) {
        _key = NONE;
        _section = _find(*header);
        if (_section != NONE) {
            _faults.push_back(fmt::format("[line {}]: repeated section '{}'", number, *header));
            return;
        }
        _sections.push_back({std::move(*header), {}});
        _values.emplace_back();
        _section = _sections.size() - 1;
        return;
    }
    if (_section == NONE) {
        _stop_fault = fmt::format("File contains no section headers: [line {}]", number);
        return;
    }
    _key_line(number, stripped);
}

void Reader::_key_line(std::size_t number, std::string_view line) {
    const auto separator = line.find_first_of("=:");
    const std::string_view key = separator == std::string_view::npos ? "" : strip(line.substr(0, separator));
    if (key.empty()) {
        _faults.push_back(fmt::format("[line {}]: not a section header, key line or comment", number));
        return;
    }
    std::string name = ascii_lower(std::string(key));
    auto& section = _sections[_section];
    auto& values = _values[_section];
    const auto earlier = std::find_if(section.entries.begin(), section.entries.end(),
                                      [&](const auto& entry) { return entry.first == name; });
    if (earlier != section.entries.end()) {
        _faults.push_back(
            fmt::format("[line {}]: repeated key '{}' in section '{}'", number, name, section.name));
        values.erase(values.begin() + (earlier - section.entries.begin()));
        section.entries.erase(earlier);
    }
    section.entries.emplace_back(std::move(name), std::string());
    values.push_back({std::string(strip(line.substr(separator + 1)))});
    _key = section.entries.size() - 1;
}

void Reader::finish(std::vector<SettingsFile::Section>& sections, std::optional<std::string>& error) {
    if (_stop_fault) {
        error = _stop_fault;
        return;
    }
    for (std::size_t s = 0; s < _sections.size(); ++s) {
        auto& entries = _sections[s].entries;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            std::string joined;
            for (const auto& line : _values[s][k]) {
                if (&line != &_values[s][k].front()) joined += '\n';
                joined += line;
            }
            joined.erase(joined.find_last_not_of(WHITE_SPACE) + 1);
            entries[k].second = std::move(joined);
        }
    }
    sections = std::move(_sections);
    if (_faults.empty()) return;
    std::string description = "Source contains parsing errors: ";
    for (std::size_t i = 0; i < _faults.size(); ++i) {
        if (i) description += "; ";
        description += _faults[i];
    }
    error = std::move(description);
}

}  // namespace

SettingsFile SettingsFile::read(std::string_view text) {
    Reader reader;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text.size() && !reader.stopped()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        reader.line(++number, text.substr(start, end - start));
        start = end + 1;
    }
    SettingsFile file;
    reader.finish(file._sections, file._error);
    return file;
}

std::string SettingsFile::write(const SettingValue& sections, std::string_view line_end) {
    std::string continuation(line_end);
    continuation += '\t';
    std::string text;
    for (const auto& [name, values] : sections.items()) {
        text += '[';
        text += name;
        text += ']';
        text += line_end;
        for (const auto& [key, value] : values.items()) {
            text += key;
            text += " = ";
            const std::string form = json_text_form(value);
            for (const char c : form) {
                if (c == '\n')
                    text += continuation;
                else
                    text += c;
            }
            text += line_end;
        }
        text += line_end;
    }
    return text;
}

const SettingsFile::Section* SettingsFile::find_section(std::string_view name) const {
    for (const auto& section : _sections)
        if (section.name == name) return &section;
    return nullptr;
}

}  // namespace telvane::device
