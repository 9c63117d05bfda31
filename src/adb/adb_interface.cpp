#include "adb/adb_interface.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include "adb/adb_parsers.hpp"
#include "adb/constants.hpp"
#include "adb/strings.hpp"
#include "util/metrics.hpp"
#include "util/text_form.hpp"

namespace telvane::adb {

namespace asio = boost::asio;
using namespace parsers;

namespace {

// Counts one adb operation (its first word: devices, install, push, ...; for shell also the
// command's) with its result and duration. The words come from this file's literals; a word that
// is not a plain lower-case name counts as "other", so the label's values stay few.
void count_adb_operation(const std::vector<std::string>& words, std::chrono::steady_clock::time_point started,
                         bool ok) {
    static util::Counter& operations = util::MetricsRegistry::instance().counter(
        "telvane_adb_operations_total", "adb operations run, by operation and result (ok: adb answered).",
        {"operation", "result"});
    static util::Histogram& durations = util::MetricsRegistry::instance().histogram(
        "telvane_adb_operation_duration_seconds", "Duration of adb operations, by operation.", {"operation"});
    // A shell operation is told by its command: "shell:getprop", "shell:pm", "shell:reboot".
    const auto word = [&](std::size_t at) -> std::string {
        if (at >= words.size()) return "";
        const std::string& text = words[at];
        const bool plain = !text.empty() && text.size() <= 24 &&
                           text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_-") == std::string::npos;
        return plain ? text : "other";
    };
    std::string operation = words.empty() ? "other" : word(0);
    if (operation == "shell" && words.size() > 1) operation += ":" + word(1);
    operations.add({operation, ok ? "ok" : "error"});
    durations.observe({operation},
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

constexpr auto INFO = spdlog::level::info;
constexpr auto DEBUG = spdlog::level::debug;

// Passes every record on to `target`, except that a time-out record of the shell runner loses
// everything after its first line, where the runner writes the output read before the kill.
// read_file runs through it: the settings file it reads holds the VNC password.
class OutputHidingLogger final : public spdlog::logger {
  public:
    explicit OutputHidingLogger(std::shared_ptr<spdlog::logger> target)
        : spdlog::logger(target->name()), _target(std::move(target)) {
        set_level(spdlog::level::trace);  // the target's level decides
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const std::string_view timeout_head =
            std::string_view(LOG_COMMAND_TIMEOUT).substr(0, std::string_view(LOG_COMMAND_TIMEOUT).find("{}"));
        if (!payload.starts_with(timeout_head)) {
            _target->log(msg.time, msg.source, msg.level, payload);
            return;
        }
        std::string hidden(payload.substr(0, payload.find('\n')));
        hidden += '\n';
        hidden += HIDDEN_OUTPUT_TEXT;
        _target->log(msg.time, msg.source, msg.level, hidden);
    }
    void flush_() override { _target->flush(); }

  private:
    std::shared_ptr<spdlog::logger> _target;
};

std::string quote(std::string_view word) {
    return device_shell_quote(word);
}

// Builds a command's words. Call sites use it instead of a braced list: GCC 12 fails on a braced
// list of string literals inside a co_await expression ("array used as initializer").
template <typename... Words>
std::vector<std::string> command_words(Words&&... words) {
    std::vector<std::string> result;
    result.reserve(sizeof...(words));
    (result.emplace_back(std::forward<Words>(words)), ...);
    return result;
}

std::string port_word(int port) {
    return "tcp:" + std::to_string(port);
}

// Printed by the device after a rename that worked. adb prints nothing and exits 0 when the device
// leaves in the middle of a shell command, so silence alone cannot tell a rename that happened.
constexpr const char* MOVED_MARK = "moved";

}  // namespace

AdbInterface::AdbInterface(std::optional<std::string> serial, std::string adb_command,
                           std::shared_ptr<spdlog::logger> logger)
    : _adb_command(std::move(adb_command)),
      _serial(std::move(serial)),
      _logger(std::move(logger)),
      _shell(_logger),
      _quiet_shell(std::make_shared<OutputHidingLogger>(_logger)) {}

void AdbInterface::set_serial(std::optional<std::string> serial) {
    _serial = std::move(serial);
}

std::vector<std::string> AdbInterface::_prefixed(const std::vector<std::string>& words) const {
    std::vector<std::string> command{_adb_command};
    if (_has_non_empty_serial()) {
        command.push_back("-s");
        command.push_back(*_serial);
    }
    command.insert(command.end(), words.begin(), words.end());
    return command;
}

asio::awaitable<std::string> AdbInterface::_run_command(std::vector<std::string> words,
                                                        spdlog::level::level_enum level, double timeout) {
    const auto started = std::chrono::steady_clock::now();
    std::string output;
    try {
        output = co_await _shell.async_run_command(_prefixed(words), timeout);
    } catch (...) {
        count_adb_operation(words, started, false);
        throw;
    }
    count_adb_operation(words, started, true);
    _logger->log(level, LOG_ADB_COMMAND_RESULT, _serial.value_or(""), util::text_form(words), output);
    co_return output;
}

// Device state and input

asio::awaitable<std::vector<std::string>> AdbInterface::get_devices() {
    const std::string output = co_await _run_command(command_words("devices"), DEBUG, SHELL_TIMEOUT);
    co_return parse_devices(output);
}

asio::awaitable<std::string> AdbInterface::get_prop(std::string prop, double timeout) {
    if (!_has_serial()) co_return std::string();
    const std::string output =
        co_await _run_command(command_words("shell", "getprop", quote(prop)), INFO, timeout);
    co_return without_line_breaks(output);
}

asio::awaitable<bool> AdbInterface::check_device_booted(double timeout) {
    if (!_has_serial()) co_return false;
    const std::string animation =
        co_await _run_command(command_words("shell", "getprop", "init.svc.bootanim"), INFO, timeout);
    if (boot_animation_stopped(animation)) co_return true;
    const std::string completed =
        co_await _run_command(command_words("shell", "getprop", "sys.boot_completed"), INFO, timeout);
    co_return boot_completed(completed);
}

asio::awaitable<bool> AdbInterface::check_for_wifi(double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("shell", "dumpsys", "netstats", "|", "grep", "wlan"), INFO, timeout);
    co_return contains(output, "networkId");
}

asio::awaitable<bool> AdbInterface::check_screen_on(double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("shell", "dumpsys", "deviceidle", "|", "grep", "-i", "mScreenOn"), INFO, timeout);
    co_return contains(without_blanks(output), "mScreenOn=true");
}

asio::awaitable<bool> AdbInterface::check_screen_unlocked(double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("shell", "dumpsys", "window", "|", "grep", "-i", "mDreamingLockscreen"), INFO, timeout);
    co_return contains(without_blanks(output), "mDreamingLockscreen=false");
}

