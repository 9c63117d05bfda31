#include "adb/adb_interface.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include "adb/adb_parsers.hpp"
#include "adb/constants.hpp"
#include "adb/error.hpp"
#include "adb/run_canceller.hpp"
#include "adb/server_starter.hpp"
#include "adb/strings.hpp"
#include "util/log_details.hpp"
#include "util/metrics.hpp"
#include "util/text_form.hpp"
#include "util/utf8.hpp"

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

bool has_feature(const std::vector<std::string>& features, std::string_view name) {
    return std::find(features.begin(), features.end(), name) != features.end();
}

// The device-side command line of a shell command's words: what follows `shell`, joined with
// blanks, as the adb program joins its arguments.
std::string shell_line(const std::vector<std::string>& words) {
    std::string line;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (i > 1) line += ' ';
        line += words[i];
    }
    return line;
}

asio::steady_timer::duration time_limit(double seconds) {
    constexpr double LONGEST = 1e9;  // about 31 years; keeps the conversion in range
    return std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, LONGEST)));
}

// A host file read whole, with what the sync protocol sends of it.
struct HostFile {
    std::string bytes;
    std::uint32_t mode = 0;
    std::uint32_t mtime = 0;
};

// None, with the adb program's message in `error`, when the file cannot be read.
std::optional<HostFile> read_host_file(const std::string& path, std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = fmt::format(ADB_CANNOT_STAT_TEXT, path,
                            S_ISDIR(info.st_mode) ? "Is a directory" : std::strerror(errno));
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = fmt::format(ADB_CANNOT_STAT_TEXT, path, std::strerror(errno));
        return std::nullopt;
    }
    HostFile file;
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    file.mode = static_cast<std::uint32_t>(info.st_mode);
    file.mtime = static_cast<std::uint32_t>(info.st_mtime);
    return file;
}

// Pushes the host file to `remote`; a refusal of the device becomes the adb program's failure
// line in `output`, and false.
asio::awaitable<bool> push_or_report(const ServerClient& client, const std::string& serial, HostFile file,
                                     const std::string& remote, const std::string& host_path,
                                     std::string& output) {
    try {
        co_await client.push(serial, std::move(file.bytes), remote, file.mode, file.mtime);
    } catch (const AdbError& failure) {
        if (failure.code() != Errc::failed) throw;
        output += fmt::format(ADB_PUSH_FAILED_TEXT, host_path, remote, failure.server_message(), host_path);
        co_return false;
    }
    co_return true;
}

// The answer text of a FAIL, as the adb program prints it: `text` is one of the ADB_..._TEXTs.
std::string failure_text(const char* text, const AdbError& error) {
    return fmt::format(fmt::runtime(text),
                       error.code() == Errc::failed ? error.server_message() : error.what());
}

// Answers `ok`. On failure `cause` gets what the output says, unless the run's time-out is
// there already; on success it is cleared.
bool noted(bool ok, std::string_view output, std::string* cause, bool errors_only = false) {
    if (!cause) return ok;
    if (ok) {
        cause->clear();
    } else if (cause->empty()) {
        *cause = errors_only ? error_cause(output) : failure_cause(output);
    }
    return ok;
}

// Printed by the device after a rename that worked. adb prints nothing and exits 0 when the device
// leaves in the middle of a shell command, so silence alone cannot tell a rename that happened.
constexpr const char* MOVED_MARK = "moved";

}  // namespace

class AdbInterface::FeatureCache {
  public:
    // The features of `serial`; a FAIL of the server (no such device) throws, as the query does.
    asio::awaitable<std::vector<std::string>> get(const ServerClient& client, const std::string& serial) {
        {
            std::lock_guard lock(_mutex);
            if (_features && _serial == serial && std::chrono::steady_clock::now() - _fetched < MAX_AGE)
                co_return *_features;
        }
        std::vector<std::string> features = co_await client.features(serial);
        std::lock_guard lock(_mutex);
        _serial = serial;
        _features = features;
        _fetched = std::chrono::steady_clock::now();
        co_return features;
    }
    void forget() {
        std::lock_guard lock(_mutex);
        _features.reset();
    }

