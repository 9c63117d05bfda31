// PortForwarder over real sockets. Clients come from a network namespace of the test's own,
// linked to the host by a veth pair, and reach a server on loopback through the host-side address
// of the pair, as a VNC viewer on another machine reaches adb's loopback forward. Without the
// rights to make namespaces, clients come from the host through 127.0.0.2 instead.
#include "net/port_forwarder.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/logger.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net/constants.hpp"
#include "net/strings.hpp"
#include "support/eventually.hpp"
#include "support/loop_thread.hpp"
#include "support/net_namespace.hpp"
#include "support/recording_sink.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_support.hpp"
#include "util/metrics.hpp"

namespace telvane {
namespace {

using test::eventually;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Fd;

// Where relay clients come from, set up once per test process.
class ClientNetwork : public ::testing::Environment {
  public:
    void SetUp() override {
        if (const auto reason = test::net_namespace_unavailable()) {
            _without_namespace = *reason;
            _relay_address = "127.0.0.2";
            return;
        }
        _namespace = std::make_unique<test::NetNamespace>("relay");
        const auto pair = test::free_ipv4_pair();
        _namespace->add_veth({pair.outer}, {pair.inner});
        _relay_address = test::without_prefix(pair.outer);
    }
    void TearDown() override { _namespace.reset(); }

    // Empty when clients come from another network; else why not.
    const std::optional<std::string>& without_namespace() const { return _without_namespace; }
    // The address at which the relay listens and clients connect.
    const std::string& relay_address() const { return _relay_address; }

    Fd connect(int port) const {
        Fd socket = _namespace ? _namespace->enter([] { return test::tcp_socket(); }) : test::tcp_socket();
        return test::connect_tcp(std::move(socket), _relay_address, port);
    }

  private:
    std::unique_ptr<test::NetNamespace> _namespace;
    std::optional<std::string> _without_namespace;
    std::string _relay_address;
};

ClientNetwork* const network =
    static_cast<ClientNetwork*>(::testing::AddGlobalTestEnvironment(new ClientNetwork));

net::PortForwarder::AddressSource only(const std::string& address) {
    return [address] { return net::Ipv4Addresses{asio::ip::make_address_v4(address)}; };
}

// A connection to address:port from the loopback address `from`; empty when refused.
Fd connect_from(const std::string& from, const std::string& address, int port) {
    Fd socket = test::tcp_socket();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) throw std::invalid_argument(from);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        throw std::system_error(errno, std::generic_category(), "bind " + from);
    return test::connect_tcp(std::move(socket), address, port);
}

// A socket bound to from:from_port with address reuse (a connection of an earlier test may still
// wait there); empty when a live socket holds that endpoint.
Fd bound_at(const std::string& from, int from_port) {
    Fd socket = test::tcp_socket();
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(from_port));
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) throw std::invalid_argument(from);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return socket;
    if (errno == EADDRINUSE) return Fd();
    throw std::system_error(errno, std::generic_category(), "bind " + from);
}

int peer_port(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
    return ntohs(peer.sin_port);
}

std::string peer_address(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
    return asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)).to_string();
}

asio::awaitable<bool> restart(net::PortForwarder& forwarder, int port) {
    co_await forwarder.stop_forward();
    const bool started = co_await forwarder.forward_port(port);
    co_return started;
}

// Every test runs on both ways a relay moves bytes: spliced in the kernel, and copied.
class PortForwarderTest : public ::testing::TestWithParam<net::RelayPath> {
  protected:
    // One relayed connection: the client's end and the loopback server's end.
    struct Pair {
        Fd client;
        Fd server;
    };

    void make_forwarder(net::PortForwarder::AddressSource addresses) {
        _forwarder = std::make_unique<net::PortForwarder>(_logger, net::RelayThreads::instance(),
                                                          _loop.executor(), std::move(addresses), GetParam());
    }
    bool forward() { return _loop.run(_forwarder->forward_port(_port)); }
    bool stop() { return _loop.run(_forwarder->stop_forward()); }
    std::size_t tasks() { return _loop.run(_forwarder->task_count()); }
    bool back_to_listener_only() {
        return eventually([this] { return tasks() == 1; });
    }
    Pair open_pair() {
        Pair pair;
        pair.client = network->connect(_port);
        if (pair.client) pair.server = _server->accept();
        return pair;
    }
    std::vector<test::LogRecord> warnings() {
        auto records = _sink->records();
        std::erase_if(records,
                      [](const test::LogRecord& record) { return record.level != spdlog::level::warn; });
        return records;
    }
    std::vector<test::LogRecord> errors() {
        auto records = _sink->records();
        std::erase_if(records,
                      [](const test::LogRecord& record) { return record.level < spdlog::level::err; });
        return records;
    }

