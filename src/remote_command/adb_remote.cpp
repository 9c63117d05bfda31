#include "remote_command/adb_remote.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "device/constants.hpp"
#include "remote_command/constants.hpp"
#include "remote_command/raw_command_policy.hpp"
#include "remote_command/refusal_log.hpp"
#include "remote_command/strings.hpp"
#include "util/log_details.hpp"
#include "util/utf8.hpp"

namespace telvane::remote_command {

namespace asio = boost::asio;

namespace {

constexpr const char* PATH_PARAMETER = "path";
constexpr const char* PACKAGE_PARAMETER = "package";
constexpr std::string_view MODEL_PROPERTY = "ro.product.model";

// Reads a number the way the request's time-out may come: a JSON number, or text holding one
// (white space around it and a leading sign allowed). Throws for anything else, infinities and NaN.
double number_of(const nlohmann::json& value) {
    double number = NAN;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        std::string_view text = value.get_ref<const std::string&>();
        constexpr std::string_view BLANKS = " \t\n\r\f\v";
        const std::size_t first = text.find_first_not_of(BLANKS);
        text = first == std::string_view::npos ? std::string_view() : text.substr(first);
        text = text.substr(0, text.find_last_not_of(BLANKS) + 1);
        if (text.starts_with('+')) text.remove_prefix(1);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size()) number = NAN;
    }
    if (!std::isfinite(number))
        throw std::invalid_argument(fmt::format(REMOTE_BAD_TIMEOUT_ERROR, value.dump()));
    return number;
}

const nlohmann::json& required(const nlohmann::json& request, const char* key) {
    if (!request.is_object()) throw std::invalid_argument(REMOTE_NOT_AN_OBJECT_ERROR);
    const auto found = request.find(key);
    if (found == request.end()) throw std::invalid_argument(fmt::format(REMOTE_MISSING_KEY_ERROR, key));
    return *found;
}

// Whole seconds towards zero; 0 or less falls back to the default; never more than `limit`.
double request_timeout(const nlohmann::json& request, double limit) {
    const double seconds = std::trunc(number_of(required(request, "timeout")));
    return std::min(seconds <= 0 ? TIMEOUT_DEFAULT_EPF : seconds, limit);
}

// At most `max_pieces` pieces; the last one keeps any further separators.
std::vector<std::string> split_at_most(std::string_view text, char separator, std::size_t max_pieces) {
    std::vector<std::string> pieces;
    while (pieces.size() + 1 < max_pieces) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) break;
        pieces.emplace_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    pieces.emplace_back(text);
    return pieces;
}

bool acceptable_parameter(std::string_view parameter) {
    return !parameter.empty() && std::all_of(parameter.begin(), parameter.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-' || c == '/';
    });
}

// The file name of a device path; the copy lands in PHONE_STORAGE_PATH under this name.
std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An install path must be absolute (so the device's ls and cp never read it as an option) and end
// in a file name (so the copy is a file inside the temporary folder, never the folder itself or
// its parent).
bool acceptable_install_path(std::string_view path) {
    const std::string_view name = file_name_of(path);
    return path.starts_with('/') && !name.empty() && name != "." && name != "..";
}

std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true);
}

// Whether `tail` (1 to 3 bytes) begins a well-formed UTF-8 sequence that it does not complete: the
// rest may come with the next piece of an output.
bool incomplete_utf8(std::string_view tail) {
    if (tail.empty() || tail.size() > 3) return false;
    const auto lead = static_cast<unsigned char>(tail[0]);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || tail.size() >= length) return false;
    for (std::size_t i = 1; i < tail.size(); ++i) {
        const auto byte = static_cast<unsigned char>(tail[i]);
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (i == 1 && lead == 0xE0) low = 0xA0;
        if (i == 1 && lead == 0xED) high = 0x9F;
        if (i == 1 && lead == 0xF0) low = 0x90;
        if (i == 1 && lead == 0xF4) high = 0x8F;
        if (byte < low || byte > high) return false;
    }
    return true;
}

// A raw command's output on its way to an AnswerStream: held until it is longer than
// REMOTE_ANSWER_HOLD (then the answer is what it would have been without a stream), streamed
// from there on, and checked for UTF-8 as it comes (a sequence split between two pieces is held
// back until the rest comes).
class RawOutput {
  public:
    explicit RawOutput(AnswerStream& stream) : _stream(stream) {}