  private:
    static constexpr std::chrono::seconds MAX_AGE{ADB_FEATURES_MAX_AGE};
    std::mutex _mutex;
    std::string _serial;
    std::optional<std::vector<std::string>> _features;
    std::chrono::steady_clock::time_point _fetched;
};

bool is_descriptor_shortage(const boost::system::error_code& error) {
    return error == boost::system::errc::too_many_files_open ||
           error == boost::system::errc::too_many_files_open_in_system;
}

AdbInterface::AdbInterface(std::optional<std::string> serial, std::string adb_command,
                           std::shared_ptr<spdlog::logger> logger)
    : _adb_command(std::move(adb_command)),
      _serial(std::move(serial)),
      _logger(std::move(logger)),
      _shell(_logger),
      _features(std::make_shared<FeatureCache>()) {}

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

asio::awaitable<void> AdbInterface::_attempt(std::uint16_t port, double timeout, const Body& body,
                                             std::string& output) {
    const ServerClient client(port, time_limit(timeout));
    bool started = false;
    while (true) {
        try {
            co_await body(client, output);
            co_return;
        } catch (const AdbError& error) {
            if (error.code() == Errc::timed_out) throw;
            if (error.code() != Errc::server_not_running) {
                output += failure_text(ADB_ERROR_TEXT, error);
                co_return;
            }
            if (started) {
                output += fmt::format(ADB_NO_SERVER_TEXT, port);
                co_return;
            }
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) throw;
            if (is_descriptor_shortage(error.code())) _descriptor_shortages->fetch_add(1);
            output += fmt::format(ADB_ERROR_TEXT, error.what());
            co_return;
        }
        // As the adb program does: start the server, say so, and ask again.
        started = true;
        output += co_await ServerStarter::instance().start(_adb_command, _logger);
    }
}

asio::awaitable<std::string> AdbInterface::_converse(std::vector<std::string> words,
                                                     spdlog::level::level_enum level, double timeout,
                                                     Body body, bool hide_output, std::string* cause) {
    const auto started = std::chrono::steady_clock::now();
    std::string output;
    bool timed_out = false;
    try {
        const char* const port_text = std::getenv("ANDROID_ADB_SERVER_PORT");
        const std::optional<std::uint16_t> port = parse_server_port(port_text);
        if (!port) {
            output = fmt::format(ADB_BAD_SERVER_PORT_TEXT, port_text);
        } else {
            const auto executor = co_await asio::this_coro::executor;
            RunCanceller* const canceller = RunCanceller::current();
            if (canceller && canceller->cancelled())
                throw RunCancelledError(fmt::format(RUN_CANCELLED_ERROR, util::text_form(_prefixed(words))));
            // The thread's canceller ends the conversation through the time limit's timer, on the
            // conversation's own executor; the wake finds the timer gone once this frame has ended.
            asio::steady_timer timer(executor, time_limit(timeout));
            auto target = std::make_shared<asio::steady_timer*>(&timer);
            struct Forget {
                std::shared_ptr<asio::steady_timer*> target;
                ~Forget() { *target = nullptr; }
            } forget{target};
            std::unique_ptr<RunCanceller::Registration> registration;
            if (canceller) {
                registration = std::make_unique<RunCanceller::Registration>(*canceller, [executor, target] {
                    asio::post(executor, [target] {
                        if (*target) (*target)->cancel();
                    });
                });
            }
            const auto [order, error, timer_error] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, _attempt(*port, timeout, body, output), asio::deferred),
                    timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)timer_error;
            if (registration && registration->cancelled())
                throw RunCancelledError(fmt::format(RUN_CANCELLED_ERROR, util::text_form(_prefixed(words))));
            if (order[0] == 1) {
                timed_out = true;
            } else if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const AdbError& adb_error) {
                    if (adb_error.code() != Errc::timed_out) throw;
                    timed_out = true;
                }
            }
        }
        if (timed_out) {
            // As the shell runner logs a program it killed at its time limit: the command's words
            // and what it had printed.
            std::string record =
                fmt::format(LOG_COMMAND_TIMEOUT, util::text_form(_prefixed(words)), output, "");
            if (hide_output) record = record.substr(0, record.find('\n') + 1) + HIDDEN_OUTPUT_TEXT;
            _logger->error(record);
            output.clear();
        }
        if (cause) *cause = timed_out ? timed_out_cause(timeout) : std::string();
        if (const std::size_t at = util::invalid_utf8_at(output); at != std::string_view::npos) {
            throw OutputDecodeError(fmt::format("Output of command {} is not valid UTF-8 at byte {}",
                                                util::text_form(_prefixed(words)), at));
        }
    } catch (...) {
        count_adb_operation(words, started, false);
        throw;
    }
    count_adb_operation(words, started, true);
    if (hide_output) {
        _logger->log(level, LOG_ADB_COMMAND_RESULT_WITHOUT_OUTPUT, _serial_text(), util::text_form(words));
    } else {
        _logger->log(level, LOG_ADB_COMMAND_RESULT, _serial_text(), util::text_form(words), output);
    }
    co_return output;
}

