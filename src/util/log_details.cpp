#include "util/log_details.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <typeinfo>

namespace telvane::util {

namespace {

std::string demangle(const char* name) {
    int status = 0;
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
        if (const auto at = what.find(" [asio."); at != std::string::npos && what.back() == ']')
            what.resize(at);
        return demangle(typeid(e).name()) + ": " + what;
    } catch (...) {
        return "unknown exception";
    }
}

void append_escaped(std::string_view text, spdlog::memory_buf_t& out) {
    static constexpr char HEX[] = "0123456789abcdef";
    static constexpr char ESCAPED_CR[] = "\\r";
    static constexpr char ESCAPED_LF[] = "\\n";
    std::size_t plain = 0;  // start of the run of bytes not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte >= 0x20 && byte != 0x7f) || byte == '\t') continue;
        out.append(text.data() + plain, text.data() + i);
        plain = i + 1;
        if (byte == '\r') {
            out.append(ESCAPED_CR, ESCAPED_CR + 2);
        } else if (byte == '\n') {
            out.append(ESCAPED_LF, ESCAPED_LF + 2);
        } else {
            const char escape[] = {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xf]};
            out.append(escape, escape + sizeof escape);
        }
    }
    out.append(text.data() + plain, text.data() + text.size());
}

std::string escape_control_characters(std::string_view text) {
    spdlog::memory_buf_t out;
    append_escaped(text, out);
    return std::string(out.data(), out.size());
}

void log_with_line_end(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text,
                       std::size_t at) {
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

void log_with_details(spdlog::logger& logger, std::string_view message) {
    log_with_details(logger, message, std::current_exception());
}

}  // namespace telvane::util
