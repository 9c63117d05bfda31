// A scripted stand-in for the adb server at its socket: it listens on a free loopback port and runs
// a script of the test's on a thread of its own for every connection it accepts, so that a test
// can answer what a real server rarely does (FAIL, a frame cut off, a stream that stops, no answer
// at all, packets a device would not send). Blocking sockets; the destructor closes the listener
// and every connection and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telvane::test {

class FakeAdbServer;

class FakeAdbConnection {
  public:
    // One request: four hex digits of length and that many bytes. None when the client closed
    // the connection (or sent something that is not a request). Noted in the server's requests().
    std::optional<std::string> read_request();
    // Exactly `count` bytes; none when the connection ended first.
    std::optional<std::string> read_exact(std::size_t count);
    void write(std::string_view bytes);
    void okay() { write("OKAY"); }
    // FAIL with the message, length-prefixed.
    void fail(std::string_view message);
    // A shell protocol packet.
    void shell_packet(std::uint8_t id, std::string_view payload);
    // Blocks until the client closes its end; true then, false when the server is being destroyed.
    bool wait_for_client_close();
    // Closes the connection from the server's side.
    void close();

  private:
    friend class FakeAdbServer;
    FakeAdbConnection(FakeAdbServer& server, int fd) : _server(server), _fd(fd) {}

    FakeAdbServer& _server;
    int _fd;
};

class FakeAdbServer {
  public:
    using Script = std::function<void(FakeAdbConnection&)>;

    explicit FakeAdbServer(Script script);
    ~FakeAdbServer();
    FakeAdbServer(const FakeAdbServer&) = delete;
    FakeAdbServer& operator=(const FakeAdbServer&) = delete;

    std::uint16_t port() const { return _port; }
    // Every request read so far, across connections, in the order they were read.
    std::vector<std::string> requests() const;
    // Connections whose client closed its end while a script waited for it.
    int client_closes() const;
    // Waits until client_closes() reaches `count`, at most `bound`; true when it did.
    bool wait_for_client_closes(int count, std::chrono::milliseconds bound) const;

  private:
    friend class FakeAdbConnection;
    void _accept_loop();

    Script _script;
    int _listener = -1;
    std::uint16_t _port = 0;
    std::atomic<bool> _stopping{false};
    mutable std::mutex _mutex;
    mutable std::condition_variable _closed;
    int _client_closes = 0;
    std::vector<std::string> _requests;
    std::vector<int> _connections;
    std::vector<std::thread> _threads;
    std::thread _acceptor;
};

}  // namespace telvane::test