asio::awaitable<std::string> AdbInterface::_run_shell(std::vector<std::string> words,
                                                      spdlog::level::level_enum level, double timeout,
                                                      bool hide_output, std::string* cause) {
    std::string serial = _serial_text();
    std::string line = shell_line(words);
    // Named before the co_await: GCC 12 destroys a lambda converted there twice.
    Body body = [serial, line, cache = _features](const ServerClient& client,
                                                  std::string& output) -> asio::awaitable<void> {
        std::vector<std::string> features;
        try {
            features = co_await cache->get(client, serial);
        } catch (const AdbError& error) {
            if (error.code() != Errc::failed) throw;
            output += failure_text(ADB_SHELL_ERROR_TEXT, error);
            co_return;
        }
        try {
            co_await client.shell_output(serial, line, has_feature(features, "shell_v2"), output);
        } catch (const AdbError& error) {
            cache->forget();
            // The device left in the middle of the command: the adb program prints nothing more.
            if (error.code() == Errc::connection_closed) co_return;
            if (error.code() != Errc::failed) throw;
            output += failure_text(ADB_SHELL_ERROR_TEXT, error);
        }
    };
    co_return co_await _converse(std::move(words), level, timeout, std::move(body), hide_output, cause);
}

// Device state and input

asio::awaitable<std::vector<std::string>> AdbInterface::get_devices() {
    // Named before the co_await: GCC 12 destroys a lambda converted there twice.
    Body body = [](const ServerClient& client, std::string& output) -> asio::awaitable<void> {
        const std::string list = co_await client.host_query("host:devices");
        output += "List of devices attached\n" + list + "\n";
    };
    const std::string output =
        co_await _converse(command_words("devices"), DEBUG, SHELL_TIMEOUT, std::move(body));
    co_return parse_devices(output);
}

asio::awaitable<std::string> AdbInterface::get_prop(std::string prop, double timeout) {
    if (!_has_serial()) co_return std::string();
    const std::string output =
        co_await _run_shell(command_words("shell", "getprop", quote(prop)), INFO, timeout);
    co_return without_line_breaks(output);
}

asio::awaitable<bool> AdbInterface::check_device_booted(double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string animation = co_await _run_shell(command_words("shell", "getprop", "init.svc.bootanim"),
                                                      INFO, timeout, false, cause);
    if (boot_animation_stopped(animation)) co_return noted(true, animation, cause);
    const std::string completed = co_await _run_shell(command_words("shell", "getprop", "sys.boot_completed"),
                                                      INFO, timeout, false, cause);
    co_return noted(boot_completed(completed), completed, cause, true);
}

asio::awaitable<bool> AdbInterface::check_for_wifi(double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_shell(
        command_words("shell", "dumpsys", "netstats", "|", "grep", "wlan"), INFO, timeout, false, cause);
    co_return noted(contains(output, "networkId"), output, cause, true);
}

asio::awaitable<bool> AdbInterface::check_screen_on(double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_shell(command_words("shell", "dumpsys", "deviceidle", "|", "grep", "-i", "mScreenOn"),
                            INFO, timeout, false, cause);
    co_return noted(contains(without_blanks(output), "mScreenOn=true"), output, cause, true);
}

asio::awaitable<bool> AdbInterface::check_screen_unlocked(double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_shell(
        command_words("shell", "dumpsys", "window", "|", "grep", "-i", "mDreamingLockscreen"), INFO, timeout,
        false, cause);
    co_return noted(contains(without_blanks(output), "mDreamingLockscreen=false"), output, cause, true);
}

