// The REST server's connection bounds: how many connections it holds in all and per peer
// address, which idle one gives up its place to a new one, and that a refused or displaced
// connection never takes a request with it. The table on its own (socket pairs stand for the
// connections), then the real server on loopback with peers at distinct 127.0.0.x addresses.
#include "http/connection_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/logging_setup.hpp"
#include "http/http_server.hpp"
#include "support/eventually.hpp"
#include "support/tcp_peer.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

TEST(ConnectionLimits, AQuarterOfTheDescriptorsWithinFloorAndCapAndHalfOfThemPerAddress) {
    const std::vector<std::pair<std::uint64_t, http::ConnectionLimits>> cases{
        {10, {16, 8}},                               // the floor
        {96, {24, 12}},         {1024, {256, 128}},  // the usual soft limit
        {65536, {4096, 256}},                        // the per-address bound's own cap
        {1048576, {4096, 256}},                      // the total's cap
    };
    for (const auto& [descriptors, expected] : cases) {
        const http::ConnectionLimits limits = http::connection_limits_for(descriptors);
        EXPECT_EQ(limits.total, expected.total) << descriptors;
        EXPECT_EQ(limits.per_address, expected.per_address) << descriptors;
    }
}

// A connection stand-in: one end of a socket pair is the server's socket, which the table may
// shut down; the other end sees that as the end of the stream.
struct FakeConnection {
    int server = -1;
    int client = -1;
    std::unique_ptr<http::ConnectionTable::Place> place;

