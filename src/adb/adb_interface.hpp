// The one place that talks to adb: what every adb operation asks of the adb server, and what its
// answer means.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adb/constants.hpp"
#include "adb/process_runner.hpp"
#include "adb/server_client.hpp"
#include "adb/shell_stream.hpp"

namespace telvane::adb {

// What a forward or reverse gave: whether adb set the port up, and what it printed.
struct PortOpening {
    bool opened = false;
    std::string output;
};

// Speaks for one device serial, or for none. Each operation is the adb command whose words it logs
// (`-s <serial>` first when the serial is not empty, as the adb program would be given them), but
// it speaks the adb server's socket protocol itself, as the adb program does, instead of starting
// that program: host services on the server (port: ANDROID_ADB_SERVER_PORT, else 5037), then the
// switch to the device (host:transport:<serial>, any device for an empty serial) and its service:
// shell,v2 (plain shell: for a device without the shell_v2 feature), exec:, sync:, reverse:.
// The output an operation reads is what the adb program would have printed for the same answers
// (its error texts included), so every operation's test of its output is the program's.
// Parameters that end up in a device-side shell line (adb shell ...) are quoted for the device's
// shell, so a package name, path or setting cannot change what it runs.
//
// When the server does not answer, `adb start-server` is run (one at a time for the whole process,
// ServerStarter) and the operation tries once more. Only dispatch_sync_request still runs the adb
// program.
//
// Operations answer what the output says: a failure that the server or the device reports
// becomes the operation's failure value, never an error. An operation that passes its time limit
// is logged as a time-out, its socket is closed (which ends the device-side command) and it reads
// as the empty output. Errors of the runner itself do reach the caller: std::system_error when
// the adb program is needed (to start the server, or for dispatch_sync_request) and cannot be
// started, OutputDecodeError when the output is not UTF-8, RunCancelledError when the thread's
// RunCanceller ended it. Without a serial, every operation except get_devices,
// dispatch_sync_request and set_serial does nothing and answers its fallback (false, the empty
// text, nothing or nullptr).
//
// The asynchronous operations run on the executor of the coroutine that awaits them (the shared
// loop, or the private loop of a remote command request); the instance must outlive them. Any
// number of them may run at once. The serial is set before the operations are used: set_serial is
// not synchronised with running operations.
//
// `timeout` is the time limit in seconds of each adb command of an operation. An operation that
// takes `cause` writes there, when it answers its failure value, what adb or the device said
// (parsers::failure_cause; for the checks only adb's errors, parsers::error_cause), or
// "timed out after <timeout> s"; and clears it when it answers success. Empty when nothing was
// said. The text comes from the device: it is bounded and on one line, but not trusted.
class AdbInterface {
  public:
    // adb_command is the adb program's path (for `adb start-server` and dispatch_sync_request);
    // results and failures go to `logger`.
    AdbInterface(std::optional<std::string> serial, std::string adb_command,
                 std::shared_ptr<spdlog::logger> logger);

    void set_serial(std::optional<std::string> serial);
    const std::optional<std::string>& serial() const { return _serial; }
    const std::string& adb_command() const { return _adb_command; }
    const std::shared_ptr<spdlog::logger>& logger() const { return _logger; }

    // Device state and input
    boost::asio::awaitable<std::vector<std::string>> get_devices();
    boost::asio::awaitable<std::string> get_prop(std::string prop, double timeout = SHELL_TIMEOUT);
    boost::asio::awaitable<bool> check_device_booted(double timeout = SHELL_TIMEOUT,
                                                     std::string* cause = nullptr);
    boost::asio::awaitable<bool> check_for_wifi(double timeout = SHELL_TIMEOUT, std::string* cause = nullptr);
    boost::asio::awaitable<bool> check_screen_on(double timeout = SHELL_TIMEOUT,
                                                 std::string* cause = nullptr);
    boost::asio::awaitable<bool> check_screen_unlocked(double timeout = SHELL_TIMEOUT,
                                                       std::string* cause = nullptr);
    boost::asio::awaitable<bool> check_for_window(std::string keyword, double timeout = SHELL_TIMEOUT,
                                                  std::string* cause = nullptr);
    boost::asio::awaitable<bool> send_key_event(std::string key_event, double timeout = SHELL_TIMEOUT,
                                                std::string* cause = nullptr);
    // The key of the Android key code, pressed (`input keyevent`). Unlike send_key_event, a
    // command that passed its time limit reads as a failure; so do input_text's and put_setting's.
    boost::asio::awaitable<bool> press_key(int key_code, double timeout = SHELL_TIMEOUT,
                                           std::string* cause = nullptr);
    // Types `text` into the focused field (`input text`, a space sent as "%s", which input reads
    // as one), quoted for the device's shell as one word.
    boost::asio::awaitable<bool> input_text(std::string text, double timeout = SHELL_TIMEOUT,
                                            std::string* cause = nullptr);
    // `settings put <name_space> <key> <value>`, each quoted for the device's shell.
    boost::asio::awaitable<bool> put_setting(std::string name_space, std::string key, std::string value,
                                             double timeout = SHELL_TIMEOUT, std::string* cause = nullptr);
    // The bytes `screencap -p` prints (exec:, so nothing on the way changes them): a PNG, at most
    // `max_bytes`. Nothing, with the reason in `cause`, when adb or the device refused, the output
    // grew past `max_bytes` or the time limit passed.
    boost::asio::awaitable<std::optional<std::string>> screencap(std::size_t max_bytes,
                                                                 double timeout = SHELL_TIMEOUT,
                                                                 std::string* cause = nullptr);
    boost::asio::awaitable<bool> reboot_device();
    boost::asio::awaitable<bool> shutdown_device();