asio::awaitable<bool> AdbInterface::check_for_window(std::string keyword, double timeout,
                                                     std::string* cause) {
    if (!_has_serial()) co_return false;
    // Not `mInputMethodTarget`: that line is there whenever an app window has the focus, and its
    // own name holds "InputMethod", the keyword that asks whether the keyboard window shows.
    const std::string output =
        co_await _run_shell(command_words("shell", "dumpsys", "window", "windows", "|", "grep", "-E",
                                          "'mCurrentFocus|mFocusedApp|mSurface'"),
                            DEBUG, timeout, false, cause);
    co_return noted(contains(output, keyword), output, cause, true);
}

asio::awaitable<bool> AdbInterface::send_key_event(std::string key_event, double timeout,
                                                   std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_shell(
        command_words("shell", "input", "keyevent", quote(key_event)), INFO, timeout, false, cause);
    co_return noted(without_blanks(output).empty(), output, cause);
}

asio::awaitable<bool> AdbInterface::input_text(std::string text, double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    std::string spaced;
    for (const char c : text) {
        if (c == ' ') {
            spaced += "%s";
        } else {
            spaced += c;
        }
    }
    co_return co_await _run_silent_shell(command_words("shell", "input", "text", quote(spaced)), timeout,
                                         cause);
}

asio::awaitable<bool> AdbInterface::press_key(int key_code, double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    co_return co_await _run_silent_shell(
        command_words("shell", "input", "keyevent", std::to_string(key_code)), timeout, cause);
}

asio::awaitable<bool> AdbInterface::_run_silent_shell(std::vector<std::string> words, double timeout,
                                                      std::string* cause) {
    // The time-out's cause: a command that printed nothing before its time limit did not succeed.
    std::string timed_out;
    const std::string output = co_await _run_shell(std::move(words), INFO, timeout, false, &timed_out);
    if (!timed_out.empty()) {
        if (cause) *cause = timed_out;
        co_return false;
    }
    co_return noted(without_blanks(output).empty(), output, cause);
}

asio::awaitable<bool> AdbInterface::put_setting(std::string name_space, std::string key, std::string value,
                                                double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    co_return co_await _run_silent_shell(
        command_words("shell", "settings", "put", quote(name_space), quote(key), quote(value)), timeout,
        cause);
}

asio::awaitable<std::optional<std::string>> AdbInterface::screencap(std::size_t max_bytes, double timeout,
                                                                    std::string* cause) {
    std::string reason;
    std::optional<std::string> image;
    if (_has_serial()) {
        const char* const port_text = std::getenv("ANDROID_ADB_SERVER_PORT");
        const std::optional<std::uint16_t> port = parse_server_port(port_text);
        if (!port) {
            reason = fmt::format(ADB_BAD_SERVER_PORT_TEXT, port_text);
        } else {
            const ServerClient client(*port, time_limit(timeout));
            const std::string serial = _serial_text();
            const auto read = [&]() -> asio::awaitable<void> {
                Connection connection = co_await client.open_device_service(serial, SCREENCAP_SERVICE);
                std::string bytes;
                while (std::optional<std::string> some = co_await connection.read_some()) {
                    if (bytes.size() + some->size() > max_bytes) {
                        reason = fmt::format(SCREENCAP_TOO_LARGE_TEXT, max_bytes);
                        co_return;
                    }
                    bytes += *some;
                }
                image = std::move(bytes);
            };
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, time_limit(timeout));
            const auto [order, error, timer_error] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, read(), asio::deferred), timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)timer_error;
            if (order[0] == 1) {
                image.reset();
                reason = timed_out_cause(timeout);
            } else if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const AdbError& adb_error) {
                    reason = failure_cause(failure_text(ADB_ERROR_TEXT, adb_error));
                } catch (const boost::system::system_error& system_error) {
                    reason = failure_cause(fmt::format(ADB_ERROR_TEXT, system_error.what()));
                }
            }
        }
    }
    if (image) {
        _logger->info(LOG_SCREENCAP_RESULT, _serial_text(), image->size());
    } else {
        if (reason.empty()) reason = SCREENCAP_NOTHING_TEXT;
        _logger->warn(LOG_SCREENCAP_FAILED, _serial_text(), reason);
    }
    if (cause) *cause = image ? std::string() : reason;
    co_return image;
}

