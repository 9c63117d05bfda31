#include "adb/server_client.hpp"

#include <cstdlib>
#include <utility>

#include "adb/error.hpp"
#include "adb/time_limit.hpp"

namespace telvane::adb {

namespace asio = boost::asio;

namespace {

// Asks a host service: connected, requested, answered OKAY.
asio::awaitable<Connection> connect_host(std::uint16_t port, std::string service) {
    // The order is fixed: the status read here answers the request just sent, and a FAIL leaves by
    // exception, so callers receive a connection whose service was accepted.
    Connection connection = co_await Connection::connect(port);
    co_await connection.send_request(service);
    co_await connection.read_status();
    co_return connection;
}

// Start of a host service that concerns one device: serial "A1" gives "host-serial:A1", and
// callers append ":features" or ":forward:...". This form is answered by the server itself, unlike
// the transport switch in open_device.
std::string host_prefix(const std::string& serial) {
    return serial.empty() ? std::string("host") : "host-serial:" + serial;
}

asio::awaitable<Connection> open_device(std::uint16_t port, std::string serial, std::string service) {
    // Built before the co_await: GCC 12 destroys a class temporary of a conditional expression
    // twice when it is an argument inside a co_await expression.
    std::string transport = serial.empty() ? std::string("host:transport-any") : "host:transport:" + serial;
    Connection connection = co_await connect_host(port, std::move(transport));
    // After the switch is accepted, the same socket takes a second request, and the next status
    // answers that one. A FAIL can therefore come from either step: no such device, or a service
    // that was refused.
    co_await connection.send_request(service);
    co_await connection.read_status();
    co_return connection;
}

// For services whose whole answer is one text; the connection is not used again after it.
asio::awaitable<std::string> query(std::uint16_t port, std::string service) {
    Connection connection = co_await connect_host(port, std::move(service));
    co_return co_await connection.read_length_prefixed();
}

// forward and reverse:forward answer OKAY for the request, then OKAY or FAIL for the result, then
// perhaps the resolved port.
asio::awaitable<std::string> read_forward_result(Connection& connection) {
    // The OKAY for the request was already consumed while opening the connection, so this reads
    // the second status, the outcome of the forward itself.
    co_await connection.read_status();
    // A stream that ends here is not an error: no port was reported, and the caller gets an empty
    // text.
    std::optional<std::string> resolved = co_await connection.read_length_prefixed_or_end();
    co_return resolved.value_or(std::string());
}

asio::awaitable<std::string> forward_on(std::uint16_t port, std::string service) {
    Connection connection = co_await connect_host(port, std::move(service));
    co_return co_await read_forward_result(connection);
}

asio::awaitable<void> kill_forward_on(std::uint16_t port, std::string service) {
    Connection connection = co_await connect_host(port, std::move(service));
    // The second status again, as in read_forward_result, but with no text to follow. Without this
    // read, a FAIL for an unknown forward would go unnoticed.
    co_await connection.read_status();
}

asio::awaitable<ShellResult> run_shell_v2(std::uint16_t port, std::string serial, std::string command,
                                          std::string input) {
    Connection connection = co_await open_device(port, std::move(serial), "shell,v2,raw:" + command);
    std::string request;
    // Cuts the input into packets of at most SYNC_DATA_MAX bytes. At 64 KiB each, 150000 bytes
    // become packets of 65536, 65536 and 18928. Empty input adds none.
    for (std::size_t at = 0; at < input.size(); at += SYNC_DATA_MAX)
        request += encode_shell_packet(shell_id::STDIN, std::string_view(input).substr(at, SYNC_DATA_MAX));
    // Sent even when there is no input, so that a command reading its standard input sees the end
    // instead of waiting.
    request += encode_shell_packet(shell_id::CLOSE_STDIN, {});
    co_await connection.send(request);

    ShellResult result;
    // Output and error packets may alternate in any order; each text keeps its own order, but how
    // the two were interleaved is lost.
    while (true) {
        std::optional<ShellPacket> packet = co_await connection.read_shell_packet_or_end();
        if (!packet) co_return result;  // the device went away before its exit status
        switch (packet->id) {
            case shell_id::STDOUT:
                result.out += packet->payload;
                break;
            case shell_id::STDERR:
                result.err += packet->payload;
                break;
            case shell_id::EXIT:
                // The status is the first payload byte, so an empty payload must be rejected
                // before it is indexed.
                if (packet->payload.empty())
                    throw AdbError(Errc::protocol_error, "shell exit packet without a status");
                // Where char is signed, a status of 255 would become -1 without this cast.
                result.exit_status = static_cast<unsigned char>(packet->payload[0]);
                co_return result;
            default:
                break;  // not for a client (stdin, window size) or unknown: skipped whole
        }
    }
}

asio::awaitable<void> shell_into(std::uint16_t port, std::string serial, std::string command,
                                 bool shell_protocol, std::string& output) {
    if (!shell_protocol) {
        Connection connection = co_await open_device(port, std::move(serial), "shell:" + command);
        while (std::optional<std::string> bytes = co_await connection.read_some())
            output += *bytes;
        co_return;
    }
    Connection connection = co_await open_device(port, std::move(serial), "shell,v2,raw:" + command);
    // The command's standard input is empty, as the adb program's is when it runs without one.
    co_await connection.send(encode_shell_packet(shell_id::CLOSE_STDIN, {}));
    while (std::optional<ShellPacket> packet = co_await connection.read_shell_packet_or_end()) {
        if (packet->id == shell_id::STDOUT || packet->id == shell_id::STDERR) output += packet->payload;
        if (packet->id == shell_id::EXIT) co_return;
    }
}

asio::awaitable<void> exec_into(std::uint16_t port, std::string serial, std::string command,
                                std::string input, std::string& output) {
    Connection connection = co_await open_device(port, std::move(serial), "exec:" + command);
    for (std::size_t at = 0; at < input.size(); at += SYNC_DATA_MAX)
        co_await connection.send(std::string_view(input).substr(at, SYNC_DATA_MAX));
    while (std::optional<std::string> bytes = co_await connection.read_some())
        output += *bytes;
}

asio::awaitable<ShellStream> open_stream(std::uint16_t port, std::string serial, std::string command,
                                         bool shell_protocol) {
    std::string service = (shell_protocol ? "shell,v2,raw:" : "shell:") + command;
    Connection connection = co_await open_device(port, std::move(serial), std::move(service));
    if (shell_protocol) co_await connection.send(encode_shell_packet(shell_id::CLOSE_STDIN, {}));
    co_return ShellStream(std::move(connection), shell_protocol);
}

// These services send bare output with no packets around it, so the end of the stream is the only
// sign of completion and no exit status is available.
asio::awaitable<std::string> run_to_end(std::uint16_t port, std::string serial, std::string service) {
    Connection connection = co_await open_device(port, std::move(serial), std::move(service));
    co_return co_await connection.read_to_end();
}

asio::awaitable<void> run_push(std::uint16_t port, std::string serial, std::string data,
                               std::string remote_path, std::uint32_t mode, std::uint32_t mtime) {
    Connection connection = co_await open_device(port, std::move(serial), "sync:");
    try {
        co_await connection.send(encode_sync_send(remote_path, mode));
        // Chunks go out without waiting for an answer between them; the device replies once, after
        // the DONE. Empty data sends no DATA at all, and the DONE alone completes an empty file.
        for (std::size_t at = 0; at < data.size(); at += SYNC_DATA_MAX)
            co_await connection.send(encode_sync_data(std::string_view(data).substr(at, SYNC_DATA_MAX)));
        co_await connection.send(encode_sync_done(mtime));
    } catch (const AdbError& error) {
        // The device may refuse the file and close the stream before the last chunk: its FAIL is
        // the answer then.
        if (error.code() != Errc::connection_closed) throw;
    }
    // Reached after a full send and also after one cut short, where a FAIL still waiting in the
    // socket explains why. If there is none, this read throws connection_closed itself.
    const SyncReply reply = co_await connection.read_sync_reply();
    // FAIL is checked before the general mismatch so that the device's own reason reaches
    // server_message().
    if (reply.kind == SyncReply::Kind::fail)
        throw AdbError(Errc::failed, "adb push: " + reply.payload, reply.payload);
    if (reply.kind != SyncReply::Kind::okay)
        throw AdbError(Errc::protocol_error, "adb push: unexpected sync reply");
    // Ends the sync session politely; nothing is read after it.
    co_await connection.send(encode_sync_request("QUIT", {}));
}

asio::awaitable<SyncStat> run_stat(std::uint16_t port, std::string serial, std::string remote_path) {
    Connection connection = co_await open_device(port, std::move(serial), "sync:");
    co_await connection.send(encode_sync_request("STAT", remote_path));
    const SyncReply reply = co_await connection.read_sync_reply();
    // A missing path is not an error here: it comes back as a stat reply with mode 0, so callers
    // must look at the mode.
    if (reply.kind != SyncReply::Kind::stat)
        throw AdbError(Errc::protocol_error, "adb stat: unexpected sync reply");
    co_await connection.send(encode_sync_request("QUIT", {}));
    co_return SyncStat{reply.mode, reply.size, reply.mtime};
}

asio::awaitable<std::string> run_pull(std::uint16_t port, std::string serial, std::string remote_path) {
    Connection connection = co_await open_device(port, std::move(serial), "sync:");
    co_await connection.send(encode_sync_request("RECV", remote_path));
    std::string data;
    // DATA replies are joined in arrival order until DONE. The whole file is held in memory and
    // handed over only at the end, so a FAIL midway discards what had been gathered.
    while (true) {
        SyncReply reply = co_await connection.read_sync_reply();
        if (reply.kind == SyncReply::Kind::data) {
            data += reply.payload;
        } else if (reply.kind == SyncReply::Kind::done) {
            break;
        } else if (reply.kind == SyncReply::Kind::fail) {
            throw AdbError(Errc::failed, "adb pull: " + reply.payload, reply.payload);
        } else {
            throw AdbError(Errc::protocol_error, "adb pull: unexpected sync reply");
        }
    }
    co_await connection.send(encode_sync_request("QUIT", {}));
    co_return data;
}

asio::awaitable<std::string> run_reverse_forward(std::uint16_t port, std::string serial,
                                                 std::string service) {
    Connection connection = co_await open_device(port, std::move(serial), std::move(service));
    co_return co_await read_forward_result(connection);
}

asio::awaitable<void> run_reverse_kill_forward(std::uint16_t port, std::string serial, std::string service) {
    Connection connection = co_await open_device(port, std::move(serial), std::move(service));
    co_await connection.read_status();
}

asio::awaitable<void> run_reboot(std::uint16_t port, std::string serial, std::string target) {
    Connection connection = co_await open_device(port, std::move(serial), "reboot:" + target);
    // The text is discarded; reading serves to wait until the device ends the stream.
    co_await connection.read_to_end();
}

}  // namespace

std::uint16_t server_port_from_environment() {
    const char* value = std::getenv("ANDROID_ADB_SERVER_PORT");
    // An unset variable arrives here as a null pointer, so what that case means is decided by
    // parse_server_port.
    const std::optional<std::uint16_t> port = parse_server_port(value);
    if (!port)
        throw AdbError(Errc::invalid_server_port,
                       std::string("ANDROID_ADB_SERVER_PORT must be a port number: got \"") + value + "\"");
    return *port;
}

// Opens nothing: a server that is not running shows up at the first operation, not here.
ServerClient::ServerClient(std::uint16_t port, std::chrono::steady_clock::duration time_limit)
    : _port(port), _time_limit(time_limit) {}

asio::awaitable<int> ServerClient::version() const {
    const std::string text =
        co_await with_time_limit(query(_port, "host:version"), _time_limit, "host:version");
    // Checked before the conversion because stoul would also take leading blanks, a sign or "0x",
    // and would ignore trailing text. "0029" passes and gives 41; four digits reach at most 65535,
    // which fits an int.
    if (text.size() != 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw AdbError(Errc::protocol_error, "host:version: not four hex digits: " + text);
    co_return static_cast<int>(std::stoul(text, nullptr, 16));
}

asio::awaitable<std::vector<DeviceEntry>> ServerClient::devices() const {
    // Parsing happens after host_query has returned, so the time limit covers the exchange and not
    // the parsing.
    co_return parse_device_list(co_await host_query("host:devices-l"));
}

asio::awaitable<std::vector<std::string>> ServerClient::features(std::string serial) const {
    co_return parse_features(co_await host_query(host_prefix(serial) + ":features"));
}

asio::awaitable<std::string> ServerClient::host_query(std::string service) const {
    // The label is copied first because the service is moved in the same call, and the order in
    // which arguments are evaluated is unspecified. The other methods prepare their label
    // beforehand for the same reason.
    std::string what = service;
    co_return co_await with_time_limit(query(_port, std::move(service)), _time_limit, std::move(what));
}

asio::awaitable<std::string> ServerClient::forward(std::string serial, std::string local, std::string remote,
                                                   bool no_rebind) const {
    // Serial "A1", local "tcp:0", remote "tcp:7000" and no_rebind give
    // "host-serial:A1:forward:norebind:tcp:0;tcp:7000". The local end comes first.
    std::string service =
        host_prefix(serial) + ":forward:" + (no_rebind ? "norebind:" : "") + local + ";" + remote;
    std::string what = service;
    co_return co_await with_time_limit(forward_on(_port, std::move(service)), _time_limit, std::move(what));
}

asio::awaitable<void> ServerClient::kill_forward(std::string serial, std::string local) const {
    // The local text must name the same end that forward was given; for "tcp:0" that is the port
    // it resolved.
    std::string service = host_prefix(serial) + ":killforward:" + local;
    std::string what = service;
    co_await with_time_limit(kill_forward_on(_port, std::move(service)), _time_limit, std::move(what));
}

// The connection moves out to the caller, who then owns the stream and must bound its own reads.
asio::awaitable<Connection> ServerClient::open_device_service(std::string serial, std::string service) const {
    std::string what = service;
    co_return co_await with_time_limit(open_device(_port, std::move(serial), std::move(service)), _time_limit,
                                       std::move(what));
}

// The limit covers the command's whole run, not just its start. One that runs longer ends in
// timed_out, and the output collected so far is lost with the coroutine.
asio::awaitable<ShellResult> ServerClient::shell_v2(std::string serial, std::string command,
                                                    std::string input) const {
    std::string what = "shell,v2,raw:" + command;
    co_return co_await with_time_limit(
        run_shell_v2(_port, std::move(serial), std::move(command), std::move(input)), _time_limit,
        std::move(what));
}

// No exit status comes back, so a failed command can be recognised only by its output.
asio::awaitable<std::string> ServerClient::shell(std::string serial, std::string command) const {
    std::string service = "shell:" + command;
    std::string what = service;
    co_return co_await with_time_limit(run_to_end(_port, std::move(serial), std::move(service)), _time_limit,
                                       std::move(what));
}

asio::awaitable<std::string> ServerClient::exec(std::string serial, std::string command) const {
    std::string service = "exec:" + command;
    std::string what = service;
    co_return co_await with_time_limit(run_to_end(_port, std::move(serial), std::move(service)), _time_limit,
                                       std::move(what));
}

asio::awaitable<void> ServerClient::shell_output(std::string serial, std::string command, bool shell_protocol,
                                                 std::string& output) const {
    std::string what = (shell_protocol ? "shell,v2,raw:" : "shell:") + command;
    co_await with_time_limit(shell_into(_port, std::move(serial), std::move(command), shell_protocol, output),
                             _time_limit, std::move(what));
}

asio::awaitable<void> ServerClient::exec_output(std::string serial, std::string command, std::string input,
                                                std::string& output) const {
    std::string what = "exec:" + command;
    co_await with_time_limit(
        exec_into(_port, std::move(serial), std::move(command), std::move(input), output), _time_limit,
        std::move(what));
}

asio::awaitable<ShellStream> ServerClient::open_shell_stream(std::string serial, std::string command,
                                                             bool shell_protocol) const {
    std::string what = "shell stream:" + command;
    co_return co_await with_time_limit(
        open_stream(_port, std::move(serial), std::move(command), shell_protocol), _time_limit,
        std::move(what));
}

// One limit spans opening, all chunks and the device's reply, so a large file on a slow link needs
// a client with a longer limit.
asio::awaitable<void> ServerClient::push(std::string serial, std::string data, std::string remote_path,
                                         std::uint32_t mode, std::uint32_t mtime) const {
    std::string what = "sync: SEND " + remote_path;
    co_await with_time_limit(
        run_push(_port, std::move(serial), std::move(data), std::move(remote_path), mode, mtime), _time_limit,
        std::move(what));
}

asio::awaitable<SyncStat> ServerClient::stat(std::string serial, std::string remote_path) const {
    std::string what = "sync: STAT " + remote_path;
    co_return co_await with_time_limit(run_stat(_port, std::move(serial), std::move(remote_path)),
                                       _time_limit, std::move(what));
}

// As with push, the limit applies to the transfer as a whole and does not restart with each chunk.
asio::awaitable<std::string> ServerClient::pull(std::string serial, std::string remote_path) const {
    std::string what = "sync: RECV " + remote_path;
    co_return co_await with_time_limit(run_pull(_port, std::move(serial), std::move(remote_path)),
                                       _time_limit, std::move(what));
}

asio::awaitable<std::string> ServerClient::reverse_forward(std::string serial, std::string remote,
                                                           std::string local, bool no_rebind) const {
    // The ends are swapped compared with forward: the device's end comes first, as in
    // "reverse:forward:tcp:7100;tcp:7000". The serial is absent because open_device has already
    // chosen the device.
    std::string service =
        std::string("reverse:forward:") + (no_rebind ? "norebind:" : "") + remote + ";" + local;
    std::string what = service;
    co_return co_await with_time_limit(run_reverse_forward(_port, std::move(serial), std::move(service)),
                                       _time_limit, std::move(what));
}

// Asks the device, not the server, to drop the forward, which is why it goes through open_device.
asio::awaitable<void> ServerClient::reverse_kill_forward(std::string serial, std::string remote) const {
    std::string service = "reverse:killforward:" + remote;
    std::string what = service;
    co_await with_time_limit(run_reverse_kill_forward(_port, std::move(serial), std::move(service)),
                             _time_limit, std::move(what));
}

asio::awaitable<void> ServerClient::reboot(std::string serial, std::string target) const {
    std::string what = "reboot:" + target;
    co_await with_time_limit(run_reboot(_port, std::move(serial), std::move(target)), _time_limit,
                             std::move(what));
}

asio::awaitable<void> ServerClient::track_devices(
    std::function<bool(const std::vector<DeviceEntry>&)> on_list) const {
    // The limit ends with this statement. The loop below may wait for hours between changes, so it
    // runs without one.
    Connection connection = co_await with_time_limit(connect_host(_port, "host:track-devices-l"), _time_limit,
                                                     "host:track-devices-l");
    while (true) {
        std::optional<std::string> list = co_await connection.read_length_prefixed_or_end();
        if (!list)
            throw AdbError(Errc::connection_closed, "host:track-devices-l: the adb server ended the stream");
        // The callback runs inside this coroutine, and the next list is not read until it returns;
        // lists arriving meanwhile wait in the connection. Returning destroys the connection,
        // which ends the subscription.
        if (!on_list(parse_device_list(*list))) co_return;
    }
}

}  // namespace telvane::adb