asio::awaitable<bool> AdbInterface::check_for_window(std::string keyword, double timeout) {
    if (!_has_serial()) co_return false;
    // Not `mInputMethodTarget`: that line is there whenever an app window has the focus, and its
    // own name holds "InputMethod", the keyword that asks whether the keyboard window shows.
    const std::string output =
        co_await _run_command(command_words("shell", "dumpsys", "window", "windows", "|", "grep", "-E",
                                            "'mCurrentFocus|mFocusedApp|mSurface'"),
                              INFO, timeout);
    co_return contains(output, keyword);
}

asio::awaitable<bool> AdbInterface::send_key_event(std::string key_event, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_command(command_words("shell", "input", "keyevent", quote(key_event)), INFO, timeout);
    co_return without_blanks(output).empty();
}

asio::awaitable<bool> AdbInterface::reboot_device() {
    if (!_has_serial()) co_return false;
    co_await _run_command(command_words("shell", "reboot"), INFO, SHELL_TIMEOUT);
    co_return true;
}

asio::awaitable<bool> AdbInterface::shutdown_device() {
    if (!_has_serial()) co_return false;
    co_await _run_command(command_words("shell", "reboot", "-p"), INFO, SHELL_TIMEOUT);
    co_return true;
}

// Packages and apps

asio::awaitable<bool> AdbInterface::package_exists(std::string package, double timeout) {
    if (!_has_non_empty_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("shell", "pm", "list", "packages", quote(package)), INFO, timeout);
    co_return package_listed(output, package);
}