    test::LoopThread _loop;
    std::shared_ptr<test::RecordingSink> _sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("relay", _sink);
    int _port = test::free_loopback_port();
    // What the relay passes connections on to, at "localhost".
    std::optional<test::TcpListener> _server{std::in_place, "127.0.0.1", _port};
    std::unique_ptr<net::PortForwarder> _forwarder = std::make_unique<net::PortForwarder>(
        _logger, net::RelayThreads::instance(), _loop.executor(), only(network->relay_address()), GetParam());
};

INSTANTIATE_TEST_SUITE_P(Paths, PortForwarderTest,
                         ::testing::Values(net::RelayPath::splice, net::RelayPath::copy),
                         [](const ::testing::TestParamInfo<net::RelayPath>& info) {
                             return info.param == net::RelayPath::splice ? "Splice" : "Copy";
                         });

TEST_P(PortForwarderTest, ClientOnAnotherNetworkReachesTheLoopbackServer) {
    if (network->without_namespace()) GTEST_SKIP() << *network->without_namespace();
    const auto host = net::host_ipv4_addresses();
    EXPECT_NE(std::find(host.begin(), host.end(), asio::ip::make_address_v4(network->relay_address())),
              host.end());
    EXPECT_TRUE(
        std::none_of(host.begin(), host.end(), [](const auto& address) { return address.is_loopback(); }));

    ASSERT_TRUE(forward());
    Pair first = open_pair();
    Pair second = open_pair();
    ASSERT_TRUE(first.server && second.server);
    EXPECT_EQ(peer_address(first.server.get()), "127.0.0.1");
    // Each way at once, far more than one read: every byte arrives, in order, through the waits
    // for the other end to drain.
    EXPECT_TRUE(test::exchange(first.client.get(), first.server.get(), 4 << 20));
    EXPECT_TRUE(test::exchange(second.client.get(), second.server.get(), 3000));
    EXPECT_EQ(errors(), std::vector<test::LogRecord>{});
}

// There is no half-close: the end of either direction, or a close of either end, ends both
// connections of the pair, and the forwarder then forgets them.
TEST_P(PortForwarderTest, EitherEndClosingEndsBoth) {
    enum class Act { close_client, close_server, half_close_client, half_close_server };
    const struct {
        const char* name;
        Act act;
    } cases[] = {
        {"client closes", Act::close_client},
        {"server closes", Act::close_server},
        {"client sends end of stream only", Act::half_close_client},
        {"server sends end of stream only", Act::half_close_server},
    };
    ASSERT_TRUE(forward());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair = open_pair();
        ASSERT_TRUE(pair.server);
        ASSERT_TRUE(test::exchange(pair.client.get(), pair.server.get(), 100));
        switch (c.act) {
            case Act::close_client:
                pair.client.reset();
                EXPECT_TRUE(test::ends_within(pair.server.get()));
                break;
            case Act::close_server:
                pair.server.reset();
                EXPECT_TRUE(test::ends_within(pair.client.get()));
                break;
            case Act::half_close_client:
                ::shutdown(pair.client.get(), SHUT_WR);
                EXPECT_TRUE(test::ends_within(pair.server.get()));
                EXPECT_TRUE(test::ends_within(pair.client.get()));
                break;
            case Act::half_close_server:
                ::shutdown(pair.server.get(), SHUT_WR);
                EXPECT_TRUE(test::ends_within(pair.client.get()));
                EXPECT_TRUE(test::ends_within(pair.server.get()));
                break;
        }
        EXPECT_TRUE(back_to_listener_only());
    }
    EXPECT_EQ(errors(), std::vector<test::LogRecord>{});
}

