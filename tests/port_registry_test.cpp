#include "net/port_registry.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "net/constants.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using Registry = std::map<std::string, std::vector<int>>;

// Keeps every record of the logger it is attached to.
class CapturingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records() {
        std::lock_guard lock(mutex_);
        return _records;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        _records.emplace_back(msg.level, std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}

  private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> _records;
};

// One IPv4 TCP socket of the test, closed on destruction.
class TestSocket {
  public:
    // With address reuse, as the gateway's servers bind: a socket that is only bound then keeps
    // other programs' connections off the port without making it unbindable for a server.
    TestSocket() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    ~TestSocket() {
        if (_fd >= 0) ::close(_fd);
    }
    TestSocket(TestSocket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    TestSocket& operator=(TestSocket&&) = delete;

    // Binds without listening: the port is reserved, yet a connection to it is refused.
    bool bind(const char* address, int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        return ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    void listen(int backlog = SOMAXCONN) { ASSERT_EQ(::listen(_fd, backlog), 0); }
    int port() const {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        return ntohs(addr.sin_port);
    }
    int fd() const { return _fd; }

  private:
    int _fd;
};

TestSocket listener_at(const char* address, int port = 0) {
    TestSocket socket;
    if (!socket.bind(address, port)) throw std::runtime_error("cannot bind the test listener");
    socket.listen();
    return socket;
}

// `count` consecutive loopback ports held by this test (bound, not listening), so that no other
// process takes one of them while the test runs.
class PortBlock {
  public:
    explicit PortBlock(int count) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            _sockets.clear();
            // Outside the range of outgoing connections' local ports, where the servers of the
            // tests beside this one do not pick ports either.
            _first = test::free_loopback_port();
            if (_first + count - 1 > net::PORT_MAX) continue;
            _sockets.emplace_back();
            if (!_sockets[0].bind("127.0.0.1", _first)) continue;
            while (static_cast<int>(_sockets.size()) < count && _first + count - 1 <= net::PORT_MAX) {
                _sockets.emplace_back();
                if (!_sockets.back().bind("127.0.0.1", _first + static_cast<int>(_sockets.size()) - 1)) break;
            }
            if (static_cast<int>(_sockets.size()) == count) return;
        }
        throw std::runtime_error("no block of free loopback ports");
    }
    int port(int index) const { return _first + index; }
    void listen(int index) { _sockets.at(index).listen(); }

  private:
    std::vector<TestSocket> _sockets;
    int _first = 0;
};

template <typename T>
T run(boost::asio::awaitable<T> operation) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
    io.run();
    return result.get();
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

class PortRegistryTest : public ::testing::Test {
  protected:
    std::shared_ptr<net::PortRegistry> manager(const std::string& address = "127.0.0.1") {
        return std::make_shared<net::PortRegistry>(address, _logger);
    }
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records() { return _sink->records(); }

  private:
    std::shared_ptr<CapturingSink> _sink = std::make_shared<CapturingSink>();
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("port-manager-test", _sink);
};