asio::awaitable<std::optional<std::vector<std::string>>> AdbInterface::list_packages(double timeout) {
    if (!_has_non_empty_serial()) co_return std::nullopt;
    const std::string output =
        co_await _run_command(command_words("shell", "pm", "list", "packages", "-f"), DEBUG, timeout);
    co_return parse_package_list(output);
}

asio::awaitable<bool> AdbInterface::install(std::string dir_path, std::string package, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string host_path = (std::filesystem::path(dir_path) / package).string();
    const std::string output =
        co_await _run_command(command_words("install", "-r", host_path), INFO, timeout);
    co_return install_succeeded(output);
}

asio::awaitable<bool> AdbInterface::install_on_device(std::string path, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_command(command_words("shell", "pm", "install", "-r", quote(path)), INFO, timeout);
    co_return reports_success(output);
}

asio::awaitable<bool> AdbInterface::uninstall(std::string package, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("shell", "pm", "uninstall", "--user", "0", quote(package)), INFO, timeout);
    co_return reports_success(output);
}

asio::awaitable<bool> AdbInterface::grant_props(std::string package, std::string prop, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("shell", "pm", "grant", quote(package), quote(prop)), INFO, timeout);
    co_return output.empty();
}

asio::awaitable<bool> AdbInterface::set_app_ops(std::string opp, std::string package_name, std::string action,
                                                double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("shell", "cmd", "appops", "set", quote(package_name), quote(opp), quote(action)), INFO,
        timeout);
    co_return output.empty();
}

asio::awaitable<bool> AdbInterface::set_accessibility_setting(std::string package, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("shell", "settings", "put", "secure", "enabled_accessibility_services", quote(package)),
        INFO, timeout);
    co_return output.empty();
}

asio::awaitable<bool> AdbInterface::start_apk(std::string activity, std::string main_class,
                                              std::string invoker, double timeout) {
    if (!_has_serial()) co_return false;
    // The activity goes in double quotes when that is safe; otherwise (a `$` of an inner class, a
    // quote) in single quotes, which the device's shell takes literally.
    const std::string quoted = quote(activity);
    const std::string activity_word = quoted == activity ? "\"" + activity + "\"" : quoted;
    const std::string output =
        co_await _run_command(command_words("shell", "am", "start", "-n", activity_word, "-a",
                                            quote(main_class), "-c", quote(invoker)),
                              INFO, timeout);
    co_return contains(output, "Starting: Intent");
}

asio::awaitable<bool> AdbInterface::start_apk_activity(std::string activity, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_command(command_words("shell", "am", "start", "-n", quote(activity)), INFO, timeout);
    co_return contains(output, "Starting: Intent");
}

asio::awaitable<std::optional<std::string>> AdbInterface::resolve_package_activity(std::string package,
                                                                                   double timeout) {
    if (!_has_serial()) co_return std::nullopt;
    const std::string output =
        co_await _run_command(command_words("shell", "cmd", "package", "resolve-activity", "--brief",
                                            quote(package), "|", "tail", "-n", "1"),
                              DEBUG, timeout);
    co_return parse_resolved_activity(output);
}

asio::awaitable<bool> AdbInterface::check_apk_running(std::string package, double timeout) {
    if (!_has_serial()) co_return false;
    // From Android 8 on, `ps` lists only the shell's own processes and `ps -A` lists all; before,
    // `ps` lists all and takes -A for a name that matches nothing. Asking both covers every version.
    const std::string quoted = quote(package);
    const std::string output = co_await _run_command(
        command_words("shell", "ps", "-A", "|", "grep", quoted, ";", "ps", "|", "grep", quoted), DEBUG,
        timeout);
    co_return contains(output, package);
}