asio::awaitable<bool> AdbInterface::reboot_device() {
    if (!_has_serial()) co_return false;
    co_await _run_shell(command_words("shell", "reboot"), INFO, SHELL_TIMEOUT);
    co_return true;
}

asio::awaitable<bool> AdbInterface::shutdown_device() {
    if (!_has_serial()) co_return false;
    co_await _run_shell(command_words("shell", "reboot", "-p"), INFO, SHELL_TIMEOUT);
    co_return true;
}

// Packages and apps

asio::awaitable<bool> AdbInterface::package_exists(std::string package, double timeout, std::string* cause) {
    if (!_has_non_empty_serial()) co_return false;
    const std::string output = co_await _run_shell(
        command_words("shell", "pm", "list", "packages", quote(package)), INFO, timeout, false, cause);
    co_return noted(package_listed(output, package), output, cause, true);
}

asio::awaitable<std::optional<std::vector<std::string>>> AdbInterface::list_packages(double timeout) {
    if (!_has_non_empty_serial()) co_return std::nullopt;
    const std::string output =
        co_await _run_shell(command_words("shell", "pm", "list", "packages", "-f"), DEBUG, timeout);
    co_return parse_package_list(output);
}

asio::awaitable<bool> AdbInterface::install(std::string dir_path, std::string package, double timeout,
                                            std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string host_path = (std::filesystem::path(dir_path) / package).string();
    std::string serial = _serial_text();
    // Named before the co_await: GCC 12 destroys a lambda converted there twice.
    Body body = [serial, host_path](const ServerClient& client,
                                    std::string& output) -> asio::awaitable<void> {
        std::string error;
        std::optional<HostFile> file = read_host_file(host_path, error);
        if (!file) {
            output += error;
            co_return;
        }
        std::vector<std::string> features;
        try {
            features = co_await client.features(serial);
        } catch (const AdbError& failure) {
            if (failure.code() != Errc::failed) throw;
            output += failure_text(ADB_FEATURES_ERROR_TEXT, failure);
            co_return;
        }
        if (has_feature(features, "cmd")) {
            // The package manager reads exactly <size> bytes from the stream, then answers.
            output += ADB_STREAMED_INSTALL_TEXT;
            const std::string command = fmt::format("cmd package 'install' '-r' -S {}", file->bytes.size());
            co_await client.exec_output(serial, command, std::move(file->bytes), output);
            co_return;
        }
        // A device without `cmd`: the file goes to the device first, `pm` installs it there.
        output += ADB_PUSH_INSTALL_TEXT;
        const std::string remote = PUSH_INSTALL_FOLDER + std::filesystem::path(host_path).filename().string();
        if (!co_await push_or_report(client, serial, std::move(*file), remote, host_path, output)) co_return;
        const bool shell_protocol = has_feature(features, "shell_v2");
        co_await client.shell_output(serial, "pm install -r " + device_shell_quote(remote), shell_protocol,
                                     output);
        std::string ignored;
        co_await client.shell_output(serial, "rm -f " + device_shell_quote(remote), shell_protocol, ignored);
    };
    const std::string output = co_await _converse(command_words("install", "-r", host_path), INFO, timeout,
                                                  std::move(body), false, cause);
    co_return noted(install_succeeded(output), output, cause);
}

asio::awaitable<bool> AdbInterface::install_on_device(std::string path, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_shell(command_words("shell", "pm", "install", "-r", quote(path)), INFO, timeout);
    co_return reports_success(output);
}

asio::awaitable<bool> AdbInterface::uninstall(std::string package, double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_shell(command_words("shell", "pm", "uninstall", "--user", "0", quote(package)), INFO,
                            timeout, false, cause);
    co_return noted(reports_success(output), output, cause);
}

asio::awaitable<bool> AdbInterface::grant_props(std::string package, std::string prop, double timeout,
                                                std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_shell(
        command_words("shell", "pm", "grant", quote(package), quote(prop)), INFO, timeout, false, cause);
    co_return noted(output.empty(), output, cause);
}