// Whatever a relay has taken from its source reaches the destination before the relay passes the
// end of stream on: random amounts (around the relay's read and pipe sizes, and far beyond), each
// in random pieces, then an end of stream from the sender, in either direction. A fixed seed, so a
// failure can be replayed.
TEST_P(PortForwarderTest, EveryByteTakenArrivesBeforeTheEndOfStream) {
    std::mt19937 random(20270105);
    const std::size_t sizes[] = {0,
                                 1,
                                 net::RELAY_READ_SIZE - 1,
                                 net::RELAY_READ_SIZE,
                                 net::RELAY_READ_SIZE + 1,
                                 net::RELAY_SPLICE_SIZE - 1,
                                 net::RELAY_SPLICE_SIZE,
                                 net::RELAY_SPLICE_SIZE + 1,
                                 std::uniform_int_distribution<std::size_t>(1, 1 << 20)(random),
                                 std::uniform_int_distribution<std::size_t>(1 << 20, 6 << 20)(random)};
    ASSERT_TRUE(forward());
    for (const bool from_client : {true, false}) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(fmt::format("{} bytes from the {}", size, from_client ? "client" : "server"));
            Pair pair = open_pair();
            ASSERT_TRUE(pair.server);
            const int sender = from_client ? pair.client.get() : pair.server.get();
            const int receiver = from_client ? pair.server.get() : pair.client.get();
            std::string data(size, '\0');
            for (char& byte : data)
                byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
            // The bytes relayed, counted for /metrics by direction ("in": from the client).
            std::atomic<std::uint64_t>& counted =
                util::MetricsRegistry::instance()
                    .counter("telvane_relayed_bytes_total", "", {"direction"})
                    .with({from_client ? "in" : "out"});
            const std::uint64_t counted_before = counted.load();
            std::string received;
            std::jthread reader([&] { received = test::receive(receiver, size + 1, 20s); });
            for (std::size_t sent = 0; sent < size;) {
                const std::size_t piece =
                    std::min(size - sent, std::uniform_int_distribution<std::size_t>(1, 300000)(random));
                test::send_all(sender, data.substr(sent, piece));
                sent += piece;
            }
            ::shutdown(sender, SHUT_WR);
            reader.join();
            EXPECT_EQ(received.size(), size);
            EXPECT_TRUE(received == data);
            EXPECT_TRUE(eventually([&] { return counted.load() - counted_before == size; }));
            EXPECT_TRUE(test::ends_within(sender));
            EXPECT_TRUE(back_to_listener_only());
        }
    }
    EXPECT_EQ(errors(), std::vector<test::LogRecord>{});
}

// A destination that never reads holds back its source: the relay keeps no more than a pipe (or
// a read) of its own beside the sockets' buffers, so the sender is stopped after a bounded amount,
// and then every byte it got to send arrives once the destination reads.
TEST_P(PortForwarderTest, AReaderThatDoesNotReadHoldsBackTheSender) {
    ASSERT_TRUE(forward());
    Pair pair = open_pair();
    ASSERT_TRUE(pair.server);
    // Far more than every buffer on the way could hold (four sockets' buffers of at most a few
    // MiB each, and one pipe).
    constexpr std::size_t UNBOUNDED = 256u << 20;
    const std::string block(256 << 10, 'y');
    std::size_t accepted = 0;
    for (;;) {
        pollfd ready{pair.client.get(), POLLOUT, 0};
        // Nothing more is taken for a second: the relay holds the sender back.
        if (::poll(&ready, 1, 1000) != 1) break;
        const ssize_t sent =
            ::send(pair.client.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) accepted += static_cast<std::size_t>(sent);
        ASSERT_LT(accepted, UNBOUNDED) << "the relay keeps taking what its destination does not read";
    }
    EXPECT_GT(accepted, 0u);
    const std::string received = test::receive(pair.server.get(), accepted, 60s);
    EXPECT_EQ(received.size(), accepted);
    EXPECT_TRUE(test::exchange(pair.client.get(), pair.server.get(), 100));
}

TEST_P(PortForwarderTest, StopForwardEndsEveryConnectionAndCanForwardAgain) {
    EXPECT_FALSE(stop());  // idle
    ASSERT_TRUE(forward());
    EXPECT_FALSE(forward());  // already forwarding: no second listener
    Pair first = open_pair();
    Pair second = open_pair();
    ASSERT_TRUE(first.server && second.server);
    EXPECT_TRUE(eventually([this] { return tasks() == 5; }));  // the listener and two relays each

    EXPECT_TRUE(stop());
    for (int end : {first.client.get(), first.server.get(), second.client.get(), second.server.get()})
        EXPECT_TRUE(test::ends_within(end));
    EXPECT_FALSE(network->connect(_port));  // the listener is closed
    EXPECT_EQ(tasks(), 0u);
    EXPECT_FALSE(stop());

    ASSERT_TRUE(forward());
    Pair again = open_pair();
    ASSERT_TRUE(again.server);
    // Stopped and started again in one go on the loop: the port is free for the new listener as
    // soon as stop_forward has answered.
    EXPECT_TRUE(_loop.run(restart(*_forwarder, _port)));
    EXPECT_TRUE(test::ends_within(again.client.get()));
    Pair last = open_pair();
    ASSERT_TRUE(last.server);
    EXPECT_TRUE(test::exchange(last.client.get(), last.server.get(), 100));
    EXPECT_EQ(errors(), std::vector<test::LogRecord>{});
}