    asio::awaitable<bool> take(std::string_view piece) {
        std::string text = std::move(_carry);
        _carry.clear();
        text += piece;
        const std::size_t invalid = util::invalid_utf8_at(text);
        if (invalid != std::string::npos) {
            if (incomplete_utf8(std::string_view(text).substr(invalid))) {
                _carry = text.substr(invalid);
            } else {
                _not_utf8 = true;
            }
            text.resize(invalid);
        }
        if (!_streaming) {
            _held += text;
            if (_not_utf8 || _held.size() <= REMOTE_ANSWER_HOLD) co_return !_not_utf8;
            _streaming = true;
            text = std::move(_held);
            _held.clear();
        }
        if (!text.empty() && !co_await _stream.write(std::move(text))) co_return false;
        co_return !_not_utf8;
    }

    // After the run: a text not UTF-8 at its end is cut there.
    void finish() { _not_utf8 = _not_utf8 || !_carry.empty(); }

    bool streaming() const { return _streaming; }
    bool not_utf8() const { return _not_utf8; }
    std::string& held() { return _held; }

  private:
    AnswerStream& _stream;
    std::string _held;
    std::string _carry;
    bool _streaming = false;
    bool _not_utf8 = false;
};

// Runs a whole known command on a loop of its own, on the calling thread.
std::optional<std::string> run_privately(asio::awaitable<std::optional<std::string>> op) {
    asio::io_context context;
    auto result = asio::co_spawn(context, std::move(op), asio::use_future);
    context.run();
    return result.get();
}

}  // namespace

std::optional<KnownCommand> split_known_command(std::string_view command) {
    const std::size_t first = command.find(':');
    const std::size_t last = command.rfind(':');
    if (first == std::string_view::npos || last == first) return std::nullopt;
    const std::size_t before_last = command.rfind(':', last - 1);
    if (before_last == first) return std::nullopt;
    return KnownCommand{std::string(command.substr(first + 1, before_last - first - 1)),
                        std::string(command.substr(before_last + 1, last - before_last - 1)),
                        std::string(command.substr(last + 1))};
}

std::string app_list_text(const std::string& device_name, const std::vector<std::string>& packages) {
    std::string apps;
    for (const std::string& line : packages) {
        const std::size_t first_equals = line.find('=');
        if (first_equals == std::string::npos) continue;
        constexpr std::string_view BASE_MARKER = "base.apk=";
        const std::size_t base = line.find(BASE_MARKER);
        std::string_view name;
        if (base != std::string::npos) {
            const std::string_view rest = std::string_view(line).substr(base + BASE_MARKER.size());
            name = rest.substr(0, rest.find(BASE_MARKER));
        } else {
            const std::string_view rest = std::string_view(line).substr(first_equals + 1);
            name = rest.substr(0, rest.find('='));
        }
        if (!apps.empty()) apps += ", ";
        apps += fmt::format(R"({{"canUninstall": {}, "appname": {}, "appid": {}}})",
                            line.find("/system/") == std::string::npos ? "true" : "false",
                            json_text(std::string(name)), json_text(line));
    }
    return fmt::format(R"([{{"devicename": {}, "apps": [{}]}}])", json_text(device_name), apps);
}

AdbRemote::AdbRemote(RemoteCommandScope scope, std::shared_ptr<spdlog::logger> logger)
    : _scope(std::move(scope)),
      _logger(std::move(logger)),
      _action_list({{"install_app", &AdbRemote::_install_app},
                    {"uninstall_app", &AdbRemote::_uninstall_app},
                    {"kill_app", &AdbRemote::_kill_app},
                    {"launch_app", &AdbRemote::_launch_app},
                    {"list_apps", &AdbRemote::_list_apps}}) {}

std::optional<std::string> AdbRemote::handle_adb_remote(const nlohmann::json& json_data,
                                                        adb::AdbInterface& adb_interface,
                                                        const CommandContext& context) {
    _context = context;
    try {
        const nlohmann::json& command = required(json_data, "command");
        const double timeout = request_timeout(json_data, _scope.time_limit);
        if (!command.is_string())
            throw std::invalid_argument(fmt::format(REMOTE_COMMAND_NOT_TEXT_ERROR, command.dump()));
        const std::string& text = command.get_ref<const std::string&>();
        if (text.starts_with(_known_keyword))
            return run_privately(_run_known_command(text, adb_interface, timeout));
        return _run_raw_command(text, adb_interface, timeout);
    } catch (const std::invalid_argument& error) {
        // The request is no command: a refusal like the others.
        _refuse(fmt::format(LOG_FAILED_GENERATE_ADB_REMOTE_ERROR, cut_for_log(error.what())));
    } catch (const std::exception& error) {
        util::log_with_details(*_logger,
                               fmt::format(LOG_FAILED_GENERATE_ADB_REMOTE_ERROR, cut_for_log(error.what())));
    } catch (...) {
        util::log_with_details(*_logger, fmt::format(LOG_FAILED_GENERATE_ADB_REMOTE_ERROR, "unknown error"));
    }
    return std::nullopt;
}

