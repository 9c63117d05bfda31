// Reading adb's output, and writing device-side command words, as pure functions on text. Kept
// apart from running adb so that they can be checked on captured output.
//
// "Output" is the text a run answered: adb's standard output and standard error together, an
// empty text after a run that passed its time limit. Text tests are case-sensitive unless a
// function says it lower-cases.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvane::adb::parsers {

// The serials of `adb devices` in state `device`, in adb's order. The first line is dropped
// whatever it holds (the header); every other line counts only when it splits at white space into
// exactly two words, the second being `device`. So devices in other states, adb's notices about
// starting its server and long-format lines are left out.
std::vector<std::string> parse_devices(std::string_view output);

// The output with every carriage return and line feed removed.
std::string without_line_breaks(std::string_view output);

// The output with every blank, carriage return and line feed removed.
std::string without_blanks(std::string_view output);

// ASCII lower case; other bytes unchanged.
std::string lower(std::string_view text);

bool contains(std::string_view text, std::string_view part);

// True when one line of `pm list packages` is exactly `package:<package>` (carriage returns count
// as line ends), so a package that is a prefix of an installed one is not found.
bool package_listed(std::string_view output, std::string_view package);

// The lines of `pm list packages -f` with every blank removed and empty lines dropped, each of the
// form `package:<apk path>=<package>`.
std::vector<std::string> parse_package_list(std::string_view output);

// The component that `cmd package resolve-activity --brief` printed last, with line breaks and
// blanks removed (possibly empty); nothing when the output says no activity was found.
std::optional<std::string> parse_resolved_activity(std::string_view output);

bool boot_animation_stopped(std::string_view output);  // lower-cased output contains `stopped`
bool boot_completed(std::string_view output);          // output is `1`, blanks aside
bool install_succeeded(std::string_view output);       // streamed install reported and success
bool reports_success(std::string_view output);         // lower-cased output contains `success`
bool ime_enabled(std::string_view output, std::string_view service);
bool ime_selected(std::string_view output, std::string_view service);
bool file_listed(std::string_view output);  // anything but `No such file or directory`
bool push_succeeded(std::string_view output);
// True when the output without blanks is exactly the port in decimal (what adb echoes after a
// forward or reverse it has set up).
bool port_echoed(std::string_view output, int port);

// What adb or the device said of a failed operation, for a person to read: the output's lines
// without adb's progress notices (the install, server-start and push-count lines), each without adb's
// "adb: error: " or "error: " prefix, a package manager's "Failure [<code>: <why>]" as
// "<code>: <why>"; the lines joined by "; ", control characters as blanks, and cut (at a
// character's start) to at most FAILURE_CAUSE_LIMIT bytes. Empty when the output says nothing.
std::string failure_cause(std::string_view output);
// The same for the lines in which adb reported an error ("adb: ..." or "error: ..."); the other
// lines (what a check found on the device) are left out.
std::string error_cause(std::string_view output);
// The cause of a run that passed its time limit: "timed out after <seconds> s".
std::string timed_out_cause(double seconds);

// The words of a free command line: split at runs of white space, with no empty words.
std::vector<std::string> split_words(std::string_view text);

// One word that the device's shell reads back as `word` unchanged. Words made only of characters
// that no shell treats specially are returned as they are; any other word is wrapped in single
// quotes, a single quote inside it written as '"'"'. The empty word becomes ''.
std::string device_shell_quote(std::string_view word);

// A device path: the folder joined with the name by a forward slash, whatever the host system.
std::string join_device_path(std::string_view folder, std::string_view name);

}  // namespace telvane::adb::parsers