// Connections run on the relay threads side by side: each carries every byte while the others
// run, and a stop in mid-stream ends them all, whichever thread each is on.
TEST_P(PortForwarderTest, ManyConnectionsAtOnceAndAStopInMidStream) {
    constexpr std::size_t CONNECTIONS = 8;
    ASSERT_TRUE(forward());
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < CONNECTIONS; ++i) {
        pairs.push_back(open_pair());
        ASSERT_TRUE(pairs.back().server);
    }
    std::atomic<std::size_t> intact{0};
    {
        std::vector<std::jthread> exchanges;
        for (auto& pair : pairs)
            exchanges.emplace_back([&pair, &intact] {
                if (test::exchange(pair.client.get(), pair.server.get(), 256 << 10)) ++intact;
            });
    }
    EXPECT_EQ(intact, CONNECTIONS);

    // Every client then sends without end, until the relay closes its connection.
    std::vector<std::jthread> senders;
    for (auto& pair : pairs)
        senders.emplace_back([fd = pair.client.get()] {
            const timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            const std::string block(64 << 10, 'x');
            while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
            }
        });
    for (auto& pair : pairs)
        ASSERT_EQ(test::receive(pair.server.get(), 64 << 10).size(), 64u << 10);
    EXPECT_TRUE(stop());
    EXPECT_EQ(tasks(), 0u);
    for (auto& pair : pairs)
        EXPECT_TRUE(test::ends_within(pair.server.get()));
    senders.clear();  // each send fails once its connection is closed
    EXPECT_EQ(errors(), std::vector<test::LogRecord>{});
}

TEST_P(PortForwarderTest, DestroyingTheForwarderEndsItsConnections) {
    ASSERT_TRUE(forward());
    Pair pair = open_pair();
    ASSERT_TRUE(pair.server);
    _forwarder.reset();
    EXPECT_TRUE(test::ends_within(pair.client.get()));
    EXPECT_TRUE(test::ends_within(pair.server.get()));
    EXPECT_FALSE(network->connect(_port));
}

TEST_P(PortForwarderTest, TakenPortIsLoggedAndKeepsTheForwarderBusyUntilStopped) {
    std::optional<test::TcpListener> squatter(std::in_place, network->relay_address(), _port);
    ASSERT_TRUE(forward());  // answers before knowing whether a listener opened
    EXPECT_TRUE(_sink->holds_prefix(
        spdlog::level::err,
        "Cannot relay port " + std::to_string(_port) + " at address " + network->relay_address() + ": "));
    EXPECT_FALSE(forward());
    Fd client = network->connect(_port);  // reaches the squatter, not the relay
    EXPECT_FALSE(_server->accept(300ms));

    EXPECT_TRUE(stop());
    squatter.reset();
    client.reset();
    ASSERT_TRUE(forward());
    Pair pair = open_pair();
    EXPECT_TRUE(pair.server);
}

TEST_P(PortForwarderTest, UnreachableLocalEndClosesTheClientSilently) {
    _server.reset();
    ASSERT_TRUE(forward());
    Fd client = network->connect(_port);
    ASSERT_TRUE(client);
    EXPECT_TRUE(test::ends_within(client.get()));
    EXPECT_TRUE(back_to_listener_only());
    EXPECT_EQ(_sink->records(), std::vector<test::LogRecord>{});
}

