// One TCP connection to the adb server: requests, status replies and the framed replies of
// wire.hpp, read through one buffer so that bytes that arrive together with a frame are kept for
// the next read. Its operations are coroutines on the executor of the coroutine that connects.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adb/wire.hpp"

namespace telvane::adb {

class Connection {
  public:
    explicit Connection(boost::asio::ip::tcp::socket socket);
    // A moved-from connection is closed and holds nothing.
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;

    // Connects to the adb server on 127.0.0.1:<port>. A refused connection throws
    // AdbError(Errc::server_not_running).
    static boost::asio::awaitable<Connection> connect(std::uint16_t port);

    boost::asio::awaitable<void> send(std::string_view bytes);
    boost::asio::awaitable<void> send_request(std::string_view service);

    // OKAY returns; FAIL throws AdbError(Errc::failed) with the server's message.
    boost::asio::awaitable<void> read_status();
    boost::asio::awaitable<std::string> read_length_prefixed();
    // As read_length_prefixed, but the peer closing the connection between two frames gives none.
    boost::asio::awaitable<std::optional<std::string>> read_length_prefixed_or_end();
    // The next packet of the shell protocol; none when the peer closed between packets.
    boost::asio::awaitable<std::optional<ShellPacket>> read_shell_packet_or_end();
    boost::asio::awaitable<SyncReply> read_sync_reply();
    // Everything up to the peer's end of the stream (what was already buffered first).
    boost::asio::awaitable<std::string> read_to_end();
    // What is buffered, or else the next bytes that arrive; none at the peer's end of the stream.
    boost::asio::awaitable<std::optional<std::string>> read_some();

    boost::asio::ip::tcp::socket& socket() { return _socket; }
    void close();

  private:
    template <typename T>
    boost::asio::awaitable<std::optional<T>> _read_frame(Decoded<T> (*decode)(std::string_view),
                                                         std::string_view what);
    template <typename T>
    boost::asio::awaitable<T> _read_whole_frame(Decoded<T> (*decode)(std::string_view),
                                                std::string_view what);
    // Reads more bytes into the buffer; false at the peer's end of the stream.
    boost::asio::awaitable<bool> _fill();
    std::string_view _pending() const { return {_buffer.get() + _start, _end - _start}; }
    // Forgets what has been read.
    void _drop_pending() { _start = _end = 0; }

    boost::asio::ip::tcp::socket _socket;
    // Bytes read and not yet taken are [_start, _end) of a buffer of _capacity bytes, which is not
    // cleared before reads (a connection reads a few hundred bytes for most operations).
    std::unique_ptr<char[]> _buffer;
    std::size_t _capacity = 0;
    std::size_t _start = 0;
    std::size_t _end = 0;
};

}  // namespace telvane::adb
