// The process log: a console sink on standard error and the rotating file Telvane.log.
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "gateway/command_line.hpp"
#include "gateway/logging_setup.hpp"
#include "util/log_format.hpp"
#include "util/rotating_file_sink.hpp"

namespace telvane::gateway {

namespace {

std::shared_ptr<util::RotatingFileSink>& process_file_sink() {
    static std::shared_ptr<util::RotatingFileSink> sink;
    return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> process_log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto created = std::make_shared<spdlog::logger>("Telvane");
        created->set_level(spdlog::level::info);
        created->flush_on(spdlog::level::trace);
        return created;
    }();
    return logger;
}

void setup_logging(const Options& options) {
    std::filesystem::create_directories(options.logdirectory);
    auto file_sink = std::static_pointer_cast<util::RotatingFileSink>(
        util::create_rotating_file_handler(options.logdirectory / "Telvane.log"));
    file_sink->set_log_name("gateway");
    auto console_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    const auto level = options.debug ? spdlog::level::debug : spdlog::level::info;
    for (const spdlog::sink_ptr& sink : std::initializer_list<spdlog::sink_ptr>{console_sink, file_sink}) {
        sink->set_formatter(util::make_log_formatter());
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

}  // namespace telvane::gateway