    FakeConnection() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            server = ends[0];
            client = ends[1];
        }
    }
    ~FakeConnection() {
        place.reset();
        ::close(server);
        ::close(client);
    }
    FakeConnection(const FakeConnection&) = delete;
    FakeConnection& operator=(const FakeConnection&) = delete;

    // True when the table has shut the server's end down (the client reads the end at once).
    bool shut() const {
        char byte = 0;
        return ::recv(client, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

// What happens to each connection when one more arrives, by the state of those already in.
struct BoundCase {
    const char* name;
    http::ConnectionLimits limits;
    // The connections already in, oldest first: their peer address and whether they are idle.
    std::vector<std::pair<const char*, bool>> present;
    const char* newcomer;
    bool admitted;
    std::optional<std::size_t> displaced;  // index into `present` of the one shut down
};

TEST(ConnectionTable, ANewcomerOverABoundDisplacesTheRightIdleConnectionOrIsRefused) {
    const std::vector<BoundCase> cases{
        {"under both bounds", {4, 2}, {{"10.0.0.1", true}}, "10.0.0.1", true, std::nullopt},
        {"per address: its own oldest idle one goes",
         {8, 2},
         {{"10.0.0.1", true}, {"10.0.0.2", true}, {"10.0.0.1", true}},
         "10.0.0.1",
         true,
         0},
        {"per address: a busy one is passed over",
         {8, 2},
         {{"10.0.0.1", false}, {"10.0.0.1", true}},
         "10.0.0.1",
         true,
         1},
        {"per address: nothing idle, so refused, and another address's idle one stays",
         {8, 2},
         {{"10.0.0.1", false}, {"10.0.0.1", false}, {"10.0.0.2", true}},
         "10.0.0.1",
         false,
         std::nullopt},
        {"total: the address holding the most gives up its oldest idle one",
         {4, 3},
         {{"10.0.0.2", true}, {"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", true}},
         "10.0.0.3",
         true,
         1},
        {"total: the largest holder without an idle one is passed over",
         {4, 3},
         {{"10.0.0.1", false}, {"10.0.0.1", false}, {"10.0.0.1", false}, {"10.0.0.2", true}},
         "10.0.0.3",
         true,
         3},
        {"total: nothing idle anywhere, so refused",
         {3, 2},
         {{"10.0.0.1", false}, {"10.0.0.2", false}, {"10.0.0.2", false}},
         "10.0.0.3",
         false,
         std::nullopt},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        http::ConnectionTable table(c.limits);
        std::vector<std::unique_ptr<FakeConnection>> present;
        for (const auto& [address, idle] : c.present) {
            auto connection = std::make_unique<FakeConnection>();
            ASSERT_GE(connection->server, 0);
            auto admission = table.enter(make_address(address), connection->server);
            ASSERT_TRUE(admission.place);
            connection->place = std::move(admission.place);
            if (!idle) {
                EXPECT_TRUE(connection->place->busy());
            }
            present.push_back(std::move(connection));
        }
        FakeConnection newcomer;
        auto admission = table.enter(make_address(c.newcomer), newcomer.server);
        EXPECT_EQ(admission.place != nullptr, c.admitted);
        EXPECT_EQ(admission.closed_idle, c.displaced.has_value());
        for (std::size_t i = 0; i < present.size(); ++i) {
            EXPECT_EQ(present[i]->shut(), c.displaced == i) << "connection " << i;
            // A displaced connection whose request arrives now must drop it unanswered.
            EXPECT_EQ(present[i]->place->busy(), c.displaced != i) << "connection " << i;
        }
        // The displaced one no longer counts; the newcomer does.
        std::size_t expected = present.size() - (c.displaced ? 1 : 0) + (c.admitted ? 1 : 0);
        EXPECT_EQ(table.size(), expected);
    }
}

TEST(ConnectionTable, NewPlacesAreIdleUntilTheirRequestAndLeavingFreesThem) {
    http::ConnectionTable table({2, 2});
    FakeConnection first;
    FakeConnection second;
    first.place = table.enter(make_address("10.0.0.1"), first.server).place;
    second.place = table.enter(make_address("10.0.0.1"), second.server).place;
    ASSERT_TRUE(first.place && second.place);
    EXPECT_EQ(table.idle_size(), 2u) << "a new connection waits for its first request";
    EXPECT_TRUE(first.place->busy());
    EXPECT_TRUE(second.place->busy());
    EXPECT_EQ(table.idle_size(), 0u);
    {
        FakeConnection third;
        EXPECT_FALSE(table.enter(make_address("10.0.0.1"), third.server).place);
    }
    first.place->idle();  // answered, waiting for its next request
    EXPECT_EQ(table.idle_size(), 1u);
    EXPECT_TRUE(first.place->busy());  // which came: it is no candidate any more
    EXPECT_EQ(table.idle_size(), 0u);
    EXPECT_FALSE(first.shut());
    second.place.reset();
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.size(make_address("10.0.0.1")), 1u);
    FakeConnection fourth;
    fourth.place = table.enter(make_address("10.0.0.1"), fourth.server).place;
    EXPECT_TRUE(fourth.place);
    EXPECT_FALSE(first.shut());
}

// A client connection from a loopback address of the test's choosing.
test::Fd connect_from(const std::string& source, int port) {
    test::Fd socket = test::tcp_socket();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
    return test::connect_tcp(std::move(socket), "127.0.0.1", port);
}

const std::string REQUEST = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

bool answered(int fd) {
    test::send_all(fd, REQUEST);
    return test::receive(fd, ANSWER.size()) == ANSWER;
}

class BoundedServerTest : public ::testing::TestWithParam<bool> {
  protected:
    BoundedServerTest()
        : server(
              [](const http::Request&, const http::Client&) {
                  http::Response response{http::beast_http::status::ok, 11};
                  response.body() = "ok";
                  response.prepare_payload();
                  return response;
              },
              GetParam(), gateway::process_log(), 2, http::HttpServer::IDLE_TIMEOUT, {},
              http::ConnectionLimits{4, 2}) {
        thread = std::thread([this] { server.run("127.0.0.1", 0); });
        test::eventually([this] { return server.bound_port() != 0; });
    }
    ~BoundedServerTest() override {
        server.stop();
        thread.join();
    }

    // A connection from `source` that has been answered once and waits for its next request.
    test::Fd idle_from(const std::string& source) {
        test::Fd connection = connect_from(source, server.bound_port());
        EXPECT_TRUE(connection && answered(connection.get())) << source;
        ++idle_expected;
        EXPECT_TRUE(test::eventually([&] { return server.idle_connections() == idle_expected; }));
        return connection;
    }

    http::HttpServer server;
    std::thread thread;
    std::size_t idle_expected = 0;
};

TEST_P(BoundedServerTest, IdleConnectionsMakeRoomForNewOnesTheLargestHoldersFirst) {
    test::Fd a1 = idle_from("127.0.0.2");
    test::Fd a2 = idle_from("127.0.0.2");
    // A third from the same address takes the place of its oldest idle connection.
    test::Fd a3 = connect_from("127.0.0.2", server.bound_port());
    ASSERT_TRUE(a3 && answered(a3.get()));
    EXPECT_TRUE(test::ends_within(a1.get(), 5s)) << "the oldest idle connection of the address";
    const auto two_idle = [&] { return server.idle_connections() == 2; };
    ASSERT_TRUE(test::eventually(two_idle));
    // Asked again, a2 becomes the one idle for the shortest time.
    EXPECT_TRUE(answered(a2.get()));
    ASSERT_TRUE(test::eventually(two_idle));
    idle_expected = 2;

    // Two more from other addresses fill the total; one more takes a place of 127.0.0.2, the
    // address that holds the most, and the others keep theirs.
    test::Fd b = idle_from("127.0.0.3");
    test::Fd c = idle_from("127.0.0.4");
    EXPECT_EQ(server.open_connections(), 4u);
    test::Fd d = connect_from("127.0.0.5", server.bound_port());
    ASSERT_TRUE(d && answered(d.get()));
    EXPECT_TRUE(answered(b.get()));
    EXPECT_TRUE(answered(c.get()));
    // Of 127.0.0.2's two, the one idle longest went: a3 (a2 was asked again after it).
    EXPECT_TRUE(test::ends_within(a3.get(), 5s));
    EXPECT_TRUE(answered(a2.get()));
    EXPECT_LE(server.open_connections(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Servers, BoundedServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "development" : "production";
                         });

}  // namespace
}  // namespace telvane
