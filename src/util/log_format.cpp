#include "util/log_format.hpp"

#include <spdlog/pattern_formatter.h>

#include <string_view>

#include "util/constants.hpp"
#include "util/log_details.hpp"
#include "util/rotating_file_sink.hpp"

namespace telvane::util {

namespace {

// The level names the log files have always used: DEBUG, INFO, WARNING, ERROR.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = _level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }

  private:
    static std::string_view _level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return "INFO";
            case spdlog::level::warn:
                return "WARNING";
            case spdlog::level::err:
                return "ERROR";
            case spdlog::level::critical:
                return "CRITICAL";
            default:
                return "NOTSET";
        }
    }
};

// The message, with its control characters escaped (append_escaped), so that no text from outside
// can write a line that looks like a record, or a raw NUL or terminal escape, and cut to
// MAX_LOGGED_TEXT_BYTES with a mark of what was left off, so that no value from outside reaches a
// log whole. A line end that the record's writer declared as part of its layout (log_with_line_end:
// the line between a message and its details, the line end of a line captured from a device's log)
// is written as it is, and the text on each side of it is cut on its own.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const std::size_t at = _kept_line_end(msg);
        if (at >= payload.size()) {
            append_cut_escaped(payload, MAX_LOGGED_TEXT_BYTES, dest);
            return;
        }
        const std::size_t length = payload[at] == '\r' ? 2 : 1;
        append_cut_escaped(payload.substr(0, at), MAX_LOGGED_TEXT_BYTES, dest);
        dest.append(payload.data() + at, payload.data() + at + length);
        append_cut_escaped(payload.substr(at + length), MAX_LOGGED_TEXT_BYTES, dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<EscapedMessageFlag>();
    }

  private:
    // The offset of the declared line end; npos when there is none.
    static std::size_t _kept_line_end(const spdlog::details::log_msg& msg) {
        if (msg.source.filename != LINE_END_MARK || msg.source.line < 1) return std::string_view::npos;
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const auto at = static_cast<std::size_t>(msg.source.line - 1);
        if (at < payload.size() && payload[at] == '\n') return at;
        if (at + 1 < payload.size() && payload[at] == '\r' && payload[at + 1] == '\n') return at;
        return std::string_view::npos;
    }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').add_flag<EscapedMessageFlag>('~').set_pattern(
        "%Y-%m-%d %H:%M:%S,%e(%*) - %~");
    return formatter;
}

spdlog::sink_ptr create_rotating_file_handler(const std::filesystem::path& file) {
    return std::make_shared<RotatingFileSink>(file, MAX_BYTES_LOG, LOG_BACKUP_COUNT);
}

}  // namespace telvane::util
