// The two halves of the relay benchmark; bench/relay.sh runs them inside a network namespace of
// its own.
//
//   relay_bench relay <address> <port> [splice|copy]
//       Runs PortForwarder (moving bytes by splice, the default, or by copying), listening at <address> only,
//       with a loop of its own on the main thread, as the gateway runs it with the shared loop, beside a 10
//       ms timer that stands for the loop's other work; the connections' data moves on the process's relay
//       threads, as in the gateway. Prints "ready" once it listens; on SIGTERM or SIGINT stops the relay and
//       prints the CPU seconds the process used (user, system; all threads) and the timer's lateness (p99,
//       max).
//
//   relay_bench load <address> <port> <connections> <bytes>
//       Listens at 127.0.0.1:<port> (the loopback end that a relay passes connections on to), then
//       opens <connections> connections to <address>:<port> at once, from as many loopback
//       addresses as the relay's bound of connections per peer address asks for (127.0.0.2 for the
//       first RELAY_MAX_CONNECTIONS_PER_PEER, 127.0.0.3 for the next, ...). On every connection both ends
//       send <bytes> and read <bytes> at the same time, in blocks of 256 KiB, one thread per end
//       and direction. Prints one line: connections, bytes, wall seconds from the first connect to
//       the last byte, and the median and slowest connection's seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/constants.hpp"
#include "net/port_forwarder.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t BLOCK = 256 * 1024;

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Lateness of a 10 ms timer on the relay's loop: how long other work on the loop waits for its
// turn while relays run.
asio::awaitable<void> probe_loop(std::vector<double>& lateness_ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = Clock::now();
    for (;;) {
        due += std::chrono::milliseconds(10);
        timer.expires_at(due);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        lateness_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    }
}

int run_relay(const std::string& address, int port, telvane::net::RelayPath path) {
    asio::io_context loop(1);
    telvane::net::PortForwarder forwarder(
        std::make_shared<spdlog::logger>("relay", std::make_shared<spdlog::sinks::stderr_sink_mt>()),
        telvane::net::RelayThreads::instance(), loop.get_executor(),
        [address] { return telvane::net::Ipv4Addresses{asio::ip::make_address_v4(address)}; }, path);
    asio::co_spawn(loop, forwarder.forward_port(port), [](std::exception_ptr error, bool started) {
        if (error || !started) {
            std::fprintf(stderr, "relay_bench: the relay did not start\n");
            std::exit(1);
        }
        std::printf("ready\n");
        std::fflush(stdout);
    });
    std::vector<double> lateness_ms;
    asio::co_spawn(loop, probe_loop(lateness_ms), [](std::exception_ptr error) {
        if (error) std::fprintf(stderr, "relay_bench: the loop probe failed\n");
    });
    asio::signal_set signals(loop, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code&, int) {
        asio::co_spawn(loop, forwarder.stop_forward(), [&](std::exception_ptr, bool) { loop.stop(); });
    });
    loop.run();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::sort(lateness_ms.begin(), lateness_ms.end());
    const double p99 = lateness_ms.empty() ? 0 : lateness_ms[lateness_ms.size() * 99 / 100];
    const double slowest = lateness_ms.empty() ? 0 : lateness_ms.back();
    std::printf("cpu_user %.3f cpu_system %.3f loop_late_p99_ms %.2f loop_late_max_ms %.2f\n",
                seconds(usage.ru_utime), seconds(usage.ru_stime), p99, slowest);
    return 0;
}

sockaddr_in endpoint(const std::string& address, int port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    return result;
}

void send_bytes(int fd, std::size_t total) {
    std::vector<char> block(BLOCK, 'x');
    std::size_t sent = 0;
    while (sent < total) {
        const ssize_t n = ::send(fd, block.data(), std::min(BLOCK, total - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send failed after " + std::to_string(sent) + " bytes");
        sent += static_cast<std::size_t>(n);
    }
}

void receive_bytes(int fd, std::size_t total) {
    std::vector<char> block(BLOCK);
    std::size_t received = 0;
    while (received < total) {
        const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("connection ended after " + std::to_string(received) + " bytes");
        received += static_cast<std::size_t>(n);
    }
}

// Both directions of one end at once; returns when both are done.
void both_ways(int fd, std::size_t bytes, std::atomic<bool>& failed) {
    std::thread sender([&] {
        try {
            send_bytes(fd, bytes);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            failed = true;
        }
    });
    try {
        receive_bytes(fd, bytes);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        failed = true;
    }
    sender.join();
}

int run_load(const std::string& address, int port, int connections, std::size_t bytes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in loopback = endpoint("127.0.0.1", port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0 ||
        ::listen(listener, 128) != 0)
        throw std::runtime_error("cannot listen at 127.0.0.1:" + std::to_string(port));

    std::atomic<bool> failed{false};
    std::vector<std::thread> servers;
    std::thread acceptor([&] {
        for (int i = 0; i < connections; ++i) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                failed = true;
                return;
            }
            servers.emplace_back([fd, bytes, &failed] {
                both_ways(fd, bytes, failed);
                ::close(fd);
            });
        }
    });

    const sockaddr_in target = endpoint(address, port);
    std::vector<double> durations(static_cast<std::size_t>(connections));
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in from =
                endpoint("127.0.0." + std::to_string(2 + static_cast<std::size_t>(i) /
                                                             telvane::net::RELAY_MAX_CONNECTIONS_PER_PEER),
                         0);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
                std::fprintf(stderr, "cannot bind a client to %s\n", ::inet_ntoa(from.sin_addr));
                failed = true;
                ::close(fd);
                return;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
                std::fprintf(stderr, "cannot connect to %s:%d\n", address.c_str(), port);
                failed = true;
                ::close(fd);
                return;
            }
            both_ways(fd, bytes, failed);
            durations[static_cast<std::size_t>(i)] =
                std::chrono::duration<double>(Clock::now() - start).count();
            ::close(fd);
        });
    }
    for (auto& client : clients)
        client.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    acceptor.join();
    for (auto& server : servers)
        server.join();
    ::close(listener);
    if (failed) return 1;
    std::sort(durations.begin(), durations.end());
    std::printf("connections %d bytes %zu wall %.3f median %.3f slowest %.3f\n", connections, bytes, wall,
                durations[durations.size() / 2], durations.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if ((args.size() == 3 || args.size() == 4) && args[0] == "relay") {
            const bool copy = args.size() == 4 && args[3] == "copy";
            if (args.size() == 4 && !copy && args[3] != "splice")
                throw std::invalid_argument("splice or copy");
            return run_relay(args[1], std::stoi(args[2]),
                             copy ? telvane::net::RelayPath::copy : telvane::net::RelayPath::splice);
        }
        if (args.size() == 5 && args[0] == "load")
            return run_load(args[1], std::stoi(args[2]), std::stoi(args[3]), std::stoull(args[4]));
        std::fprintf(stderr,
                     "usage: relay_bench relay <address> <port> [splice|copy]\n"
                     "       relay_bench load <address> <port> <connections> <bytes>\n");
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "relay_bench: %s\n", error.what());
        return 1;
    }
}
