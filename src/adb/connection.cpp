#include "adb/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <string>
#include <utility>

#include "adb/error.hpp"

namespace telvane::adb {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;

// The ways a socket reports that the other side has gone. An operation cancelled or closed on this
// side is not among them, so it surfaces as a plain system_error instead of connection_closed.
bool is_peer_gone(const boost::system::error_code& error) {
    return error == asio::error::eof || error == asio::error::connection_reset ||
           error == asio::error::broken_pipe || error == asio::error::connection_aborted;
}

}  // namespace

Connection::Connection(tcp::socket socket) : _socket(std::move(socket)) {}

Connection::Connection(Connection&& other) noexcept
    : _socket(std::move(other._socket)),
      _buffer(std::move(other._buffer)),
      _capacity(std::exchange(other._capacity, 0)),
      _start(std::exchange(other._start, 0)),
      _end(std::exchange(other._end, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    _socket = std::move(other._socket);
    _buffer = std::move(other._buffer);
    _capacity = std::exchange(other._capacity, 0);
    _start = std::exchange(other._start, 0);
    _end = std::exchange(other._end, 0);
    return *this;
}

asio::awaitable<Connection> Connection::connect(std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    const auto [error] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::connection_refused)
        throw AdbError(Errc::server_not_running,
                       "cannot connect to the adb server at tcp:" + std::to_string(port));
    if (error) throw boost::system::system_error(error, "connect to the adb server");
    // Requests are small and each waits for its answer, so they must not be held back to be merged
    // with later bytes.
    socket.set_option(tcp::no_delay(true));
    co_return Connection(std::move(socket));
}

asio::awaitable<void> Connection::send(std::string_view bytes) {
    const auto [error, written] =
        co_await asio::async_write(_socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (is_peer_gone(error)) throw AdbError(Errc::connection_closed, "the adb server closed the connection");
    if (error) throw boost::system::system_error(error, "write to the adb server");
}

asio::awaitable<void> Connection::send_request(std::string_view service) {
    co_await send(encode_request(service));
}

asio::awaitable<bool> Connection::_fill() {
    if (_start == _end) {
        _drop_pending();
    } else if (_start >= READ_CHUNK) {
        std::memmove(_buffer.get(), _buffer.get() + _start, _end - _start);
        _end -= _start;
        _start = 0;
    }
    if (_capacity - _end < READ_CHUNK) {
        // Room for one more chunk; a frame larger than what is held grows the buffer.
        const std::size_t capacity = std::max(_capacity * 2, _end + READ_CHUNK);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (_end > _start) std::memcpy(grown.get(), _buffer.get() + _start, _end - _start);
        _end -= _start;
        _start = 0;
        _buffer = std::move(grown);
        _capacity = capacity;
    }
    const auto [error, count] = co_await _socket.async_read_some(
        asio::buffer(_buffer.get() + _end, READ_CHUNK), asio::as_tuple(asio::use_awaitable));
    _end += count;
    if (count > 0) co_return true;
    if (is_peer_gone(error)) co_return false;
    throw boost::system::system_error(error, "read from the adb server");
}

// Decodes before reading, because an earlier read may already have brought this frame in. An
// incomplete frame is decoded again from its start after each _fill.
template <typename T>
asio::awaitable<std::optional<T>> Connection::_read_frame(Decoded<T> (*decode)(std::string_view),
                                                          std::string_view what) {
    while (true) {
        Decoded<T> decoded = decode(_pending());
        if (decoded.status == Parse::complete) {
            _start += decoded.consumed;
            co_return std::move(decoded.value);
        }
        if (decoded.status == Parse::malformed)
            throw AdbError(Errc::protocol_error, std::string(what) + ": " + decoded.error);
        if (!co_await _fill()) {
            // An end with nothing unread falls between two frames and is a normal finish; leftover
            // bytes mean a frame was cut.
            if (_pending().empty()) co_return std::nullopt;
            throw AdbError(Errc::connection_closed, std::string(what) + " cut off after " +
                                                        std::to_string(_pending().size()) + " bytes");
        }
    }
}

template <typename T>
asio::awaitable<T> Connection::_read_whole_frame(Decoded<T> (*decode)(std::string_view),
                                                 std::string_view what) {
    std::optional<T> frame = co_await _read_frame(decode, what);
    if (!frame)
        throw AdbError(Errc::connection_closed,
                       "the adb server closed the connection before " + std::string(what));
    co_return std::move(*frame);
}

asio::awaitable<void> Connection::read_status() {
    const Status status = co_await _read_whole_frame(&decode_status, "the status reply");
    // The server's text is passed twice: prefixed for what(), and bare for server_message().
    if (!status.okay) throw AdbError(Errc::failed, "adb: " + status.message, status.message);
}

asio::awaitable<std::string> Connection::read_length_prefixed() {
    co_return co_await _read_whole_frame(&decode_length_prefixed, "a length-prefixed reply");
}

asio::awaitable<std::optional<std::string>> Connection::read_length_prefixed_or_end() {
    co_return co_await _read_frame(&decode_length_prefixed, "a length-prefixed reply");
}

asio::awaitable<std::optional<ShellPacket>> Connection::read_shell_packet_or_end() {
    co_return co_await _read_frame(&decode_shell_packet, "a shell packet");
}

asio::awaitable<SyncReply> Connection::read_sync_reply() {
    co_return co_await _read_whole_frame(&decode_sync_reply, "a sync reply");
}

asio::awaitable<std::string> Connection::read_to_end() {
    while (co_await _fill()) {
    }
    std::string all(_pending());
    _drop_pending();
    co_return all;
}

asio::awaitable<std::optional<std::string>> Connection::read_some() {
    if (_pending().empty() && !co_await _fill()) co_return std::nullopt;
    std::string bytes(_pending());
    _drop_pending();
    co_return bytes;
}

void Connection::close() {
    boost::system::error_code ignored;
    // Errors are dropped so that closing a socket the peer has already ended does not throw.
    _socket.shutdown(tcp::socket::shutdown_both, ignored);
    _socket.close(ignored);
}

}  // namespace telvane::adb
