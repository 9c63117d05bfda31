// AutomationPortForwarder: the adb commands it gives through a scripted adb, its relay and its
// report of a relay that is already running; then the whole road of both ports through the real
// adb and the device simulator. The relay listens at 127.0.0.2, a loopback address other than the
// one that adb and the servers use.
#include "automation/automation_port_forwarder.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "automation/constants.hpp"
#include "device/constants.hpp"
#include "support/eventually.hpp"
#include "support/fake_adb_server.hpp"
#include "support/loop_thread.hpp"
#include "support/recording_sink.hpp"
#include "support/sim_phone.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Fd;
using Words = std::vector<std::string>;

const std::string RELAY_ADDRESS = "127.0.0.2";
const std::string SERIAL = "SER1";

net::PortForwarder::AddressSource relay_address() {
    return [] { return net::Ipv4Addresses{asio::ip::make_address_v4(RELAY_ADDRESS)}; };
}

// A scripted adb server for the device: it records the commands (as the adb program's words),
// answers forwards with their port, and refuses every command with `refusal` once one is set, or
// answers none (the client's time limit ends them) while told to hang.
class FakeAdb {
  public:
    FakeAdb() {
        _server.respond([this](const Words&) -> std::optional<test::ScriptedAdbServer::Reply> {
            std::lock_guard lock(_mutex);
            if (_hang) return test::ScriptedAdbServer::Reply{"", true, std::nullopt};
            if (_refusal.empty()) return std::nullopt;
            return test::ScriptedAdbServer::Reply{"", false, _refusal};
        });
    }
    void hang(bool hang) {
        std::lock_guard lock(_mutex);
        _hang = hang;
    }
    // The adb program, which the interface runs only to start a server.
    std::string path() const { return "/nonexistent/adb"; }
    void refuse(const std::string& message) {
        std::lock_guard lock(_mutex);
        _refusal = message;
    }
    std::vector<Words> calls() const { return _server.calls(); }

  private:
    std::mutex _mutex;
    std::string _refusal;
    bool _hang = false;
    test::ScriptedAdbServer _server{SERIAL};
};

class AutomationPortForwarderTest : public ::testing::Test {
  protected:
    std::unique_ptr<automation::AutomationPortForwarder> make(bool should_forward, const std::string& name) {
        return std::make_unique<automation::AutomationPortForwarder>(
            should_forward, name, _port, 5, SERIAL, _adb, _logger, _consumer_logger,
            net::RelayThreads::instance(), _loop.executor(), relay_address());
    }
    // A connection through the relay that reaches the server and carries data both ways.
    bool relays() {
        Fd client = test::connect_tcp(RELAY_ADDRESS, _port);
        if (!client) return false;
        Fd server = _server.accept();
        return server && test::exchange(client.get(), server.get(), 5000);
    }

    test::LoopThread _loop;
    std::shared_ptr<test::RecordingSink> _sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("service", _sink);
    std::shared_ptr<device::ConsumerLogger> _consumer_logger = std::make_shared<device::ConsumerLogger>();
    FakeAdb _fake;
    std::shared_ptr<adb::AdbInterface> _adb =
        std::make_shared<adb::AdbInterface>(SERIAL, _fake.path(), _logger);
    int _port = test::free_loopback_port();
    test::TcpListener _server{"127.0.0.1", _port};
};

// The answer of adb is not looked at: a refused forward starts the relay all the same.
TEST_F(AutomationPortForwarderTest, StartSetsUpTheAdbPortAndTheRelayAndStopRemovesBoth) {
    const std::string port = "tcp:" + std::to_string(_port);
    const struct {
        bool should_forward;
        const char* name;
        const char* adb_answer;
        Words start_call;
        Words stop_call;
    } cases[] = {
        {true,
         "VncPort",
         "",
         {"-s", SERIAL, "-a", "forward", port, port},
         {"-s", SERIAL, "forward", "--remove", port}},
        {true,
         "VncPort",
         "cannot bind listener: Address already in use",
         {"-s", SERIAL, "-a", "forward", port, port},
         {"-s", SERIAL, "forward", "--remove", port}},
        {false,
         "RemotePort",
         "",
         {"-s", SERIAL, "-a", "reverse", port, port},
         {"-s", SERIAL, "reverse", "--remove", port}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.adb_answer);
        FakeAdb fake;
        if (*c.adb_answer) fake.refuse(c.adb_answer);
        _adb = std::make_shared<adb::AdbInterface>(SERIAL, fake.path(), _logger);
        auto service = make(c.should_forward, c.name);

        _loop.run(service->start());
        EXPECT_EQ(fake.calls(), std::vector<Words>{c.start_call});
        EXPECT_TRUE(relays());

        Fd open = test::connect_tcp(RELAY_ADDRESS, _port);
        Fd open_server = _server.accept();
        _loop.run(service->stop());
        EXPECT_EQ(fake.calls(), (std::vector<Words>{c.start_call, c.stop_call}));
        EXPECT_TRUE(test::ends_within(open.get()));
        EXPECT_FALSE(test::connect_tcp(RELAY_ADDRESS, _port));
    }
    EXPECT_FALSE(_sink->holds_prefix(spdlog::level::err, ""));
    EXPECT_EQ(_consumer_logger->get_list(), std::vector<std::string>{});
}