std::optional<std::string> AdbRemote::_run_raw_command(const std::string& command, adb::AdbInterface& adb,
                                                       double timeout) {
    const RawCommandVerdict verdict = check_raw_command(command, _scope);
    if (verdict.refusal) {
        _refuse(
            fmt::format(LOG_RAW_COMMAND_REFUSED_ERROR, cut_for_log(command), cut_for_log(*verdict.refusal)));
        return std::nullopt;
    }
    _log_runs(command);
    // The words hold no white space, so the runner splits this text into exactly these words.
    const std::string words = fmt::format("{}", fmt::join(verdict.arguments, " "));
    if (!_context.output) return adb.dispatch_sync_request(words, timeout);

    RawOutput output(*_context.output);
    const adb::ProcessRunner::StreamedRun run = adb.dispatch_sync_stream(
        words, timeout, [&output](std::string_view piece) { return output.take(piece); });
    output.finish();
    if (run.timed_out) {
        // As without a stream, a command that ran out of time answers nothing, unless its answer
        // has begun.
        if (output.streaming())
            return fmt::format(REMOTE_OUTPUT_TIMED_OUT_CUT, fmt::format("{:.0f}", timeout));
        return std::string();
    }
    if (output.not_utf8()) {
        if (output.streaming()) return std::string(REMOTE_OUTPUT_NOT_UTF8_CUT);
        throw adb::OutputDecodeError(fmt::format(REMOTE_OUTPUT_NOT_UTF8_ERROR, cut_for_log(words)));
    }
    if (run.ended_by_sink) return std::nullopt;  // the client is gone, or the answer is full
    return std::move(output.held());
}

asio::awaitable<std::optional<std::string>> AdbRemote::_run_known_command(std::string command,
                                                                          adb::AdbInterface& adb,
                                                                          double timeout) {
    const std::optional<KnownCommand> known = split_known_command(command);
    if (!known) {
        _refuse(fmt::format(LOG_SPLIT_HTTP_COMMAND_FAILED_ERROR, cut_for_log(command)));
        co_return std::nullopt;
    }
    const std::string& serial = known->serial;
    const std::string& action_name = known->action;
    if (_scope.serial.empty() || serial != _scope.serial) {
        _refuse(fmt::format(LOG_HTTP_ACTION_OTHER_DEVICE_ERROR, cut_for_log(action_name), cut_for_log(serial),
                            _scope.serial));
        co_return std::nullopt;
    }
    Parameters parameters;
    if (!known->parameters.empty()) parameters = split_at_most(known->parameters, ',', std::string::npos);
    adb.set_serial(serial);

    const auto action = _action_list.find(action_name);
    if (action == _action_list.end()) {
        _refuse(fmt::format(LOG_UNKNOWN_HTTP_ACTION_ERROR, cut_for_log(action_name), cut_for_log(command)));
        co_return std::nullopt;
    }
    _log_runs(command);
    _logger->info(LOG_EXECUTING_HTTP_ACTION, action_name, serial, fmt::format("{:.0f}", timeout));
    const Action run = action->second;
    std::optional<std::string> result = co_await (this->*run)(std::move(parameters), serial, adb, timeout);
    co_return result;
}

std::optional<std::string> AdbRemote::_single_parameter(const std::string& action,
                                                        const Parameters& parameters,
                                                        const char* parameter_name) {
    if (parameters.size() == 1 && acceptable_parameter(parameters[0])) return parameters[0];
    _refuse(fmt::format(LOG_HTTP_ACTION_NO_PARAMS_ERROR, action, parameter_name));
    return std::nullopt;
}

void AdbRemote::_refuse(std::string_view message) {
    log_refusal(_context, *_logger, spdlog::level::err, message);
}

void AdbRemote::_log_runs(std::string_view command) {
    if (_context.refusals) _context.refusals->served(_context.peer);
    _logger->info(LOG_REMOTE_COMMAND_RUNS, _scope.serial, _context.peer.empty() ? "?" : _context.peer,
                  cut_for_log(command));
}

