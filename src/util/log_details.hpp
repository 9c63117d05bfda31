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

#include "util/constants.hpp"

namespace telvane::util {

// "<type>: <what()>" for the exception, or a fixed text for a non-standard one.
std::string describe_exception(const std::exception_ptr& error);

void log_with_details(spdlog::logger& logger, std::string_view message, const std::exception_ptr& error);

// Logs the exception currently being handled; call only inside a catch block.
void log_with_details(spdlog::logger& logger, std::string_view message);

// Appends `text` with its control characters written as escapes: CR as \r, LF as \n, every other
// C0 character and DEL as \xNN (NUL as \x00, ESC as \x1b), the C1 characters (U+0080 to U+009F)
// and the line and paragraph separators (U+2028, U+2029) as \uNNNN (\u0085, \u2028). TAB stays
// as it is: it cannot end a line, and tool output (adb's device list) uses it. Messages carry text
// from outside (serials from request paths, remote commands, device and adb output), and a raw
// line break in one, or a character that viewers take for one, would start a line that reads like
// a record of its own. Only well-formed UTF-8 sequences of those characters are escaped; a byte
// that is no part of one (invalid UTF-8) is written as it is.
void append_escaped(std::string_view text, spdlog::memory_buf_t& out);
std::string escape_control_characters(std::string_view text);

// The length of `text` cut to at most `limit` bytes, never inside a UTF-8 sequence (a run of
// bytes that is no well-formed sequence is cut at the limit itself).
std::size_t cut_length(std::string_view text, std::size_t limit);

// `text` when it has at most `limit` bytes; else its first cut_length bytes followed by
// CUT_TEXT_MARK with the number of bytes left off: "abc…(1234 more bytes)".
std::string cut_text(std::string_view text, std::size_t limit = MAX_LOGGED_TEXT_BYTES);
// Appends `text` as cut_text does, with the kept part escaped (append_escaped).
void append_cut_escaped(std::string_view text, std::size_t limit, spdlog::memory_buf_t& out);

// The record formatter (make_log_formatter) escapes the whole message, and cuts it (each of its
// lines, for a declared line end) to MAX_LOGGED_TEXT_BYTES, except for a line end that
// the code writing the record declares as part of the record's layout: the source location of
// such a record has this text (compared by address) as its file name and the line end's offset
// plus one as its line.
inline constexpr char LINE_END_MARK[] = "telvane: record line end";

// Logs `text` as one record in which the line end (LF, or CR LF) at byte `at` is written as it is;
// every other control character is escaped by the formatter. The sinks see `text` unchanged.
void log_with_line_end(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text,
                       std::size_t at);

}  // namespace telvane::util