asio::awaitable<bool> AdbInterface::set_app_ops(std::string opp, std::string package_name, std::string action,
                                                double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_shell(
        command_words("shell", "cmd", "appops", "set", quote(package_name), quote(opp), quote(action)), INFO,
        timeout, false, cause);
    co_return noted(output.empty(), output, cause);
}

asio::awaitable<bool> AdbInterface::set_accessibility_setting(std::string package, double timeout,
                                                              std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_shell(
        command_words("shell", "settings", "put", "secure", "enabled_accessibility_services", quote(package)),
        INFO, timeout, false, cause);
    co_return noted(output.empty(), output, cause);
}

asio::awaitable<bool> AdbInterface::start_apk(std::string activity, std::string main_class,
                                              std::string invoker, double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    // The activity goes in double quotes when that is safe; otherwise (a `$` of an inner class, a
    // quote) in single quotes, which the device's shell takes literally.
    const std::string quoted = quote(activity);
    const std::string activity_word = quoted == activity ? "\"" + activity + "\"" : quoted;
    const std::string output =
        co_await _run_shell(command_words("shell", "am", "start", "-n", activity_word, "-a",
                                          quote(main_class), "-c", quote(invoker)),
                            INFO, timeout, false, cause);
    co_return noted(contains(output, "Starting: Intent"), output, cause);
}

asio::awaitable<bool> AdbInterface::start_apk_activity(std::string activity, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_shell(command_words("shell", "am", "start", "-n", quote(activity)), INFO, timeout);
    co_return contains(output, "Starting: Intent");
}

asio::awaitable<std::optional<std::string>> AdbInterface::resolve_package_activity(std::string package,
                                                                                   double timeout) {
    if (!_has_serial()) co_return std::nullopt;
    const std::string output =
        co_await _run_shell(command_words("shell", "cmd", "package", "resolve-activity", "--brief",
                                          quote(package), "|", "tail", "-n", "1"),
                            DEBUG, timeout);
    co_return parse_resolved_activity(output);
}

asio::awaitable<bool> AdbInterface::check_apk_running(std::string package, double timeout) {
    if (!_has_serial()) co_return false;
    // From Android 8 on, `ps` lists only the shell's own processes and `ps -A` lists all; before,
    // `ps` lists all and takes -A for a name that matches nothing. Asking both covers every version.
    const std::string quoted = quote(package);
    const std::string output = co_await _run_shell(
        command_words("shell", "ps", "-A", "|", "grep", quoted, ";", "ps", "|", "grep", quoted), DEBUG,
        timeout);
    co_return contains(output, package);
}

asio::awaitable<bool> AdbInterface::disable_running_apk(std::string package, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_shell(command_words("shell", "am", "force-stop", quote(package)), INFO, timeout);
    co_return output.empty();
}

// Input methods

asio::awaitable<bool> AdbInterface::enable_ime(std::string service, double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_shell(command_words("shell", "ime", "enable", quote(service)),
                                                   INFO, timeout, false, cause);
    co_return noted(ime_enabled(output, service), output, cause);
}

asio::awaitable<bool> AdbInterface::set_ime(std::string service, double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_shell(command_words("shell", "ime", "set", quote(service)), INFO,
                                                   timeout, false, cause);
    co_return noted(ime_selected(output, service), output, cause);
}

// Files

asio::awaitable<bool> AdbInterface::file_exists(std::string file_path, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_shell(command_words("shell", "ls", quote(file_path)), INFO, timeout);
    co_return file_listed(output);
}

asio::awaitable<std::string> AdbInterface::read_file(std::string dir_path, std::string file_name,
                                                     double timeout) {
    if (!_has_serial()) co_return std::string();
    co_return co_await _run_shell(command_words("shell", "cat", quote(join_device_path(dir_path, file_name))),
                                  INFO, timeout, true);
}

