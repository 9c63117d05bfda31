// The adb server's host and device services over its socket, as the adb client program speaks
// them: each operation opens its own connection to the server, and every operation but
// track_devices ends within the client's time limit (its socket closed, AdbError(timed_out)).
// A device service first switches the connection to the device (host:transport:<serial>, or
// host:transport-any for an empty serial) and waits for that OKAY before naming the service:
// the server drops a service request sent before it has answered the switch.
//
// Failures are AdbError (error.hpp): server_not_running when nothing listens on the port (the
// caller may run `adb start-server` and try again), failed with the server's or device's FAIL
// text, protocol_error, connection_closed, timed_out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/connection.hpp"
#include "adb/shell_stream.hpp"
#include "adb/wire.hpp"

namespace telvane::adb {

// The port of ANDROID_ADB_SERVER_PORT (parse_server_port); throws AdbError(invalid_server_port)
// for a value the adb client would refuse.
std::uint16_t server_port_from_environment();

struct ShellResult {
    std::string out;
    std::string err;
    // None when the stream ended before the exit packet (the device went away).
    std::optional<int> exit_status;
};

struct SyncStat {
    std::uint32_t mode = 0;  // 0 when the path does not exist
    std::uint32_t size = 0;
    std::uint32_t mtime = 0;
};

class ServerClient {
  public:
    static constexpr std::chrono::seconds DEFAULT_TIME_LIMIT{30};

    explicit ServerClient(std::uint16_t port,
                          std::chrono::steady_clock::duration time_limit = DEFAULT_TIME_LIMIT);

    std::uint16_t port() const { return _port; }
    std::chrono::steady_clock::duration time_limit() const { return _time_limit; }

    // Host services.
    // host:version: the server's protocol version (41 for adb 1.0.41).
    boost::asio::awaitable<int> version() const;
    // host:devices-l: every device the server knows, in its order, whatever its state.
    boost::asio::awaitable<std::vector<DeviceEntry>> devices() const;
    // host-serial:<serial>:features (host:features for an empty serial).
    boost::asio::awaitable<std::vector<std::string>> features(std::string serial) const;
    // <host-serial:<serial>|host>:forward[:norebind]:<local>;<remote>, e.g. local "tcp:7000".
    // Answers the port the server resolved ("tcp:0" asks it to pick one), or the empty text.
    boost::asio::awaitable<std::string> forward(std::string serial, std::string local, std::string remote,
                                                bool no_rebind = false) const;
    // <host-serial:<serial>|host>:killforward:<local>.
    boost::asio::awaitable<void> kill_forward(std::string serial, std::string local) const;
    // A host service that answers a status then a length-prefixed text (host:list-forward, ...).
    boost::asio::awaitable<std::string> host_query(std::string service) const;

    // Device services.
    // host:transport then `service`, both answered OKAY; the connection is the service's stream.
    // Only the opening is bound by the time limit.
    boost::asio::awaitable<Connection> open_device_service(std::string serial, std::string service) const;
    // shell,v2,raw:<command>: `input` is sent as the command's standard input, then closed.
    // Packets of ids the shell protocol does not send to a client are skipped.
    boost::asio::awaitable<ShellResult> shell_v2(std::string serial, std::string command,
                                                 std::string input = {}) const;
    // shell:<command> for a device without shell_v2: its output (stdout and stderr mixed) to the end.
    boost::asio::awaitable<std::string> shell(std::string serial, std::string command) const;
    // exec:<command>: its raw standard output to the end.
    boost::asio::awaitable<std::string> exec(std::string serial, std::string command) const;

    // The adb program's view of a shell command: shell,v2,raw:<command> (`shell_protocol`) or
    // shell:<command>, its standard output and standard error together in the order the device
    // sent them, appended to `output` as they arrive, so that what came before the time limit is
    // kept. Ends at the exit packet or the end of the stream.
    boost::asio::awaitable<void> shell_output(std::string serial, std::string command, bool shell_protocol,
                                              std::string& output) const;
    // exec:<command>: `input` is sent first (the command reads it as its standard input), then the
    // output is appended to `output` as it arrives, up to the end of the stream.
    boost::asio::awaitable<void> exec_output(std::string serial, std::string command, std::string input,
                                             std::string& output) const;
    // Opens a shell command whose output is read as it comes; only the opening is bound by the
    // time limit.
    boost::asio::awaitable<ShellStream> open_shell_stream(std::string serial, std::string command,
                                                          bool shell_protocol) const;
    // sync: SEND "<path>,<mode>", the bytes in DATA chunks of at most 64 KiB, DONE <mtime>; a FAIL
    // from the device throws AdbError(failed).
    boost::asio::awaitable<void> push(std::string serial, std::string data, std::string remote_path,
                                      std::uint32_t mode = 0100644, std::uint32_t mtime = 0) const;
    // sync: STAT.
    boost::asio::awaitable<SyncStat> stat(std::string serial, std::string remote_path) const;
    // sync: RECV: the file's bytes; a FAIL throws AdbError(failed).
    boost::asio::awaitable<std::string> pull(std::string serial, std::string remote_path) const;
    // reverse:forward[:norebind]:<remote>;<local>: the port the device resolved, or the empty text.
    boost::asio::awaitable<std::string> reverse_forward(std::string serial, std::string remote,
                                                        std::string local, bool no_rebind = false) const;
    // reverse:killforward:<remote>.
    boost::asio::awaitable<void> reverse_kill_forward(std::string serial, std::string remote) const;
    // reboot:<target>: returns once the device has closed the stream.
    boost::asio::awaitable<void> reboot(std::string serial, std::string target = {}) const;

    // host:track-devices-l: calls `on_list` with the whole device list at once and at every change,
    // until it returns false (then returns) or the stream ends (AdbError(connection_closed)).
    // The time limit bounds only the connection and the server's OKAY; cancel the coroutine to
    // stop following earlier.
    boost::asio::awaitable<void> track_devices(
        std::function<bool(const std::vector<DeviceEntry>&)> on_list) const;

  private:
    std::uint16_t _port;
    std::chrono::steady_clock::duration _time_limit;
};

}  // namespace telvane::adb