TEST_F(PortRegistryTest, AutoAssignReturnsTheFirstFreePortFromThePreferredOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> held;  // key and offset in the block
        std::vector<int> listening;                     // offsets in the block
        int expected;                                   // offset in the block
    };
    const std::vector<Case> cases = {
        {"free preferred port", {}, {}, 0},
        {"held by the same key", {{"dev", 0}}, {}, 1},
        {"held by another key", {{"other", 0}}, {}, 1},
        {"listening", {}, {0}, 1},
        {"held, then listening, then held", {{"other", 0}, {"dev", 2}}, {1}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortBlock block(4);
        auto ports = manager();
        Registry expected;
        for (const auto& [key, offset] : c.held) {
            ASSERT_TRUE(run(ports->store_port(key, block.port(offset))));
            expected[key].push_back(block.port(offset));
        }
        for (int offset : c.listening)
            block.listen(offset);

        EXPECT_EQ(run(ports->auto_assign_and_store_port("dev", block.port(0))), block.port(c.expected));
        expected["dev"].push_back(block.port(c.expected));
        EXPECT_EQ(ports->used_ports(), expected);
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(PortRegistryTest, AutoAssignPastTheLastPortLogsAndStoresNothing) {
    auto ports = manager();
    ASSERT_TRUE(run(ports->store_port("other", net::PORT_MAX)));

    EXPECT_EQ(run(ports->auto_assign_and_store_port("dev", net::PORT_MAX)), std::nullopt);

    EXPECT_EQ(ports->used_ports(), (Registry{{"other", {net::PORT_MAX}}}));
    const auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, spdlog::level::err);
    EXPECT_EQ(
        logged[0].second,
        "Connection to http://127.0.0.1:65536 is denied. Port 65536 is greater than the maximum allowed "
        "65535. Unable to start the gateway.");
}

TEST_F(PortRegistryTest, AutoAssignWithAListenerOnTheLastPortGivesNoValue) {
    TestSocket last;
    if (!last.bind("127.0.0.1", net::PORT_MAX)) GTEST_SKIP() << "port 65535 is in use on this host";
    last.listen();
    auto ports = manager();

    EXPECT_EQ(run(ports->auto_assign_and_store_port("dev", net::PORT_MAX)), std::nullopt);
    EXPECT_TRUE(ports->used_ports().empty());
    ASSERT_EQ(records().size(), 1u);
    EXPECT_NE(records()[0].second.find("Port 65536 is greater"), std::string::npos);
}

TEST_F(PortRegistryTest, PortZeroCountsAsAvailableAndIsStored) {
    auto ports = manager();
    EXPECT_TRUE(ports->sync_check_port_available(0));
    EXPECT_TRUE(run(ports->check_port_available(0)));
    EXPECT_EQ(run(ports->auto_assign_and_store_port("dev", 0)), 0);
    EXPECT_EQ(ports->used_ports(), (Registry{{"dev", {0}}}));
}

TEST_F(PortRegistryTest, StoreRefusesAHeldPortIgnoresListenersAndKeepsOrder) {
    auto listener = listener_at("127.0.0.1");
    auto ports = manager();
    EXPECT_TRUE(run(ports->store_port("a", 5003)));
    EXPECT_TRUE(run(ports->store_port("a", 5001)));
    EXPECT_TRUE(run(ports->store_port("b", listener.port())));
    const Registry before{{"a", {5003, 5001}}, {"b", {listener.port()}}};
    ASSERT_EQ(ports->used_ports(), before);

    EXPECT_FALSE(run(ports->store_port("a", 5003)));  // same key
    EXPECT_FALSE(run(ports->store_port("b", 5001)));  // other key
    EXPECT_FALSE(run(ports->store_port("new", listener.port())));
    EXPECT_EQ(ports->used_ports(), before);
}

TEST_F(PortRegistryTest, RemoveAnswersByPortAndKey) {
    struct Case {
        const char* name;
        std::string key;
        int port;
        bool expected;
        Registry after;
    };
    const std::vector<Case> cases = {
        {"own port", "a", 5001, true, {{"a", {5003}}, {"b", {5002}}}},
        {"port nobody holds", "a", 5999, false, {{"a", {5001, 5003}}, {"b", {5002}}}},
        {"unknown key", "zzz", 5001, false, {{"a", {5001, 5003}}, {"b", {5002}}}},
        {"port of another key", "a", 5002, true, {{"a", {5001, 5003}}, {"b", {5002}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ports = manager();
        ASSERT_TRUE(run(ports->store_port("a", 5001)));
        ASSERT_TRUE(run(ports->store_port("b", 5002)));
        ASSERT_TRUE(run(ports->store_port("a", 5003)));

        EXPECT_EQ(run(ports->remove_port(c.key, c.port)), c.expected);
        EXPECT_EQ(ports->used_ports(), c.after);
    }
}

TEST_F(PortRegistryTest, KeyStaysAfterItsLastPortIsRemoved) {
    auto ports = manager();
    ASSERT_TRUE(run(ports->store_port("dev", 5001)));
    EXPECT_TRUE(run(ports->remove_port("dev", 5001)));
    EXPECT_EQ(ports->used_ports(), (Registry{{"dev", {}}}));

    // A known key with a port nobody holds any more.
    EXPECT_FALSE(run(ports->remove_port("dev", 5001)));
    EXPECT_TRUE(run(ports->store_port("dev", 5002)));
    EXPECT_EQ(ports->used_ports(), (Registry{{"dev", {5002}}}));
}

TEST_F(PortRegistryTest, CheckSeesTheRegistryAndListenersAtTheProbeAddress) {
    auto listener = listener_at("127.0.0.1");
    PortBlock block(2);
    auto ports = manager();
    ASSERT_TRUE(run(ports->store_port("dev", block.port(1))));

    EXPECT_FALSE(run(ports->check_port_available(listener.port())));
    EXPECT_FALSE(ports->sync_check_port_available(listener.port()));
    EXPECT_TRUE(run(ports->check_port_available(block.port(0))));
    EXPECT_TRUE(ports->sync_check_port_available(block.port(0)));
    EXPECT_FALSE(run(ports->check_port_available(block.port(1))));
    EXPECT_FALSE(ports->sync_check_port_available(block.port(1)));
    EXPECT_EQ(ports->used_ports(), (Registry{{"dev", {block.port(1)}}}));  // checks store nothing
}

TEST_F(PortRegistryTest, EstablishedProbeIsClosedWithoutData) {
    auto listener = listener_at("127.0.0.1");
    ASSERT_FALSE(manager()->sync_check_port_available(listener.port()));

    int accepted = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    timeval limit{2, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0);  // an orderly end, no bytes
    ::close(accepted);
}

TEST_F(PortRegistryTest, ListenerAtAnotherLoopbackAddressIsNotSeen) {
    PortBlock block(1);
    TestSocket elsewhere;
    if (!elsewhere.bind("127.0.0.2", block.port(0))) GTEST_SKIP() << "cannot bind 127.0.0.2";
    elsewhere.listen();

    EXPECT_TRUE(manager("127.0.0.1")->sync_check_port_available(block.port(0)));
    EXPECT_FALSE(manager("127.0.0.2")->sync_check_port_available(block.port(0)));
    auto ports = manager("127.0.0.1");
    EXPECT_EQ(run(ports->auto_assign_and_store_port("dev", block.port(0))), block.port(0));
}

TEST_F(PortRegistryTest, ProbeRejectsNonIpv4AddressesAndPortsOutOfRange) {
    for (const char* address : {"::1", "localhost", "127.1", ""}) {
        SCOPED_TRACE(address);
        auto ports = manager(address);
        EXPECT_THROW(ports->sync_check_port_available(5000), std::invalid_argument);
        EXPECT_THROW(run(ports->check_port_available(5000)), std::invalid_argument);
        EXPECT_THROW(run(ports->auto_assign_and_store_port("dev", 5000)), std::invalid_argument);
        EXPECT_TRUE(ports->used_ports().empty());
    }
    auto ports = manager();
    for (int port : {-1, net::PORT_MAX + 1}) {
        EXPECT_THROW(ports->sync_check_port_available(port), std::out_of_range);
        EXPECT_THROW(run(ports->check_port_available(port)), std::out_of_range);
    }
}

TEST_F(PortRegistryTest, APortAnOutgoingConnectionHoldsIsNotAvailable) {
    // A client socket bound without address reuse (as connect binds an ephemeral port) keeps a
    // server off its port although nothing listens there.
    auto listener = listener_at("127.0.0.1");
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_FALSE(manager()->sync_check_port_available(ntohs(local.sin_port)));
    ::close(client);
}

// A port assigned with a hold stays bound until it is removed: the kernel then gives it to no
// outgoing connection (it gives none a port bound without listening), and nothing that binds
// without address reuse gets it, while a server that binds with reuse, as the gateway's do, can
// bind and listen on it. Without the hold, only the registry keeps it.
TEST_F(PortRegistryTest, AHeldPortStaysBoundForAServerUntilItIsRemoved) {
    const auto bindable_without_reuse = [](int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return bound;
    };
    for (const bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "held" : "not held");
        auto ports = manager();
        const auto port = run(ports->auto_assign_and_store_port("dev", test::free_loopback_port(), hold));
        ASSERT_TRUE(port);
        EXPECT_EQ(bindable_without_reuse(*port), !hold);

        std::optional<TestSocket> server(std::in_place);
        ASSERT_TRUE(server->bind("127.0.0.1", *port));
        server->listen();
        EXPECT_FALSE(ports->sync_check_port_available(*port));

        EXPECT_TRUE(run(ports->remove_port("dev", *port)));
        server.reset();
        EXPECT_TRUE(bindable_without_reuse(*port));
    }
    // A hold also ends with the registry.
    auto ports = manager();
    const auto port = run(ports->auto_assign_and_store_port("dev", test::free_loopback_port(), true));
    ASSERT_TRUE(port);
    EXPECT_FALSE(bindable_without_reuse(*port));
    ports.reset();
    EXPECT_TRUE(bindable_without_reuse(*port));
}

TEST_F(PortRegistryTest, HeldPortIsUnavailableWithoutProbing) {
    // An address that cannot be probed shows that a held port is answered from the registry alone.
    auto ports = manager("::1");
    ASSERT_TRUE(run(ports->store_port("dev", 5000)));
    EXPECT_FALSE(ports->sync_check_port_available(5000));
    EXPECT_FALSE(run(ports->check_port_available(5000)));
}

TEST_F(PortRegistryTest, UnansweredConnectCountsAsAvailableAfterTheTimeLimit) {
    // A listener whose accept queue is full drops new connection attempts unanswered.
    TestSocket listener;
    ASSERT_TRUE(listener.bind("127.0.0.1", 0));
    listener.listen(0);
    TestSocket queued;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
    ASSERT_EQ(::connect(queued.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager()->sync_check_port_available(listener.port()));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(PortRegistryTest, ProbesLeaveNoDescriptorOpen) {
    auto listener = listener_at("127.0.0.1");
    ASSERT_EQ(::fcntl(listener.fd(), F_SETFL, O_NONBLOCK), 0);
    PortBlock block(1);
    auto ports = manager();
    auto unusable = manager("::1");

    const auto before = open_descriptors();
    for (int round = 0; round < 100; ++round) {
        EXPECT_FALSE(ports->sync_check_port_available(listener.port()));
        EXPECT_FALSE(run(ports->check_port_available(listener.port())));
        EXPECT_TRUE(ports->sync_check_port_available(block.port(0)));
        EXPECT_THROW(unusable->sync_check_port_available(block.port(0)), std::invalid_argument);
        EXPECT_THROW(ports->sync_check_port_available(-1), std::out_of_range);
        for (int accepted; (accepted = ::accept(listener.fd(), nullptr, nullptr)) >= 0;)
            ::close(accepted);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(PortRegistryTest, ConcurrentAutoAssignsNeverShareAPort) {
    constexpr int TASKS = 32;
    PortBlock block(TASKS);
    auto ports = manager();
    boost::asio::io_context io;
    std::vector<std::future<std::optional<int>>> results;
    for (int task = 0; task < TASKS; ++task) {
        results.push_back(boost::asio::co_spawn(
            io, ports->auto_assign_and_store_port("dev-" + std::to_string(task % 4), block.port(0)),
            boost::asio::use_future));
    }
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread)
        threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads)
        thread.join();

    std::set<int> handed_out;
    for (auto& result : results) {
        auto port = result.get();
        ASSERT_TRUE(port.has_value());
        handed_out.insert(*port);
    }
    EXPECT_EQ(handed_out.size(), static_cast<std::size_t>(TASKS));
    EXPECT_EQ(*handed_out.begin(), block.port(0));
    EXPECT_EQ(*handed_out.rbegin(), block.port(TASKS - 1));

    std::multiset<int> stored;
    for (const auto& [key, list] : ports->used_ports())
        stored.insert(list.begin(), list.end());
    EXPECT_EQ(stored, std::multiset<int>(handed_out.begin(), handed_out.end()));
}

}  // namespace
}  // namespace telvane