asio::awaitable<bool> AdbInterface::push(std::string from_dir, std::string from_name, std::string to_dir,
                                         std::string to_name, double timeout, std::string* cause) {
    if (!_has_serial()) co_return false;
    // The device path goes to the device over its file protocol, not to a shell.
    const std::string host_path = (std::filesystem::path(from_dir) / from_name).string();
    const std::string remote = join_device_path(to_dir, to_name);
    std::string serial = _serial_text();
    // Named before the co_await: GCC 12 destroys a lambda converted there twice.
    Body body = [serial, host_path, remote](const ServerClient& client,
                                            std::string& output) -> asio::awaitable<void> {
        try {
            co_await client.features(serial);
        } catch (const AdbError& failure) {
            if (failure.code() != Errc::failed) throw;
            output += failure_text(ADB_FEATURES_ERROR_TEXT, failure);
            co_return;
        }
        std::string error;
        std::optional<HostFile> file = read_host_file(host_path, error);
        if (!file) {
            output += error;
            co_return;
        }
        const std::size_t size = file->bytes.size();
        if (!co_await push_or_report(client, serial, std::move(*file), remote, host_path, output)) co_return;
        output += fmt::format(ADB_PUSHED_TEXT, host_path, size);
    };
    const std::string output = co_await _converse(command_words("push", host_path, remote), INFO, timeout,
                                                  std::move(body), false, cause);
    co_return noted(push_succeeded(output), output, cause);
}

asio::awaitable<bool> AdbInterface::copy_file(std::string src_path, std::string dest_path, double timeout) {
    if (!_has_serial()) co_return false;
    const std::string output =
        co_await _run_shell(command_words("shell", "cp", quote(src_path), quote(dest_path)), INFO, timeout);
    co_return output.empty();
}

asio::awaitable<bool> AdbInterface::move_file(std::string src_path, std::string dest_path, double timeout,
                                              std::string* cause) {
    if (!_has_serial()) co_return false;
    const std::string output = co_await _run_shell(
        command_words("shell", "mv", quote(src_path), quote(dest_path), "&&", "echo", MOVED_MARK), INFO,
        timeout, false, cause);
    co_return noted(without_line_breaks(output) == MOVED_MARK, output, cause);
}

// Port forwarding. The adb program's `-a` is logged as it was given, but it asks nothing of a
// running server: the server decides where a forward listens (on 127.0.0.1, unless the server
// itself was started with -a), and the program sends the same request with or without it.

asio::awaitable<PortOpening> AdbInterface::_open_port(const char* kind, int host_port, int device_port,
                                                      double timeout) {
    if (!_has_serial()) co_return PortOpening{};
    std::string serial = _serial_text();
    const bool reverse = std::string_view(kind) == "reverse";
    // The ports in the program's order: <host-serial:S>:forward:<first>;<second>, or
    // reverse:forward:<first>;<second> on the device. The answer is the port that was set up.
    // Named before the co_await: GCC 12 destroys a lambda converted there twice.
    Body body = [serial, host_port, device_port, reverse](const ServerClient& client,
                                                          std::string& output) -> asio::awaitable<void> {
        std::string resolved;
        if (reverse) {
            resolved = co_await client.reverse_forward(serial, port_word(host_port), port_word(device_port));
        } else {
            resolved = co_await client.forward(serial, port_word(host_port), port_word(device_port));
        }
        if (!resolved.empty()) output += resolved + "\n";
    };
    const std::string output =
        co_await _converse(command_words("-a", kind, port_word(host_port), port_word(device_port)), INFO,
                           timeout, std::move(body));
    co_return PortOpening{.opened = port_echoed(output, device_port), .output = output};
}

asio::awaitable<bool> AdbInterface::_close_port(const char* kind, int device_port, double timeout) {
    if (!_has_serial()) co_return false;
    std::string serial = _serial_text();
    const bool reverse = std::string_view(kind) == "reverse";
    // Named before the co_await: GCC 12 destroys a lambda converted there twice.
    Body body = [serial, device_port, reverse](const ServerClient& client,
                                               std::string&) -> asio::awaitable<void> {
        if (reverse) {
            co_await client.reverse_kill_forward(serial, port_word(device_port));
        } else {
            co_await client.kill_forward(serial, port_word(device_port));
        }
    };
    const std::string output = co_await _converse(command_words(kind, "--remove", port_word(device_port)),
                                                  INFO, timeout, std::move(body));
    co_return output.empty();
}

asio::awaitable<bool> AdbInterface::forward(int host_port, int device_port, double timeout) {
    co_return (co_await _open_port("forward", host_port, device_port, timeout)).opened;
}