asio::awaitable<std::optional<std::string>> AdbRemote::_install_app(Parameters parameters, std::string serial,
                                                                    adb::AdbInterface& adb, double timeout) {
    std::optional<std::string> path = _single_parameter("install_app", parameters, PATH_PARAMETER);
    if (path && !acceptable_install_path(*path)) {
        _refuse(fmt::format(LOG_HTTP_ACTION_NO_PARAMS_ERROR, "install_app", PATH_PARAMETER));
        path.reset();
    }
    if (!path) co_return std::nullopt;

    const bool exists = co_await adb.file_exists(*path, timeout);
    if (!exists) {
        _logger->error(LOG_HTTP_ACTION_INSTALL_NOT_EXIST_ERROR, *path, serial);
        co_return std::nullopt;
    }
    const std::string copy_path = std::string(device::PHONE_STORAGE_PATH) + std::string(file_name_of(*path));
    const bool copied = co_await adb.copy_file(*path, copy_path, timeout);
    if (!copied) {
        _logger->error(LOG_HTTP_ACTION_COPY_FAILED_ERROR, *path, copy_path, serial);
        co_return std::nullopt;
    }
    const bool installed = co_await adb.install_on_device(copy_path, timeout);
    if (!installed) {
        _logger->error(LOG_HTTP_ACTION_INSTALL_FAILED_ERROR, copy_path, serial);
        co_return std::nullopt;
    }
    co_return _success_key;
}

asio::awaitable<std::optional<std::string>> AdbRemote::_uninstall_app(Parameters parameters,
                                                                      std::string serial,
                                                                      adb::AdbInterface& adb,
                                                                      double timeout) {
    const std::optional<std::string> package =
        _single_parameter("uninstall_app", parameters, PACKAGE_PARAMETER);
    if (!package) co_return std::nullopt;
    const bool exists = co_await adb.package_exists(*package, timeout);
    if (!exists) {
        _logger->error(LOG_HTTP_ACTION_PACKAGE_EXIST_ERROR, "uninstall_app", *package, serial);
        co_return std::nullopt;
    }
    const bool uninstalled = co_await adb.uninstall(*package, timeout);
    if (!uninstalled) {
        _logger->error(LOG_HTTP_ACTION_UNINSTALL_FAILED_ERROR, *package, serial);
        co_return std::nullopt;
    }
    co_return _success_key;
}

asio::awaitable<std::optional<std::string>> AdbRemote::_kill_app(Parameters parameters, std::string serial,
                                                                 adb::AdbInterface& adb, double timeout) {
    const std::optional<std::string> package = _single_parameter("kill_app", parameters, PACKAGE_PARAMETER);
    if (!package) co_return std::nullopt;
    const bool running = co_await adb.check_apk_running(*package, timeout);
    if (!running) {
        _logger->error(LOG_HTTP_ACTION_KILL_NOT_RUNNING_ERROR, *package, serial);
        co_return std::nullopt;
    }
    const bool stopped = co_await adb.disable_running_apk(*package, timeout);
    if (!stopped) {
        _logger->error(LOG_HTTP_ACTION_KILL_FAILED_ERROR, *package, serial);
        co_return std::nullopt;
    }
    co_return _success_key;
}

asio::awaitable<std::optional<std::string>> AdbRemote::_launch_app(Parameters parameters, std::string serial,
                                                                   adb::AdbInterface& adb, double timeout) {
    const std::optional<std::string> package = _single_parameter("launch_app", parameters, PACKAGE_PARAMETER);
    if (!package) co_return std::nullopt;
    const std::optional<std::string> activity = co_await adb.resolve_package_activity(*package, timeout);
    if (!activity) {
        _logger->error(LOG_HTTP_ACTION_LAUNCH_FAILED_ERROR, *package, serial);
        co_return std::nullopt;
    }
    const bool started = co_await adb.start_apk_activity(*activity, timeout);
    if (!started) {
        _logger->error(LOG_HTTP_ACTION_LAUNCH_FAILED_ERROR, *activity, serial);
        co_return std::nullopt;
    }
    co_return _success_key;
}

asio::awaitable<std::optional<std::string>> AdbRemote::_list_apps(Parameters, std::string serial,
                                                                  adb::AdbInterface& adb, double timeout) {
    const std::string device_name = co_await adb.get_prop(std::string(MODEL_PROPERTY), timeout);
    const std::optional<std::vector<std::string>> packages = co_await adb.list_packages(timeout);
    if (!packages || packages->empty()) {
        _logger->error(LOG_HTTP_ACTION_GET_PACKAGES_FAILED_ERROR, serial);
        co_return std::nullopt;
    }
    co_return app_list_text(device_name, *packages);
}

}  // namespace telvane::remote_command
