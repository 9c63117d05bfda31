/*
 * Implements the socket ends the tests drive: a move-only wrapper owns each descriptor, a client
 * end comes from connecting, a server end from listening and accepting, and bytes pass through
 * loops that cope with partial transfers and interrupted calls. Each time limit is turned into one
 * deadline on the steady clock, which a shared poll loop uses up across its rounds. Sending has no
 * deadline, so it blocks for as long as the peer stays connected without reading.
 */
#include "support/tcp_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace telvane::test {

namespace {

sockaddr_in ipv4_endpoint(const std::string& address, int port) {
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    return endpoint;
}

// Waits for `events` on fd; false after `limit`.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Recomputed every round, so a signal that interrupts poll does not extend the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a full millisecond rounds down to 0 and counts as expired. The check also
        // keeps a negative timeout from poll, which would wait forever.
        if (left.count() <= 0) return false;
        pollfd waiting{fd, events, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        // poll reports errors and hang-ups even when not asked for, so true means the next call
        // has something to tell, not that it will succeed.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Repeatable test data: the same seed gives the same bytes. The byte is taken from bit 16 upwards
// because the low bits of such a generator repeat quickly. Seed 1 first gives 0x41C67EA6, so the
// first byte is 0xC6.
std::string pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned value = seed;
    for (auto& byte : data) {
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 16);
    }
    return data;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check, assigning an Fd to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        reset();
        _fd = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = _fd;
    _fd = -1;
    return fd;
}

void Fd::reset() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

Fd tcp_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    return Fd(fd);
}

// Takes ownership of the socket, so every failing return also closes it. The socket is
// non-blocking just for the attempt, since a blocking connect could not honour the limit.
Fd connect_tcp(Fd socket, const std::string& address, int port, std::chrono::milliseconds limit) {
    const sockaddr_in endpoint = ipv4_endpoint(address, port);
    const int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        if (errno != EINPROGRESS) return Fd();
        if (!wait_for(socket.get(), POLLOUT, std::chrono::steady_clock::now() + limit)) return Fd();
        // Becoming writable only says the attempt is over; SO_ERROR tells whether it succeeded or,
        // for example, was refused.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return Fd();
    }
    ::fcntl(socket.get(), F_SETFL, flags);
    // The socket is blocking again here, as send_all requires: on a non-blocking one a full buffer
    // would be reported as a lost peer.
    return socket;
}

Fd connect_tcp(const std::string& address, int port, std::chrono::milliseconds limit) {
    return connect_tcp(tcp_socket(), address, port, limit);
}

void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("peer gone after " + std::to_string(sent) + " bytes");
        sent += static_cast<std::size_t>(n);
    }
}

std::string receive(int fd, std::size_t size, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data;
    char buffer[65536];
    while (data.size() < size && wait_for(fd, POLLIN, deadline)) {
        // Capped at what is still wanted, so bytes beyond the requested size stay in the socket
        // for the next call.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - data.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

bool ends_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (wait_for(fd, POLLIN, deadline)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
    }
    return false;
}

// Both directions must flow together: once size exceeds the socket buffers, a sender blocks until
// the other end reads. The reader thread therefore drains a while this thread writes to b, and the
// sender thread finishes when this thread reads b.
bool exchange(int a, int b, std::size_t size) {
    const std::string a_to_b = pattern(size, 1);
    const std::string b_to_a = pattern(size, 2);
    bool sent_ok = true;
    std::thread sender([&] {
        try {
            send_all(a, a_to_b);
        } catch (const std::exception&) {
            sent_ok = false;
        }
    });
    std::string at_a;
    std::thread reader([&] { at_a = receive(a, size, 20s); });
    bool b_ok = true;
    // Caught here so that both threads are still joined; destroying a running std::thread would
    // terminate the process.
    try {
        send_all(b, b_to_a);
    } catch (const std::exception&) {
        b_ok = false;
    }
    const std::string at_b = receive(b, size, 20s);
    sender.join();
    reader.join();
    return sent_ok && b_ok && at_b == a_to_b && at_a == b_to_a;
}

TcpListener::TcpListener(const std::string& address, int port) : _socket(tcp_socket()) {
    const int one = 1;
    ::setsockopt(_socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in endpoint = ipv4_endpoint(address, port);
    if (::bind(_socket.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "bind " + address + ":" + std::to_string(port));
    if (::listen(_socket.get(), 64) != 0) throw std::system_error(errno, std::generic_category(), "listen");
    // With port 0 the kernel chooses during bind, so the real port has to be read back.
    socklen_t length = sizeof endpoint;
    ::getsockname(_socket.get(), reinterpret_cast<sockaddr*>(&endpoint), &length);
    _port = ntohs(endpoint.sin_port);
}

Fd TcpListener::accept(std::chrono::milliseconds limit) {
    if (!wait_for(_socket.get(), POLLIN, std::chrono::steady_clock::now() + limit)) return Fd();
    return Fd(::accept4(_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace telvane::test