asio::awaitable<PortOpening> AdbInterface::open_port(bool reverse, int host_port, int device_port,
                                                     double timeout) {
    co_return co_await _open_port(reverse ? "reverse" : "forward", host_port, device_port, timeout);
}

asio::awaitable<bool> AdbInterface::unforward(int device_port, double timeout) {
    co_return co_await _close_port("forward", device_port, timeout);
}

asio::awaitable<bool> AdbInterface::reverse(int host_port, int device_port, double timeout) {
    co_return (co_await _open_port("reverse", host_port, device_port, timeout)).opened;
}

asio::awaitable<bool> AdbInterface::unreverse(int device_port, double timeout) {
    co_return co_await _close_port("reverse", device_port, timeout);
}

// The log stream and the free command

asio::awaitable<std::unique_ptr<ShellStream>> AdbInterface::stream_logcat() {
    if (!_has_serial()) co_return nullptr;
    const std::string serial = _serial_text();
    const std::vector<std::string> words = _prefixed(command_words("logcat"));
    try {
        const ServerClient client(server_port_from_environment(), std::chrono::seconds(SHELL_TIMEOUT));
        std::vector<std::string> features;
        bool start_server = false;
        try {
            features = co_await client.features(serial);
        } catch (const AdbError& error) {
            if (error.code() != Errc::server_not_running) throw;
            start_server = true;
        }
        if (start_server) {
            co_await ServerStarter::instance().start(_adb_command, _logger);
            features = co_await client.features(serial);
        }
        ShellStream stream =
            co_await client.open_shell_stream(serial, LOGCAT_COMMAND, has_feature(features, "shell_v2"));
        co_return std::make_unique<ShellStream>(std::move(stream));
    } catch (const std::exception& error) {
        util::log_with_details(
            *_logger, fmt::format(LOG_COMMAND_START_ERROR, util::text_form(words), error.what(), ""));
    }
    co_return nullptr;
}

asio::awaitable<std::string> AdbInterface::shell_output_capped(std::string line, std::size_t limit,
                                                               double timeout) {
    if (!_has_serial()) co_return std::string();
    std::string serial = _serial_text();
    // Named before the co_await: GCC 12 destroys a lambda converted there twice.
    Body body = [serial, line, limit, cache = _features](const ServerClient& client,
                                                         std::string& output) -> asio::awaitable<void> {
        std::vector<std::string> features;
        try {
            features = co_await cache->get(client, serial);
        } catch (const AdbError& error) {
            if (error.code() != Errc::failed) throw;
            output += failure_text(ADB_SHELL_ERROR_TEXT, error);
            co_return;
        }
        try {
            ShellStream stream =
                co_await client.open_shell_stream(serial, line, has_feature(features, "shell_v2"));
            while (output.size() < limit) {
                const auto bytes = co_await stream.read_some();
                if (!bytes) break;
                output.append(*bytes, 0, limit - output.size());
            }
            stream.close();
        } catch (const AdbError& error) {
            cache->forget();
            if (error.code() == Errc::connection_closed) co_return;
            if (error.code() != Errc::failed) throw;
            output += failure_text(ADB_SHELL_ERROR_TEXT, error);
        }
        // A character cut at the limit is left out, so that what was read stays UTF-8.
        if (output.size() >= limit) {
            const std::size_t at = util::invalid_utf8_at(output);
            if (at != std::string_view::npos && at + 4 > output.size()) output.resize(at);
        }
    };
    co_return co_await _converse(command_words("shell", line), DEBUG, timeout, std::move(body));
}

std::string AdbInterface::dispatch_sync_request(const std::string& command, double timeout) {
    std::vector<std::string> words{_adb_command};
    for (std::string& word : split_words(command))
        words.push_back(std::move(word));
    return _shell.sync_run_command(words, timeout);
}

ProcessRunner::StreamedRun AdbInterface::dispatch_sync_stream(const std::string& command, double timeout,
                                                              const ProcessRunner::OutputSink& sink) {
    std::vector<std::string> words{_adb_command};
    for (std::string& word : split_words(command))
        words.push_back(std::move(word));
    return _shell.sync_stream_command(words, timeout, sink);
}

}  // namespace telvane::adb