asio::awaitable<bool> AdbInterface::disable_running_apk(std::string package, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_command(command_words("shell", "am", "force-stop", quote(package)), INFO, timeout);
    co_return output.empty();
}

// Input methods

asio::awaitable<bool> AdbInterface::enable_ime(std::string service, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_command(command_words("shell", "ime", "enable", quote(service)), INFO, timeout);
    co_return ime_enabled(output, service);
}

asio::awaitable<bool> AdbInterface::set_ime(std::string service, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_command(command_words("shell", "ime", "set", quote(service)), INFO, timeout);
    co_return ime_selected(output, service);
}

// Files

asio::awaitable<bool> AdbInterface::file_exists(std::string file_path, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_command(command_words("shell", "ls", quote(file_path)), INFO, timeout);
    co_return file_listed(output);
}

asio::awaitable<std::string> AdbInterface::read_file(std::string dir_path, std::string file_name,
                                                     double timeout) {
    if (!_has_serial()) co_return std::string();
    const std::vector<std::string> words =
        command_words("shell", "cat", quote(join_device_path(dir_path, file_name)));
    std::string output = co_await _quiet_shell.async_run_command(_prefixed(words), timeout);
    _logger->info(LOG_ADB_COMMAND_RESULT_WITHOUT_OUTPUT, _serial.value_or(""), util::text_form(words));
    co_return output;
}

asio::awaitable<bool> AdbInterface::push(std::string from_dir, std::string from_name, std::string to_dir,
                                         std::string to_name, double timeout) {
    if (!_has_serial()) co_return false;
    // adb push hands the device path to the device over its file protocol, not to a shell.
    const std::string host_path = (std::filesystem::path(from_dir) / from_name).string();
    const std::string output = co_await _run_command(
        command_words("push", host_path, join_device_path(to_dir, to_name)), INFO, timeout);
    co_return push_succeeded(output);
}

asio::awaitable<bool> AdbInterface::copy_file(std::string src_path, std::string dest_path, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_command(command_words("shell", "cp", quote(src_path), quote(dest_path)), INFO, timeout);
    co_return output.empty();
}

asio::awaitable<bool> AdbInterface::move_file(std::string src_path, std::string dest_path, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("shell", "mv", quote(src_path), quote(dest_path), "&&", "echo", MOVED_MARK), INFO,
        timeout);
    co_return without_line_breaks(output) == MOVED_MARK;
}

// Port forwarding

asio::awaitable<bool> AdbInterface::forward(int host_port, int device_port, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("-a", "forward", port_word(host_port), port_word(device_port)), INFO, timeout);
    co_return port_echoed(output, device_port);
}

asio::awaitable<bool> AdbInterface::unforward(int device_port, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_command(command_words("forward", "--remove", port_word(device_port)), INFO, timeout);
    co_return output.empty();
}

asio::awaitable<bool> AdbInterface::reverse(int host_port, int device_port, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_command(
        command_words("-a", "reverse", port_word(host_port), port_word(device_port)), INFO, timeout);
    co_return port_echoed(output, device_port);
}

asio::awaitable<bool> AdbInterface::unreverse(int device_port, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_command(command_words("reverse", "--remove", port_word(device_port)), INFO, timeout);
    co_return output.empty();
}

// The long-running process and the free command

asio::awaitable<std::unique_ptr<RunningProcess>> AdbInterface::stream_logcat() {
    if (!_has_serial()) co_return nullptr;
    std::unique_ptr<RunningProcess> process =
        co_await _shell.async_run_process(_prefixed(command_words("logcat")));
    co_return process;
}

std::string AdbInterface::dispatch_sync_request(const std::string& command, double timeout) {
    std::vector<std::string> words{_adb_command};
    for (std::string& word : split_words(command))
        words.push_back(std::move(word));
    return _shell.sync_run_command(words, timeout);
}

}  // namespace telvane::adb
