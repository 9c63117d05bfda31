// Logging "with details": an ERROR record whose message is followed on the next line by the
// description of the failure that was caught. Also how a record's message is made safe for the
// log files and standard error.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace telvane::util {

// "<type>: <what()>" for the exception, or a fixed text for a non-standard one.
std::string describe_exception(const std::exception_ptr& error);

void log_with_details(spdlog::logger& logger, std::string_view message, const std::exception_ptr& error);

// Logs the exception currently being handled; call only inside a catch block.
void log_with_details(spdlog::logger& logger, std::string_view message);

// Appends `text` with its control characters written as escapes: CR as \r, LF as \n, every other
// C0 character and DEL as \xNN (NUL as \x00, ESC as \x1b). TAB stays as it is: it cannot end a
// line, and tool output (adb's device list) uses it. Messages carry text from outside (serials
// from request paths, remote commands, device and adb output), and a raw line break in one would
// start a line that reads like a record of its own.
void append_escaped(std::string_view text, spdlog::memory_buf_t& out);
std::string escape_control_characters(std::string_view text);

// The record formatter (make_log_formatter) escapes the whole message, except for a line end that
// the code writing the record declares as part of the record's layout: the source location of
// such a record has this text (compared by address) as its file name and the line end's offset
// plus one as its line.
inline constexpr char LINE_END_MARK[] = "telvane: record line end";

// Logs `text` as one record in which the line end (LF, or CR LF) at byte `at` is written as it is;
// every other control character is escaped by the formatter. The sinks see `text` unchanged.
void log_with_line_end(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text,
                       std::size_t at);

}  // namespace telvane::util
