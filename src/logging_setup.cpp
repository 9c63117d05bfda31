// The process log: a console sink on standard error and the rotating file Telvane.log.
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/rotating_file_sink.hpp"
#include "settings.hpp"

namespace telvane {

namespace {

// The level names the log files have always used: DEBUG, INFO, WARNING, ERROR.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }

  private:
    static std::string_view level_name(spdlog::level::level_enum level) {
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

std::shared_ptr<RotatingFileSink>& process_file_sink() {
    static std::shared_ptr<RotatingFileSink> sink;
    return sink;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e(%*) - %v");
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
