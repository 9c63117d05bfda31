// adb's output, as any phone or adb version might print it, through every reader of it; and the
// words written for the device's shell. The input is the output text; split at its first NUL
// byte it is also a device folder and a file name.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "adb/adb_parsers.hpp"
#include "automation/constants.hpp"
#include "fuzz_support.hpp"

using namespace telvane;
using namespace telvane::adb::parsers;

namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";
constexpr std::string_view BLANKS = " \r\n";

bool has_any(std::string_view text, std::string_view characters) {
    return text.find_first_of(characters) != std::string_view::npos;
}

std::string without_any(std::string_view text, std::string_view characters) {
    std::string kept;
    for (const char c : text)
        if (characters.find(c) == std::string_view::npos) kept += c;
    return kept;
}

// How a POSIX shell reads `text` as one word, given the only forms device_shell_quote writes:
// plain characters that no shell treats specially, '...' and "..." without $, ` or \ inside.
// Nothing when the text is not one such word.
std::optional<std::string> shell_reading(std::string_view text) {
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\'' || c == '"') {
            const std::size_t close = text.find(c, i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view inside = text.substr(i + 1, close - i - 1);
            if (c == '"' && has_any(inside, "$`\\")) return std::nullopt;
            word += inside;
            i = close + 1;
            continue;
        }
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
        if (!plain) return std::nullopt;
        word += c;
        ++i;
    }
    return word;
}

void check_output_readers(std::string_view output) {
    const std::string no_white_space = without_any(output, WHITE_SPACE);

    for (const std::string& serial : parse_devices(output)) {
        FUZZ_CHECK(!serial.empty() && !has_any(serial, WHITE_SPACE));
        FUZZ_CHECK(output.find(serial) != std::string_view::npos);
    }
    for (const std::string& line : parse_package_list(output))
        FUZZ_CHECK(!line.empty() && !has_any(line, " \r\n"));

    std::string words;
    for (const std::string& word : split_words(output)) {
        FUZZ_CHECK(!word.empty() && !has_any(word, WHITE_SPACE));
        words += word;
    }
    FUZZ_CHECK(words == no_white_space);

    FUZZ_CHECK(without_blanks(output) == without_any(output, BLANKS));
    FUZZ_CHECK(without_line_breaks(output) == without_any(output, "\r\n"));
    const std::string lowered = lower(output);
    FUZZ_CHECK(lowered.size() == output.size() &&
               std::none_of(lowered.begin(), lowered.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));

    if (const auto activity = parse_resolved_activity(output)) FUZZ_CHECK(!has_any(*activity, BLANKS));
    if (package_listed(output, automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME))
        FUZZ_CHECK(output.find(std::string("package:") + automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME) !=
                   std::string_view::npos);
    if (port_echoed(output, 7000)) FUZZ_CHECK(without_blanks(output) == "7000");

    // The readers of yes/no answers only have to stand any text.
    static_cast<void>(boot_animation_stopped(output));
    static_cast<void>(boot_completed(output));
    static_cast<void>(install_succeeded(output));
    static_cast<void>(reports_success(output));
    static_cast<void>(ime_enabled(output, automation::ZENTRIE_VNC_SERVER_KEYBOARD_NAME));
    static_cast<void>(ime_selected(output, automation::ZENTRIE_VNC_SERVER_KEYBOARD_NAME));
    static_cast<void>(file_listed(output));
    static_cast<void>(push_succeeded(output));
}

void check_shell_word(std::string_view word) {
    const std::string quoted = device_shell_quote(word);
    const auto reading = shell_reading(quoted);
    FUZZ_CHECK(reading && *reading == word);
}

void check_device_path(std::string_view folder, std::string_view name) {
    const std::string path = join_device_path(folder, name);
    FUZZ_CHECK(path.ends_with(name));
    if (folder.empty() || name.starts_with('/')) {
        FUZZ_CHECK(path == name);
    } else {
        FUZZ_CHECK(path.starts_with(folder));
        FUZZ_CHECK(path.size() == folder.size() + name.size() + (folder.ends_with('/') ? 0 : 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    check_output_readers(input);
    check_shell_word(input);
    const std::size_t split = std::min(input.find('\0'), input.size());
    check_device_path(input.substr(0, split), input.substr(std::min(split + 1, input.size())));
    return 0;
}
