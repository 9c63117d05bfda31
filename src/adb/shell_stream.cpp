#include "adb/shell_stream.hpp"

#include <boost/system/system_error.hpp>
#include <utility>

#include "adb/error.hpp"
#include "adb/wire.hpp"

namespace telvane::adb {

namespace asio = boost::asio;

ShellStream::ShellStream(Connection connection, bool shell_protocol)
    : _connection(std::move(connection)), _shell_protocol(shell_protocol) {}

asio::awaitable<std::optional<std::string>> ShellStream::read_some() {
    if (_closed || _ended) co_return std::nullopt;
    std::optional<std::string> bytes;
    try {
        if (!_shell_protocol) {
            bytes = co_await _connection.read_some();
        } else {
            while (true) {
                std::optional<ShellPacket> packet = co_await _connection.read_shell_packet_or_end();
                if (!packet || packet->id == shell_id::EXIT) break;
                if (packet->id == shell_id::STDOUT || packet->id == shell_id::STDERR) {
                    bytes = std::move(packet->payload);
                    break;
                }
                // Other ids are not sent to a client: skipped whole.
            }
        }
    } catch (const boost::system::system_error&) {
        // A read cut short by close() ends the stream quietly; any other failure is the caller's.
        if (!_closed) throw;
    }
    if (!bytes || _closed) {
        _ended = true;
        co_return std::nullopt;
    }
    co_return bytes;
}

void ShellStream::close() {
    if (_closed) return;
    _closed = true;
    _connection.close();
}

}  // namespace telvane::adb