TEST_F(AutomationPortForwarderTest, SecondStartWithoutStopReportsTheRunningRelay) {
    auto service = make(true, "VncPort");
    _loop.run(service->start());
    _loop.run(service->start());

    const std::string forward = "tcp:" + std::to_string(_port);
    const Words call{"-s", SERIAL, "-a", "forward", forward, forward};
    EXPECT_EQ(_fake.calls(), (std::vector<Words>{call, call}));
    const std::string message = "Forward for VncPort port " + std::to_string(_port) +
                                " failed to forward to all interfaces on device " + SERIAL;
    EXPECT_TRUE(_sink->holds({spdlog::level::err, message}));
    EXPECT_EQ(_consumer_logger->get_list(), std::vector<std::string>{message});
    EXPECT_TRUE(relays());  // the first relay still runs
    _loop.run(service->stop());
}

TEST_F(AutomationPortForwarderTest, StopWithoutStartRemovesTheAdbPortOnly) {
    auto service = make(false, "RemotePort");
    // There is no relay to end here, which is not an error; the adb command is given all the same.
    _loop.run(service->stop());
    const std::string port = "tcp:" + std::to_string(_port);
    EXPECT_EQ(_fake.calls(), (std::vector<Words>{{"-s", SERIAL, "reverse", "--remove", port}}));
    EXPECT_FALSE(_sink->holds_prefix(spdlog::level::err, ""));
}

// A new adb server: a started forwarder sets its forward or reverse up again (the relay keeps
// running) and says how that went; one not started, or stopped, sets nothing up.
TEST_F(AutomationPortForwarderTest, SetUpAgainRepeatsTheAdbPortOfAStartedServiceOnly) {
    const std::string port = "tcp:" + std::to_string(_port);
    const Words forward{"-s", SERIAL, "-a", "forward", port, port};
    const Words reverse{"-s", SERIAL, "-a", "reverse", port, port};
    const Words unforward{"-s", SERIAL, "forward", "--remove", port};
    const std::string refusal = "cannot bind listener: Address already in use";
    const std::string done =
        " port " + std::to_string(_port) + " of device " + SERIAL + " is set up again on the new adb server";
    const std::string failed =
        " port " + std::to_string(_port) + " again for device " + SERIAL + " on the new adb server: ";
    const struct {
        const char* what;
        bool should_forward;
        bool start;
        bool stop;
        const char* refusal;  // adb's answer to the forward or reverse set up again
        std::vector<Words> calls;
        std::optional<std::string> failure;  // what set_up_again answers, and reports
        std::optional<std::string> success;  // what it reports otherwise
    } cases[] = {
        {"never started", true, false, false, "", {}, std::nullopt, std::nullopt},
        {"started", true, true, false, "", {forward, forward}, std::nullopt, "The VncPort" + done},
        {"started, reverse",
         false,
         true,
         false,
         "",
         {reverse, reverse},
         std::nullopt,
         "The RemotePort" + done},
        {"started, refused",
         false,
         true,
         false,
         "cannot bind listener: Address already in use",
         {reverse, reverse},
         "Failed to set up the RemotePort" + failed + "adb: error: " + refusal,
         std::nullopt},
        {"stopped", true, true, true, "", {forward, unforward}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAdb fake;
        _adb = std::make_shared<adb::AdbInterface>(SERIAL, fake.path(), _logger);
        _consumer_logger->clear();
        auto service = make(c.should_forward, c.should_forward ? "VncPort" : "RemotePort");
        if (c.start) _loop.run(service->start());
        if (c.stop) _loop.run(service->stop());
        if (*c.refusal) fake.refuse(c.refusal);
        const std::optional<std::string> answer = _loop.run(service->set_up_again());
        EXPECT_EQ(answer, c.failure);
        EXPECT_EQ(fake.calls(), c.calls);
        std::vector<std::string> reported;
        if (c.failure) reported.push_back(*c.failure);
        if (c.success) reported.push_back(*c.success);
        EXPECT_EQ(_consumer_logger->get_list(), reported);
        if (c.failure) {
            EXPECT_TRUE(_sink->holds({spdlog::level::err, *c.failure}));
        }
        if (c.success) {
            EXPECT_TRUE(_sink->holds({spdlog::level::info, *c.success}));
        }
        if (c.start && !c.stop) {
            EXPECT_TRUE(relays()) << "the relay is left running";
            _loop.run(service->stop());
        }
    }
}

// A stop that comes while the forward is being set up again wins: whichever of the two the adb
// server took first, the forward is removed once more after it, and nothing is reported.
TEST_F(AutomationPortForwarderTest, AStopDuringSetUpAgainRemovesTheForwardAfterIt) {
    const std::string port = "tcp:" + std::to_string(_port);
    const Words forward{"-s", SERIAL, "-a", "forward", port, port};
    const Words unforward{"-s", SERIAL, "forward", "--remove", port};
    auto service = make(true, "VncPort");
    _loop.run(service->start());
    _consumer_logger->clear();
    _fake.hang(true);
    auto again = asio::co_spawn(_loop.context(), service->set_up_again(), asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return _fake.calls().size() == 2; }));
    _fake.hang(false);
    _loop.run(service->stop());
    EXPECT_EQ(again.get(), std::nullopt);
    EXPECT_EQ(_fake.calls(), (std::vector<Words>{forward, forward, unforward, unforward}));
    EXPECT_EQ(_consumer_logger->get_list(), std::vector<std::string>{});
}