    // Packages and apps
    boost::asio::awaitable<bool> package_exists(std::string package, double timeout = SHELL_TIMEOUT,
                                                std::string* cause = nullptr);
    // Lines of the form `package:<apk path>=<package>`; nothing without a serial.
    boost::asio::awaitable<std::optional<std::vector<std::string>>> list_packages(
        double timeout = SHELL_TIMEOUT);
    // Installs the host file `dir_path`/`package`.
    boost::asio::awaitable<bool> install(std::string dir_path, std::string package,
                                         double timeout = SHELL_TIMEOUT, std::string* cause = nullptr);
    boost::asio::awaitable<bool> install_on_device(std::string path, double timeout = SHELL_TIMEOUT);
    boost::asio::awaitable<bool> uninstall(std::string package, double timeout = SHELL_TIMEOUT,
                                           std::string* cause = nullptr);
    boost::asio::awaitable<bool> grant_props(std::string package, std::string prop,
                                             double timeout = SHELL_TIMEOUT, std::string* cause = nullptr);
    boost::asio::awaitable<bool> set_app_ops(std::string opp, std::string package_name, std::string action,
                                             double timeout = SHELL_TIMEOUT, std::string* cause = nullptr);
    // Replaces the whole list of enabled accessibility services.
    boost::asio::awaitable<bool> set_accessibility_setting(std::string package,
                                                           double timeout = SHELL_TIMEOUT,
                                                           std::string* cause = nullptr);
    boost::asio::awaitable<bool> start_apk(std::string activity, std::string main_class, std::string invoker,
                                           double timeout = SHELL_TIMEOUT, std::string* cause = nullptr);
    boost::asio::awaitable<bool> start_apk_activity(std::string activity, double timeout = SHELL_TIMEOUT);
    // The launchable activity's component name; nothing when none is found.
    boost::asio::awaitable<std::optional<std::string>> resolve_package_activity(
        std::string package, double timeout = SHELL_TIMEOUT);
    boost::asio::awaitable<bool> check_apk_running(std::string package, double timeout = SHELL_TIMEOUT);
    boost::asio::awaitable<bool> disable_running_apk(std::string package, double timeout = SHELL_TIMEOUT);

    // Input methods
    boost::asio::awaitable<bool> enable_ime(std::string service, double timeout = SHELL_TIMEOUT,
                                            std::string* cause = nullptr);
    boost::asio::awaitable<bool> set_ime(std::string service, double timeout = SHELL_TIMEOUT,
                                         std::string* cause = nullptr);

    // Files. Device paths use forward slashes; host paths the host system's form.
    boost::asio::awaitable<bool> file_exists(std::string file_path, double timeout = SHELL_TIMEOUT);
    // The text of the device file `dir_path`/`file_name`, or the device's error text. What it reads
    // may hold a password, so neither its result line nor a time-out record shows the output.
    boost::asio::awaitable<std::string> read_file(std::string dir_path, std::string file_name,
                                                  double timeout = SHELL_TIMEOUT);
    boost::asio::awaitable<bool> push(std::string from_dir, std::string from_name, std::string to_dir,
                                      std::string to_name, double timeout = SHELL_TIMEOUT,
                                      std::string* cause = nullptr);
    boost::asio::awaitable<bool> copy_file(std::string src_path, std::string dest_path,
                                           double timeout = SHELL_TIMEOUT);
    // Renames a file on the device (one rename within a folder: readers see the old file or the
    // new one, never a part of it). True when the device confirmed the rename: `mv` printed
    // nothing and the device then printed a mark (a device that left prints nothing at all).
    boost::asio::awaitable<bool> move_file(std::string src_path, std::string dest_path,
                                           double timeout = SHELL_TIMEOUT, std::string* cause = nullptr);

