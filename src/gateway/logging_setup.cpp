// The process log: a console sink on standard error and the rotating file Telvane.log.
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "settings.hpp"
#include "util/log_details.hpp"
#include "util/rotating_file_sink.hpp"

namespace telvane {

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
// can write a line that looks like a record, or a raw NUL or terminal escape. A line end that the
// record's writer declared as part of its layout (log_with_line_end: the line between a message and
// its details, the line end of a line captured from a device's log) is written as it is.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const std::size_t at = _kept_line_end(msg);
        if (at >= payload.size()) {
            append_escaped(payload, dest);
            return;
        }
        const std::size_t length = payload[at] == '\r' ? 2 : 1;
        append_escaped(payload.substr(0, at), dest);
        dest.append(payload.data() + at, payload.data() + at + length);
        append_escaped(payload.substr(at + length), dest);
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

std::shared_ptr<RotatingFileSink>& process_file_sink() {
    static std::shared_ptr<RotatingFileSink> sink;
    return sink;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').add_flag<EscapedMessageFlag>('~').set_pattern(
        "%Y-%m-%d %H:%M:%S,%e(%*) - %~");
    return formatter;
}

std::shared_ptr<spdlog::logger> process_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto created = std::make_shared<spdlog::logger>("Telvane");
        created->set_level(spdlog::level::info);
        created->flush_on(spdlog::level::trace);
        return created;
    }();
    return logger;
}

spdlog::sink_ptr create_rotating_file_handler(const std::filesystem::path& file) {
    return std::make_shared<RotatingFileSink>(file, MAX_BYTES_LOG, LOG_BACKUP_COUNT);
}

void setup_logging(const Options& options) {
    std::filesystem::create_directories(options.logdirectory);
    auto file_sink = std::static_pointer_cast<RotatingFileSink>(
        create_rotating_file_handler(options.logdirectory / "Telvane.log"));
    auto console_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    const auto level = options.debug ? spdlog::level::debug : spdlog::level::info;
    for (const spdlog::sink_ptr& sink : std::initializer_list<spdlog::sink_ptr>{console_sink, file_sink}) {
        sink->set_formatter(make_log_formatter());
        sink->set_level(level);
    }
    auto logger = process_log();
    logger->sinks().clear();
    logger->sinks().push_back(console_sink);
    logger->sinks().push_back(file_sink);
    logger->set_level(level);
    process_file_sink() = file_sink;
    spdlog::set_default_logger(logger);
}

void close_process_log() {
    auto logger = process_log();
    logger->flush();
    logger->set_level(spdlog::level::off);
    if (auto& sink = process_file_sink()) sink->close();
}

}  // namespace telvane