// The servers behind the relay see every client come from a loopback address; the relay tells
// peers apart. One peer holds at most its share of connections at once: the next one is closed
// before it reaches the server, logged once until one of its connections ends, and other peers
// are still relayed. A stop frees every share.
TEST_P(PortForwarderTest, BoundsTheConnectionsFromOnePeer) {
    // Clients from two loopback addresses, to a third one that the relay listens at.
    const std::string relay = "127.0.0.4";
    const std::string greedy = "127.0.0.2";
    const std::string other = "127.0.0.3";
    const std::string refusal =
        fmt::format(net::LOG_RELAY_PEER_LIMIT, _port, greedy, net::RELAY_MAX_CONNECTIONS_PER_PEER,
                    net::RELAY_MAX_CONNECTIONS_PER_PEER);
    make_forwarder(only(relay));
    ASSERT_TRUE(forward());
    const auto open_from = [&](const std::string& peer) {
        Pair pair;
        pair.client = connect_from(peer, relay, _port);
        if (pair.client) pair.server = _server->accept();
        return pair;
    };
    const auto relayed = [](const Pair& pair) {
        return pair.server && test::exchange(pair.client.get(), pair.server.get(), 100);
    };
    const auto closed_at_once = [&](const std::string& peer) {
        const Fd client = connect_from(peer, relay, _port);
        return client && test::ends_within(client.get());
    };
    // Each relayed connection is two relay tasks, beside the listener's.
    const auto relaying = [this](std::size_t connections) {
        return eventually([&] { return tasks() == 1 + 2 * connections; });
    };

    std::vector<Pair> held;
    for (std::size_t i = 0; i < net::RELAY_MAX_CONNECTIONS_PER_PEER; ++i) {
        held.push_back(open_from(greedy));
        ASSERT_TRUE(relayed(held.back())) << i;
    }
    EXPECT_TRUE(closed_at_once(greedy));
    EXPECT_TRUE(closed_at_once(greedy));
    Pair from_other = open_from(other);
    // The server's next connection is the other peer's: the refused ones never reached it.
    EXPECT_TRUE(relayed(from_other));
    EXPECT_TRUE(relaying(held.size() + 1));
    EXPECT_EQ(warnings(), (std::vector<test::LogRecord>{{spdlog::level::warn, refusal}}));

    // One of the peer's connections ends: its place is free again, and the next refusal is logged.
    held.front().client.reset();
    EXPECT_TRUE(test::ends_within(held.front().server.get()));
    held.erase(held.begin());
    ASSERT_TRUE(relaying(held.size() + 1));
    held.push_back(open_from(greedy));
    EXPECT_TRUE(relayed(held.back()));
    EXPECT_TRUE(closed_at_once(greedy));
    EXPECT_EQ(warnings(), (std::vector<test::LogRecord>(2, {spdlog::level::warn, refusal})));

    // Started again at once, while the stopped connections may still be closing: the peer has its
    // whole share.
    EXPECT_TRUE(_loop.run(restart(*_forwarder, _port)));
    for (auto& pair : held)
        EXPECT_TRUE(test::ends_within(pair.client.get()));
    held.clear();
    for (std::size_t i = 0; i < net::RELAY_MAX_CONNECTIONS_PER_PEER; ++i) {
        held.push_back(open_from(greedy));
        ASSERT_TRUE(relayed(held.back())) << i;
    }
    EXPECT_TRUE(closed_at_once(greedy));
    EXPECT_EQ(errors(), std::vector<test::LogRecord>{});
}

// The relay's own connection to "localhost" holds its port on its own address only: a client at
// another address may come from the same port number, and is a client like any other.
TEST_P(PortForwarderTest, AClientFromThePortOfTheRelaysOwnConnectionIsRelayed) {
    const std::string relay = "127.0.0.4";
    const std::string client_address = "127.0.0.2";
    make_forwarder(only(relay));
    ASSERT_TRUE(forward());
    // A relayed connection; the server sees the relay's own connection, from 127.0.0.1 and the port
    // the relay holds. Another one is taken in the rare case that a live socket at 127.0.0.2 holds
    // that port number too.
    std::vector<Pair> first;
    Fd second_client;
    for (int attempt = 0; attempt < 8 && !second_client; ++attempt) {
        Pair pair;
        pair.client = connect_from(client_address, relay, _port);
        ASSERT_TRUE(pair.client);
        pair.server = _server->accept();
        ASSERT_TRUE(pair.server);
        ASSERT_EQ(peer_address(pair.server.get()), "127.0.0.1");
        second_client = bound_at(client_address, peer_port(pair.server.get()));
        first.push_back(std::move(pair));
    }
    ASSERT_TRUE(second_client);

    Pair second;
    second.client = test::connect_tcp(std::move(second_client), relay, _port);
    ASSERT_TRUE(second.client);
    second.server = _server->accept();
    ASSERT_TRUE(second.server);
    EXPECT_TRUE(test::exchange(second.client.get(), second.server.get(), 100));
    EXPECT_TRUE(test::exchange(first.back().client.get(), first.back().server.get(), 100));
    EXPECT_EQ(_sink->records(), std::vector<test::LogRecord>{});
}

// With a listener at a loopback address and nothing else there, the relay's own connection to
// "localhost" arrives at its own listener; relaying it would open another, without end.
TEST_P(PortForwarderTest, NeverRelaysItsOwnConnection) {
    _server.reset();
    make_forwarder(only("127.0.0.1"));
    ASSERT_TRUE(forward());
    Fd client = test::connect_tcp("127.0.0.1", _port);
    ASSERT_TRUE(client);
    EXPECT_TRUE(test::ends_within(client.get()));
    EXPECT_TRUE(back_to_listener_only());
    EXPECT_EQ(errors(), std::vector<test::LogRecord>{});
}

}  // namespace
}  // namespace telvane
