/*
 * Accepts loopback connections on one thread and runs the script for each on a further thread,
 * with FakeAdbConnection as the script's handle on its socket. Scripts read length-prefixed
 * requests and write raw answers, while the server gathers requests and client closes under _mutex
 * for the test's thread to query. A script's socket is only shut down while threads run; its
 * descriptor is closed after they have all been joined.
 */
#include "support/fake_adb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace telvane::test {

std::optional<std::string> FakeAdbConnection::read_exact(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        // A stream socket may deliver fewer bytes than asked for, so the loop continues from where
        // the last piece ended.
        const ssize_t got = ::recv(_fd, bytes.data() + have, count - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::optional<std::string> FakeAdbConnection::read_request() {
    const auto length_text = read_exact(4);
    if (!length_text) return std::nullopt;
    std::size_t length = 0;
    for (const char c : *length_text) {
        // Only lowercase hex counts as a digit: "001c" gives 28, while "001C" ends the read with
        // none.
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        length = length * 16 + static_cast<std::size_t>(digit);
    }
    auto request = read_exact(length);
    if (request) {
        // Connection threads share this list. A request cut off in its body is not recorded.
        std::lock_guard lock(_server._mutex);
        _server._requests.push_back(*request);
    }
    return request;
}

void FakeAdbConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
        // default end the whole test process.
        const ssize_t sent = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;  // the client is gone: the script goes on, its writes are lost
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void FakeAdbConnection::fail(std::string_view message) {
    char length[8];
    // Four is a minimum width: a 6-byte message gets "0006", and messages up to 65535 bytes keep
    // the prefix at four digits.
    std::snprintf(length, sizeof length, "%04zx", message.size());
    write("FAIL" + std::string(length) + std::string(message));
}

void FakeAdbConnection::shell_packet(std::uint8_t id, std::string_view payload) {
    std::string packet(1, static_cast<char>(id));
    const auto size = static_cast<std::uint32_t>(payload.size());
    // The length follows the id as four bytes, lowest first: 300 is sent as 2c 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        packet.push_back(static_cast<char>((size >> shift) & 0xff));
    packet.append(payload);
    write(packet);
}

// Reads and discards whatever the client still sends until the stream ends. The destructor's
// shutdown ends recv in the same way, so _stopping decides whether the end counts as a client
// close.
bool FakeAdbConnection::wait_for_client_close() {
    char byte;
    while (true) {
        const ssize_t got = ::recv(_fd, &byte, 1, 0);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (_server._stopping) return false;
        {
            std::lock_guard lock(_server._mutex);
            ++_server._client_closes;
        }
        _server._closed.notify_all();
        return true;
    }
}

// Shuts the socket down without releasing the descriptor: the server still lists it in
// _connections, and a released number could be reused for another file before the destructor gets
// to it.
void FakeAdbConnection::close() {
    ::shutdown(_fd, SHUT_RDWR);
}

FakeAdbServer::FakeAdbServer(Script script) : _script(std::move(script)) {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listener < 0) throw std::runtime_error("fake adb server: socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listener, 64) != 0) {
        ::close(_listener);
        throw std::runtime_error("fake adb server: bind");
    }
    socklen_t size = sizeof address;
    ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size);
    _port = ntohs(address.sin_port);
    // Started last, because the loop uses the listener at once.
    _acceptor = std::thread([this] { _accept_loop(); });
}

// The order matters. _stopping is set before any shutdown so that waiting scripts can recognise
// it, and the acceptor is joined first so that no connection is added afterwards. The script
// threads are then woken by shutting their sockets down and joined without _mutex held, since they
// may need it to finish.
FakeAdbServer::~FakeAdbServer() {
    _stopping = true;
    ::shutdown(_listener, SHUT_RDWR);
    _acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(_mutex);
        for (const int fd : _connections)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(_threads);
    }
    for (auto& thread : threads)
        thread.join();
    for (const int fd : _connections)
        ::close(fd);
    ::close(_listener);
}

void FakeAdbServer::_accept_loop() {
    while (!_stopping) {
        const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(_mutex);
        // A connection accepted during destruction gets no script and is not listed, so it is
        // closed on the spot.
        if (_stopping) {
            ::close(fd);
            return;
        }
        _connections.push_back(fd);
        _threads.emplace_back([this, fd] {
            FakeAdbConnection connection(*this, fd);
            // The same _script object is called from every connection's thread, possibly at once,
            // so state it captures needs its own synchronisation. An exception leaving it would
            // terminate the process.
            _script(connection);
            connection.close();
        });
    }
}

int FakeAdbServer::client_closes() const {
    std::lock_guard lock(_mutex);
    return _client_closes;
}

bool FakeAdbServer::wait_for_client_closes(int count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(_mutex);
    // The predicate is checked before waiting, so closes that have already happened count.
    return _closed.wait_for(lock, bound, [&] { return _client_closes >= count; });
}

std::vector<std::string> FakeAdbServer::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

}  // namespace telvane::test