// The road of both ports with the real adb: a viewer at the host's address reaches the VNC server
// app on the phone; a client at the host's address and an app on the phone both reach the remote
// command server on the host's loopback.
class AutomationPortForwarderSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::SimPhone::available()) GTEST_SKIP() << "needs the real adb and python3";
        _phone = std::make_unique<test::SimPhone>();
        ASSERT_FALSE(_phone->serial().empty());
        _adb = std::make_shared<adb::AdbInterface>(_phone->serial(), test::REAL_ADB, _logger);
    }
    std::unique_ptr<automation::AutomationPortForwarder> make(bool should_forward, const std::string& name) {
        return std::make_unique<automation::AutomationPortForwarder>(
            should_forward, name, _port, 10, _phone->serial(), _adb, _logger, _consumer_logger,
            net::RelayThreads::instance(), _loop.executor(), relay_address());
    }

    test::LoopThread _loop;
    std::shared_ptr<test::RecordingSink> _sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("service", _sink);
    std::shared_ptr<device::ConsumerLogger> _consumer_logger = std::make_shared<device::ConsumerLogger>();
    std::unique_ptr<test::SimPhone> _phone;
    std::shared_ptr<adb::AdbInterface> _adb;
    int _port = test::free_loopback_port();
};

TEST_F(AutomationPortForwarderSimTest, VncViewerReachesTheAppOnThePhone) {
    const nlohmann::json settings = {
        {"path", std::string(device::PHONE_STORAGE_PATH) + device::PHONE_CONFIG_NAME},
        {"content", "[DeviceSettings]\nvnc_port = " + std::to_string(_port) + "\n"}};
    _phone->request("PUT", "file", settings.dump());
    _phone->post("install", {{"package", automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME}});
    _phone->post("app/start");
    auto service = make(true, "VncPort");

    _loop.run(service->start());
    Fd viewer = test::connect_tcp(RELAY_ADDRESS, _port);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(test::receive(viewer.get(), 12), "RFB 003.008\n");

    _loop.run(service->stop());
    EXPECT_TRUE(test::ends_within(viewer.get()));
    EXPECT_FALSE(test::connect_tcp("127.0.0.1", _port));  // adb's forward is gone
    EXPECT_FALSE(test::connect_tcp(RELAY_ADDRESS, _port));
    EXPECT_EQ(_consumer_logger->get_list(), std::vector<std::string>{});
}

TEST_F(AutomationPortForwarderSimTest, RemoteCommandServerIsReachedFromTheNetworkAndFromThePhone) {
    test::TcpListener server("127.0.0.1", _port);
    auto service = make(false, "RemotePort");
    _loop.run(service->start());

    // This connection passes through the relay alone; adb has no part in it.
    Fd from_network = test::connect_tcp(RELAY_ADDRESS, _port);
    Fd at_server = server.accept();
    ASSERT_TRUE(at_server);
    EXPECT_TRUE(test::exchange(from_network.get(), at_server.get(), 5000));

    // The simulator opens a connection from the phone to `_port` and answers with a host port that
    // leads to its phone end. What is sent there travels as if an app on the phone had sent it,
    // through adb's reverse.
    const int phone_port = _phone->post("connect", {{"port", _port}})["host_port"].get<int>();
    Fd from_phone = test::connect_tcp("127.0.0.1", phone_port);
    // The first connection has already been accepted, so this one is the phone's.
    Fd at_server_too = server.accept();
    ASSERT_TRUE(at_server_too);
    EXPECT_TRUE(test::exchange(from_phone.get(), at_server_too.get(), 5000));

    _loop.run(service->stop());
    EXPECT_TRUE(test::ends_within(from_network.get()));
    // The phone's own list of reverses shows that adb's part is gone as well.
    EXPECT_TRUE(_phone->state()["reverse"].empty());
}

}  // namespace
}  // namespace telvane
