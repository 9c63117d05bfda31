// The record format of every log file and of standard error, and the log files' roll-over.
#pragma once

#include <spdlog/common.h>
#include <spdlog/formatter.h>

#include <filesystem>
#include <memory>

namespace telvane::util {

// "2024-01-02 03:04:05,678(INFO) - message", with upper-case level names; the message's control
// characters are escaped, except a line end its writer declared (log_with_line_end), and it is cut
// to MAX_LOGGED_TEXT_BYTES (cut_text).
std::unique_ptr<spdlog::formatter> make_log_formatter();

// A rotating file sink for the given file, opened at once in append mode, rolling over at
// MAX_BYTES_LOG with LOG_BACKUP_COUNT backups. The caller sets its format and level.
spdlog::sink_ptr create_rotating_file_handler(const std::filesystem::path& file);

}  // namespace telvane::util
