// One line of the phone's log in the threadtime form ("MM-DD HH:MM:SS.mmm  PID  TID L TAG: text"),
// and what a viewer asks to see of them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvane::workbench {

struct LogcatLine {
    // All set for a threadtime line; none for a line of another form (e.g. "--------- beginning of
    // main"), whose whole text is then the message.
    std::optional<std::string> time;  // "MM-DD HH:MM:SS.mmm" as the phone wrote it
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> tid;
    std::optional<char> level;  // one of V D I W E F
    std::optional<std::string> tag;
    std::string message;
};

// The line without its line end (a trailing "\r" is dropped too). Never throws.
LogcatLine parse_threadtime(std::string_view line);

// {"time","pid","tid","level","tag","message"}; the keys of an unparsed line are null but the
// message. The texts are as read: dump with error_handler_t::replace (a bad byte becomes U+FFFD).
nlohmann::ordered_json to_json(const LogcatLine& line);

// 0 for V up to 5 for F; none for another letter.
std::optional<int> level_rank(char level);

struct LogcatFilter {
    int lowest = 0;                   // the lowest level shown (a level_rank)
    std::optional<std::string> tag;   // exactly this tag
    std::optional<std::string> grep;  // this text somewhere in the tag or the message

    // A line without a level passes the level filter (none asked for it to be hidden) but never
    // a tag filter.
    bool accepts(const LogcatLine& line) const;
};

struct LogcatQuery {
    LogcatFilter filter;
    std::size_t backlog = 0;
};

// The query of a request target ("level=W&tag=X&grep=y&backlog=100", percent-decoded); the
// reason when a parameter is unknown, repeated, empty, too long or out of its range.
struct LogcatQueryResult {
    std::optional<LogcatQuery> query;
    std::string error;
};
LogcatQueryResult parse_logcat_query(std::string_view target);

}  // namespace telvane::workbench
