// Blocking TCP ends for tests of relays and servers: plain sockets with time limits, so a test
// drives each end by hand (send, read, close, half-close) and sees exactly what the other end did.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace telvane::test {

using namespace std::chrono_literals;

// An owned socket descriptor; -1 when empty.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : _fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    int release();
    void reset();

  private:
    int _fd = -1;
};

// A new IPv4 TCP socket in the calling thread's network namespace.
Fd tcp_socket();

// Connects `socket` (or a new socket) to address:port; an empty Fd when the connection is refused
// or not made within `limit`.
Fd connect_tcp(Fd socket, const std::string& address, int port, std::chrono::milliseconds limit = 2s);
Fd connect_tcp(const std::string& address, int port, std::chrono::milliseconds limit = 2s);

// Throws std::runtime_error when the peer is gone before everything is written.
void send_all(int fd, const std::string& data);

// Exactly `size` bytes, or what arrived before the end, an error or `limit`.
std::string receive(int fd, std::size_t size, std::chrono::milliseconds limit = 5s);

// True when the connection ends (end of stream or reset) within `limit`; bytes arriving before the
// end are read and dropped.
bool ends_within(int fd, std::chrono::milliseconds limit = 3s);

// Sends `size` bytes each way at once between `a` and `b` (different data each way) and answers
// whether each side received exactly what the other sent.
bool exchange(int a, int b, std::size_t size);

// A listening socket at address:port (port 0: a free one), with address reuse like a server's.
class TcpListener {
  public:
    explicit TcpListener(const std::string& address, int port = 0);
    int port() const { return _port; }
    // The next connection, or an empty Fd after `limit`.
    Fd accept(std::chrono::milliseconds limit = 3s);

  private:
    Fd _socket;
    int _port = 0;
};

}  // namespace telvane::test
