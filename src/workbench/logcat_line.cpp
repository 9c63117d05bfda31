#include "workbench/logcat_line.hpp"

#include <boost/url/parse.hpp>

#include <cctype>
#include <charconv>
#include <set>

#include "workbench/constants.hpp"

namespace telvane::workbench {

namespace {

constexpr std::string_view LEVELS = "VDIWEF";

bool digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "MM-DD HH:MM:SS.mmm"
bool is_stamp(std::string_view text) {
    if (text.size() != 18) return false;
    constexpr std::string_view SHAPE = "00-00 00:00:00.000";
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (SHAPE[i] == '0' ? !digit : text[i] != SHAPE[i]) return false;
    }
    return true;
}

std::string_view skip_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

// A number of up to 10 digits, then the spaces after it.
std::optional<std::int64_t> take_number(std::string_view& text) {
    text = skip_spaces(text);
    std::size_t end = 0;
    while (end < text.size() && end <= 10 && std::isdigit(static_cast<unsigned char>(text[end])))
        ++end;
    if (end == 0 || end > 10 || end == text.size() || text[end] != ' ') return std::nullopt;
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + end, value);
    text.remove_prefix(end);
    return value;
}

}  // namespace

std::optional<int> level_rank(char level) {
    const auto at = LEVELS.find(level);
    if (at == std::string_view::npos) return std::nullopt;
    return static_cast<int>(at);
}

LogcatLine parse_threadtime(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LogcatLine out;
    out.message = std::string(line);
    if (line.size() < 18 || !is_stamp(line.substr(0, 18))) return out;
    std::string_view rest = line.substr(18);
    if (rest.empty() || rest.front() != ' ') return out;
    const auto pid = take_number(rest);
    if (!pid) return out;
    const auto tid = take_number(rest);
    if (!tid) return out;
    rest = skip_spaces(rest);
    if (rest.size() < 2 || !level_rank(rest[0]) || rest[1] != ' ') return out;
    const char level = rest[0];
    rest.remove_prefix(2);
    // The tag runs to the first ": " (it is padded with spaces to eight characters); a tag may
    // hold spaces and colons of its own, not ": ". A line ending in ":" has an empty message.
    std::string_view tag;
    std::string_view message;
    if (const auto colon = rest.find(": "); colon != std::string_view::npos) {
        tag = rest.substr(0, colon);
        message = rest.substr(colon + 2);
    } else if (!rest.empty() && rest.back() == ':') {
        tag = rest.substr(0, rest.size() - 1);
    } else {
        return out;
    }
    while (!tag.empty() && tag.back() == ' ')
        tag.remove_suffix(1);
    out.time = std::string(line.substr(0, 18));
    out.pid = pid;
    out.tid = tid;
    out.level = level;
    out.tag = std::string(tag);
    out.message = std::string(message);
    return out;
}

nlohmann::ordered_json to_json(const LogcatLine& line) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const auto text = [](const std::optional<std::string>& value) -> nlohmann::ordered_json {
        if (!value) return nullptr;
        return *value;
    };
    out["time"] = text(line.time);
    out["pid"] = line.pid ? nlohmann::ordered_json(*line.pid) : nlohmann::ordered_json(nullptr);
    out["tid"] = line.tid ? nlohmann::ordered_json(*line.tid) : nlohmann::ordered_json(nullptr);
    out["level"] =
        line.level ? nlohmann::ordered_json(std::string(1, *line.level)) : nlohmann::ordered_json(nullptr);
    out["tag"] = text(line.tag);
    out["message"] = line.message;
    return out;
}

bool LogcatFilter::accepts(const LogcatLine& line) const {
    if (line.level && *level_rank(*line.level) < lowest) return false;
    if (tag && (!line.tag || *line.tag != *tag)) return false;
    if (grep) {
        const bool in_tag = line.tag && line.tag->find(*grep) != std::string::npos;
        if (!in_tag && line.message.find(*grep) == std::string::npos) return false;
    }
    return true;
}

LogcatQueryResult parse_logcat_query(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return {std::nullopt, "the target is not a path and a query"};
    LogcatQuery query;
    std::set<std::string> seen;
    for (const auto& param : parsed->params()) {
        const std::string key = param.key;
        const std::string value = param.value;
        if (!seen.insert(key).second) return {std::nullopt, "'" + key + "' is given twice"};
        if (key == "level") {
            const auto rank =
                value.size() == 1
                    ? level_rank(static_cast<char>(std::toupper(static_cast<unsigned char>(value[0]))))
                    : std::nullopt;
            if (!rank) return {std::nullopt, "level is one of V D I W E F"};
            query.filter.lowest = *rank;
        } else if (key == "tag") {
            if (value.empty() || value.size() > LOGCAT_MAX_TAG)
                return {std::nullopt, "tag is 1 to " + std::to_string(LOGCAT_MAX_TAG) + " bytes"};
            query.filter.tag = value;
        } else if (key == "grep") {
            if (value.empty() || value.size() > LOGCAT_MAX_GREP)
                return {std::nullopt, "grep is 1 to " + std::to_string(LOGCAT_MAX_GREP) + " bytes"};
            query.filter.grep = value;
        } else if (key == "backlog") {
            std::size_t count = 0;
            if (!digits(value) || value.size() > 5 ||
                (std::from_chars(value.data(), value.data() + value.size(), count),
                 count > LOGCAT_MAX_BACKLOG))
                return {std::nullopt, "backlog is 0 to " + std::to_string(LOGCAT_MAX_BACKLOG)};
            query.backlog = count;
        } else {
            return {std::nullopt, "unknown parameter '" + key.substr(0, 64) + "'"};
        }
    }
    return {query, {}};
}

}  // namespace telvane::workbench