    // Port forwarding; the host side listens on every interface.
    boost::asio::awaitable<bool> forward(int host_port, int device_port, double timeout = SHELL_TIMEOUT);
    // A forward (host port to device port) or, with `reverse`, a reverse (device port to host
    // port), with what adb printed: the reason when the port was not set up.
    boost::asio::awaitable<PortOpening> open_port(bool reverse, int host_port, int device_port,
                                                  double timeout = SHELL_TIMEOUT);
    boost::asio::awaitable<bool> unforward(int device_port, double timeout = SHELL_TIMEOUT);
    boost::asio::awaitable<bool> reverse(int host_port, int device_port, double timeout = SHELL_TIMEOUT);
    boost::asio::awaitable<bool> unreverse(int device_port, double timeout = SHELL_TIMEOUT);

    // Opens the device's log stream (what `adb logcat` runs on the device) as a long-lived shell
    // stream and hands it over: the caller reads it and closes it. nullptr, with the failure
    // logged with details, when it cannot be opened.
    boost::asio::awaitable<std::unique_ptr<ShellStream>> stream_logcat();

    // How many of this instance's conversations with the adb server have failed because the
    // process had no descriptor left (EMFILE, ENFILE: too many open files). Their answers are
    // what adb prints then (an error line), which says nothing of the device: a caller that
    // sees this count grow across an operation knows that its answer is no answer.
    std::uint64_t descriptor_shortages() const { return _descriptor_shortages->load(); }

    // Runs the device-side shell command line `line` (a fixed line of the caller's, never outside
    // input) and answers its output, of which at most `limit` bytes are read: the stream is closed
    // there (a cut multi-byte character at the end is left out). Logged at DEBUG. The empty text
    // without a serial or after the time limit.
    boost::asio::awaitable<std::string> shell_output_capped(std::string line, std::size_t limit,
                                                            double timeout = SHELL_TIMEOUT);

    // Runs adb with the words of `command` (split at white space), with no serial prefix, blocking
    // the calling thread; answers adb's output ("" after the time limit). Logs no result line.
    std::string dispatch_sync_request(const std::string& command, double timeout = SHELL_TIMEOUT);
    // The same, handing adb's output to `sink` as it comes (ProcessRunner::sync_stream_command).
    ProcessRunner::StreamedRun dispatch_sync_stream(const std::string& command, double timeout,
                                                    const ProcessRunner::OutputSink& sink);

  private:
    // What an operation asks of the server: it appends to `output` what the adb program would
    // have printed. AdbError(server_not_running) starts the server and the body runs once more.
    using Body = std::function<boost::asio::awaitable<void>(const ServerClient&, std::string& output)>;

    std::vector<std::string> _prefixed(const std::vector<std::string>& words) const;
    // Runs `body` within the time limit and logs the result line at `level`, with the output
    // unless `hide_output`; answers the output.
    // `cause`, when given, gets the time-out's cause, or is cleared.
    boost::asio::awaitable<std::string> _converse(std::vector<std::string> words,
                                                  spdlog::level::level_enum level, double timeout, Body body,
                                                  bool hide_output = false, std::string* cause = nullptr);
    boost::asio::awaitable<void> _attempt(std::uint16_t port, double timeout, const Body& body,
                                          std::string& output);
    // The shell command of `words` (`shell` and the words after it) with the program's output.
    boost::asio::awaitable<std::string> _run_shell(std::vector<std::string> words,
                                                   spdlog::level::level_enum level, double timeout,
                                                   bool hide_output = false, std::string* cause = nullptr);
    // A shell command that prints nothing when it succeeds: true then; false, with the cause,
    // for output or a time-out.
    boost::asio::awaitable<bool> _run_silent_shell(std::vector<std::string> words, double timeout,
                                                   std::string* cause);
    std::string _serial_text() const { return _serial.value_or(""); }
    // forward or reverse (`kind`), and their removal.
    boost::asio::awaitable<PortOpening> _open_port(const char* kind, int host_port, int device_port,
                                                   double timeout);
    boost::asio::awaitable<bool> _close_port(const char* kind, int device_port, double timeout);

    // The device's feature list, kept for a while: the server answers it from what the device
    // said when it connected, and one connection fewer per operation is a third of the
    // operation's cost. Forgotten when the device answers FAIL or goes away, and after a time.
    class FeatureCache;
    bool _has_serial() const { return _serial.has_value(); }
    bool _has_non_empty_serial() const { return _serial && !_serial->empty(); }

    std::string _adb_command;
    std::optional<std::string> _serial;
    std::shared_ptr<spdlog::logger> _logger;
    ProcessRunner _shell;  // dispatch_sync_request's
    std::shared_ptr<FeatureCache> _features;
    std::shared_ptr<std::atomic<std::uint64_t>> _descriptor_shortages =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

// True for the errors of a process out of descriptors: EMFILE and ENFILE.
bool is_descriptor_shortage(const boost::system::error_code& error);

}  // namespace telvane::adb
