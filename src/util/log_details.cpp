/*
 * Prepares text for the log: it describes exceptions, escapes control characters and cuts long
 * text. A record with details travels as one string of message, newline and description, and the
 * position of that newline goes along in the source location, so it can be told from newlines
 * inside the message. Where cutting and escaping combine, the cut comes first, so the limit counts
 * raw bytes, not escaped ones.
 */
#include "util/log_details.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <typeinfo>

#include "util/strings.hpp"

namespace telvane::util {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // The demangled name is allocated with malloc, hence free as the deleter. On failure the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string describe_exception(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string what = e.what();
        // Boost's system errors append their source location; it tells a reader nothing.
        if (const auto at = what.find(" [system:"); at != std::string::npos && what.back() == ']')
            what.resize(at);
        // back() is reached only after a match, so the text is not empty there.
        if (const auto at = what.find(" [asio."); at != std::string::npos && what.back() == ']')
            what.resize(at);
        // typeid on the reference gives the class actually thrown: "std::runtime_error: disk
        // full".
        return demangle(typeid(e).name()) + ": " + what;
    } catch (...) {
        return "unknown exception";
    }
}

void append_escaped(std::string_view text, spdlog::memory_buf_t& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    static constexpr char ESCAPED_CR[] = "\\r";
    static constexpr char ESCAPED_LF[] = "\\n";
    const auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t plain = 0;  // start of the run of bytes not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = at(i);
        // The code point of a C1 character (C2 80 to C2 9F) or of U+2028/U+2029 (E2 80 A8/A9),
        // and the length of its sequence. C2 and E2 only ever lead a sequence, so a match is one
        // whatever came before it.
        unsigned code_point = 0;
        std::size_t length = 1;
        if (byte == 0xc2 && i + 1 < text.size() && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) {
            code_point = at(i + 1);
            length = 2;
        } else if (byte == 0xe2 && i + 2 < text.size() && at(i + 1) == 0x80 &&
                   (at(i + 2) == 0xa8 || at(i + 2) == 0xa9)) {
            // For A9 the sum is 0x2000 + 0x29 = 0x2029.
            code_point = 0x2000u + (at(i + 2) - 0x80u);  // E2 80 A8 is U+2028
            length = 3;
        } else if ((byte >= 0x20 && byte != 0x7f) || byte == '\t') {
            continue;
        }
        // Writes the plain run before the escape, which keeps the bytes in order.
        out.append(text.data() + plain, text.data() + i);
        if (length > 1) {
            const char escape[] = {'\\',
                                   'u',
                                   HEX[code_point >> 12],
                                   HEX[(code_point >> 8) & 0xf],
                                   HEX[(code_point >> 4) & 0xf],
                                   HEX[code_point & 0xf]};
            out.append(escape, escape + sizeof escape);
        } else if (byte == '\r') {
            out.append(ESCAPED_CR, ESCAPED_CR + 2);
        } else if (byte == '\n') {
            out.append(ESCAPED_LF, ESCAPED_LF + 2);
        } else {
            const char escape[] = {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xf]};
            out.append(escape, escape + sizeof escape);
        }
        // The loop adds the last step itself: a sequence of three at 5 sets i to 7 and plain to 8,
        // and the loop goes on at 8.
        i += length - 1;
        plain = i + 1;
    }
    out.append(text.data() + plain, text.data() + text.size());
}

std::string escape_control_characters(std::string_view text) {
    spdlog::memory_buf_t out;
    append_escaped(text, out);
    return std::string(out.data(), out.size());
}

std::size_t cut_length(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    const auto continuation = [&text](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80;
    };
    // When the first byte left off continues a sequence, the cut goes before that sequence's lead
    // byte (at most three bytes back), so that no character is split.
    for (std::size_t at = limit, back = 0; back < 4 && at > 0 && continuation(at); ++back) {
        --at;
        // In the bytes 61 C3 A9 with limit 2, A9 continues a sequence; one step back finds the
        // lead C3 and returns 1.
        if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0xc0) return at;
    }
    // Reached when the cut already falls between characters, or when no lead byte is found nearby,
    // as in text that is not UTF-8.
    return limit;
}

std::string cut_text(std::string_view text, std::size_t limit) {
    const std::size_t kept = cut_length(text, limit);
    if (kept == text.size()) return std::string(text);
    // The mark comes on top of the limit, so the result can be longer than it.
    return std::string(text.substr(0, kept)) + fmt::format(CUT_TEXT_MARK, text.size() - kept);
}

void append_cut_escaped(std::string_view text, std::size_t limit, spdlog::memory_buf_t& out) {
    const std::size_t kept = cut_length(text, limit);
    append_escaped(text.substr(0, kept), out);
    if (kept < text.size()) fmt::format_to(std::back_inserter(out), CUT_TEXT_MARK, text.size() - kept);
}

void log_with_line_end(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text,
                       std::size_t at) {
    // The position has to fit an int with 1 added; otherwise the record goes out without it.
    if (at >= text.size() || at >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        logger.log(level, text);
        return;
    }
    logger.log(spdlog::source_loc{LINE_END_MARK, static_cast<int>(at) + 1, nullptr}, level, text);
}

void log_with_details(spdlog::logger& logger, std::string_view message, const std::exception_ptr& error) {
    std::string text(message);
    text += '\n';
    text += describe_exception(error);
    log_with_line_end(logger, spdlog::level::err, text, message.size());
}

// Meant for use inside a catch block: elsewhere there is no current exception and the details read
// "no error".
void log_with_details(spdlog::logger& logger, std::string_view message) {
    log_with_details(logger, message, std::current_exception());
}

}  // namespace telvane::util
