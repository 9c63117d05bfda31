// The device listener against a scripted adb server at its socket, with the reports recorded
// (or failed) by the test: what it reports, in which order, that a server that goes away or a
// report that fails loses no device. Then the gateway's report, the POST to its own REST API,
// against real loopback HTTP servers.
#include "adb/adb_listener.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adb/strings.hpp"
#include "gateway/device_reports.hpp"
#include "support/eventually.hpp"
#include "support/fake_adb_server.hpp"
#include "support/test_http_server.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using test::eventually;
using Update = adb::AdbListener::Update;
using Updates = std::vector<Update>;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto WAIT = 5s;
const std::string REPORT_ERROR = "Error occurred reporting device ";

// The reports the listener made, each answered delivered unless the test set it to fail (once).
class Reports {
  public:
    adb::AdbListener::Report report() {
        return [this](const Update& update) -> asio::awaitable<bool> {
            std::optional<std::string> failure;
            {
                std::lock_guard lock(_mutex);
                _updates.push_back(update);
                const auto found = _failures.find(update.serial + "/" + update.action);
                if (found != _failures.end()) {
                    failure = *found;
                    _failures.erase(found);
                }
            }
            if (failure) throw std::runtime_error("not delivered: " + *failure);
            co_return true;
        };
    }
    void fail_once(const std::string& serial, const std::string& action) {
        std::lock_guard lock(_mutex);
        _failures.insert(serial + "/" + action);
    }
    Updates updates() const {
        std::lock_guard lock(_mutex);
        return _updates;
    }

  private:
    mutable std::mutex _mutex;
    Updates _updates;
    std::set<std::string> _failures;
};

std::string shown(const Updates& updates) {
    std::string text;
    for (const auto& update : updates)
        text += update.serial + "/" + update.action + " ";
    return text;
}

// One listener following on a loop thread of its own, stopped from the test's thread as the
// gateway's stop does.
class AdbListenerTest : public ::testing::Test {
  protected:
    ~AdbListenerTest() override {
        if (_listener) {
            _listener->stop();
            EXPECT_EQ(_task.wait_for(WAIT), std::future_status::ready);
        }
        _loop.stop();
        if (_loop_thread.joinable()) _loop_thread.join();
    }

    void start(std::chrono::milliseconds retry = 100ms, std::chrono::milliseconds grace = 300ms) {
        _listener =
            std::make_unique<adb::AdbListener>(_reports.report(), "/nonexistent/adb", _logger, retry, grace);
        _listener->on_back_on_new_server([this](const std::string& serial) {
            std::lock_guard lock(_back_mutex);
            _back.push_back(serial);
        });
        _task = asio::co_spawn(_loop, _listener->start(), asio::use_future);
        _loop_thread = std::thread([this] { _loop.run(); });
    }

    // Waits until the reports are `expected` (and checks they stay so until the next step's).
    ::testing::AssertionResult reported(const Updates& expected) {
        return eventually([&] { return _reports.updates().size() >= expected.size(); }, test::WAIT_LIMIT,
                          [&] { return shown(_reports.updates()); }) &&
                       _reports.updates() == expected
                   ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure()
                         << "reported " << shown(_reports.updates()) << "expected " << shown(expected);
    }

    // The devices handed over as listed again by a new server, in order.
    std::vector<std::string> back() const {
        std::lock_guard lock(_back_mutex);
        return _back;
    }

    std::vector<std::string> records(spdlog::level::level_enum level) const {
        std::vector<std::string> found;
        for (const auto& record : _sink->last_raw())
            if (record.level == level) found.emplace_back(record.payload.begin(), record.payload.end());
        return found;
    }

    std::vector<std::string> errors(const std::string& message) const {
        std::vector<std::string> found;
        for (const auto& record : _sink->last_raw()) {
            const std::string text(record.payload.begin(), record.payload.end());
            if (record.level == spdlog::level::err && text.starts_with(message)) found.push_back(text);
        }
        return found;
    }

    test::ScriptedAdbServer _adb{"A"};
    Reports _reports;
    mutable std::mutex _back_mutex;
    std::vector<std::string> _back;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("adb_listener_test", _sink);
    asio::io_context _loop;
    std::unique_ptr<adb::AdbListener> _listener;
    std::future<void> _task;
    std::thread _loop_thread;
};

// What the server lists at each step, and the reports that step alone must cause, in order.
struct Step {
    const char* what;
    std::string devices;
    Updates expected;
};

TEST_F(AdbListenerTest, ReportsEachChangeOnceInServerOrderAddsBeforeRemoves) {
    const std::vector<Step> steps{
        {"first list: ready devices only",
         "A\tdevice usb:1 product:p model:M device:d "
         "transport_id:1\nB\tdevice\nX\tunauthorized\nY\toffline\n",
         {{"A", "ADD"}, {"B", "ADD"}}},
        {"no change among the ready", "A\tdevice\nB\tdevice\nX\tunauthorized\n", {}},
        {"B unplugged", "A\tdevice\n", {{"B", "REMOVE"}}},
        {"A replaced by C", "C\tdevice\n", {{"C", "ADD"}, {"A", "REMOVE"}}},
        {"D waits for the debugging prompt", "C\tdevice\nD\tunauthorized\n", {}},
        {"D accepted", "C\tdevice\nD\tdevice\n", {{"D", "ADD"}}},
        {"a serial as the server names it",
         "C\tdevice\nD\tdevice\nodd?serial#1%\tdevice\n",
         {{"odd?serial#1%", "ADD"}}},
        {"nothing attached", "", {{"C", "REMOVE"}, {"D", "REMOVE"}, {"odd?serial#1%", "REMOVE"}}},
    };
    Updates expected;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].what);
        _adb.show_devices(steps[i].devices);
        if (i == 0) start();
        expected.insert(expected.end(), steps[i].expected.begin(), steps[i].expected.end());
        EXPECT_TRUE(reported(expected));
    }
    EXPECT_TRUE(errors("").empty());
    EXPECT_EQ(_adb.requests(), std::vector<std::string>{"host:track-devices-l"}) << "one stream, no polls";
}

// The server ends its stream (it was killed, or restarted) and answers again: the listener
// connects again and compares. A device that stayed is neither lost nor reported again; one that
// came meanwhile is added at once; one that is still missing after the grace is removed.
TEST_F(AdbListenerTest, AServerThatEndsItsStreamIsFollowedAgainAndNothingIsReportedTwice) {
    _adb.show_devices("A\tdevice\nB\tdevice\n");
    start(100ms, 500ms);
    ASSERT_TRUE(reported({{"A", "ADD"}, {"B", "ADD"}}));

    // A restarted server lists nothing at first, then the devices that stayed.
    _adb.restart_with("");
    ASSERT_TRUE(eventually([&] { return _adb.requests().size() >= 2; }));
    _adb.show_devices("A\tdevice\nB\tdevice\nC\tdevice\n");
    ASSERT_TRUE(reported({{"A", "ADD"}, {"B", "ADD"}, {"C", "ADD"}}));

    // Another restart in which B did not come back.
    _adb.restart_with("A\tdevice\nC\tdevice\n");
    ASSERT_TRUE(reported({{"A", "ADD"}, {"B", "ADD"}, {"C", "ADD"}, {"B", "REMOVE"}}));
    // Outside the grace a removal is reported at once.
    _adb.show_devices("A\tdevice\n");
    EXPECT_TRUE(reported({{"A", "ADD"}, {"B", "ADD"}, {"C", "ADD"}, {"B", "REMOVE"}, {"C", "REMOVE"}}));
}

// A new server holds nothing for the devices of the old one: it is logged once per restart, and
// each device that was taken in is handed over once the new server lists it as ready, also when
// that comes late; a device added meanwhile, or removed after the grace, is not.
TEST_F(AdbListenerTest, ANewServerIsLoggedAndHandsOverEachDeviceItListsAgain) {
    const std::string warning = "The adb server at tcp:" + std::to_string(_adb.port()) + " went away";
    _adb.show_devices("A\tdevice\nB\tdevice\nC\tdevice\n");
    // A grace long enough for C to be listed within it on a busy machine.
    start(100ms, 10s);
    ASSERT_TRUE(reported({{"A", "ADD"}, {"B", "ADD"}, {"C", "ADD"}}));
    EXPECT_TRUE(back().empty()) << "the first server is no new one";
    EXPECT_TRUE(records(spdlog::level::warn).empty());

    // The new server lists A at once, C while it is still connecting, B not at all.
    _adb.restart_with("A\tdevice\nC\toffline\n");
    ASSERT_TRUE(eventually([&] { return back() == std::vector<std::string>{"A"}; }, test::WAIT_LIMIT,
                           [&] { return testing::PrintToString(back()); }));
    _adb.show_devices("A\tdevice\nC\tdevice\nD\tdevice\n");
    ASSERT_TRUE(reported({{"A", "ADD"}, {"B", "ADD"}, {"C", "ADD"}, {"D", "ADD"}, {"B", "REMOVE"}}));
    EXPECT_EQ(back(), (std::vector<std::string>{"A", "C"}));
    ASSERT_EQ(records(spdlog::level::warn).size(), 1u);
    EXPECT_TRUE(records(spdlog::level::warn)[0].starts_with(warning)) << records(spdlog::level::warn)[0];

    // B back after its removal is a new device; a stream of the same list changes nothing.
    _adb.show_devices("A\tdevice\nB\tdevice\nC\tdevice\nD\tdevice\n");
    ASSERT_TRUE(
        reported({{"A", "ADD"}, {"B", "ADD"}, {"C", "ADD"}, {"D", "ADD"}, {"B", "REMOVE"}, {"B", "ADD"}}));
    EXPECT_EQ(back(), (std::vector<std::string>{"A", "C"}));

    // Each restart hands over every device again.
    _adb.restart_with("D\tdevice\nC\tdevice\nB\tdevice\nA\tdevice\n");
    ASSERT_TRUE(eventually([&] { return back().size() == 6; }, test::WAIT_LIMIT,
                           [&] { return testing::PrintToString(back()); }));
    EXPECT_EQ(back(), (std::vector<std::string>{"A", "C", "A", "B", "C", "D"}));
    EXPECT_EQ(records(spdlog::level::warn).size(), 2u);
}

TEST_F(AdbListenerTest, StopEndsTheTaskAtOnceWhileTheStreamIsOpen) {
    _adb.show_devices("A\tdevice\n");
    start();
    ASSERT_TRUE(reported({{"A", "ADD"}}));
    _listener->stop();
    EXPECT_EQ(_task.wait_for(WAIT), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return _adb.track_streams() == 0; })) << "the stream is closed";
}

TEST_F(AdbListenerTest, StopBeforeTheStartMeansNoConnection) {
    _adb.show_devices("A\tdevice\n");
    _listener = std::make_unique<adb::AdbListener>(_reports.report(), "/nonexistent/adb", _logger);
    _listener->stop();
    _task = asio::co_spawn(_loop, _listener->start(), asio::use_future);
    _loop.run();
    EXPECT_EQ(_task.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(_adb.requests().empty());
    EXPECT_TRUE(_reports.updates().empty());
}

// A report that fails is logged with details, not remembered, and sent again after the retry
// interval, once; the other reports are not repeated.
TEST_F(AdbListenerTest, AnUndeliveredUpdateIsLoggedAndSentAgainThenNeverAgain) {
    for (const char* action : {"ADD", "REMOVE"}) {
        SCOPED_TRACE(action);
        test::ScriptedAdbServer adb("A");
        Reports reports;
        asio::io_context loop;
        adb::AdbListener listener(reports.report(), "/nonexistent/adb", _logger, 100ms, 300ms);
        const bool remove = std::string(action) == "REMOVE";
        if (!remove) reports.fail_once("A", "ADD");
        adb.show_devices("A\tdevice\nB\tdevice\n");
        auto task = asio::co_spawn(loop, listener.start(), asio::use_future);
        std::thread thread([&] { loop.run(); });
        Updates expected{{"A", "ADD"}, {"B", "ADD"}};
        if (!remove) expected.push_back({"A", "ADD"});
        EXPECT_TRUE(eventually([&] { return reports.updates() == expected; }, test::WAIT_LIMIT,
                               [&] { return shown(reports.updates()); }));
        if (remove) {
            reports.fail_once("A", "REMOVE");
            adb.show_devices("B\tdevice\n");
            expected.insert(expected.end(), {{"A", "REMOVE"}, {"A", "REMOVE"}});
            EXPECT_TRUE(eventually([&] { return reports.updates() == expected; }, test::WAIT_LIMIT,
                                   [&] { return shown(reports.updates()); }));
        }
        // A later change is reported alone: nothing delivered is sent again.
        adb.show_devices(remove ? "B\tdevice\nC\tdevice\n" : "A\tdevice\nB\tdevice\nC\tdevice\n");
        expected.push_back({"C", "ADD"});
        EXPECT_TRUE(eventually([&] { return reports.updates() == expected; }, test::WAIT_LIMIT,
                               [&] { return shown(reports.updates()); }));
        listener.stop();
        EXPECT_EQ(task.wait_for(WAIT), std::future_status::ready);
        loop.stop();
        thread.join();
    }
    const auto failures = errors(REPORT_ERROR);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].substr(0, failures[0].find('\n')), "Error occurred reporting device A action ADD");
    EXPECT_EQ(failures[1].substr(0, failures[1].find('\n')),
              "Error occurred reporting device A action REMOVE");
    EXPECT_NE(failures[0].find("not delivered"), std::string::npos) << "with details: " << failures[0];
}

// The gateway's report: a POST to its own REST API.

// The gateway's REST API as a loopback server that records every request; a target can be told
// to fail once (hang up, or answer too late).
class Gateway {
  public:
    Gateway() : _server([this](const test::ReceivedRequest& request) { return reply_to(request); }) {}

    std::string base_url() const { return _server.url(""); }
    void fail_once(const std::string& target, test::Reply reply) {
        std::lock_guard lock(_mutex);
        _failures.emplace_back(target, std::move(reply));
    }
    std::vector<test::ReceivedRequest> requests() const { return _server.requests(); }

  private:
    test::Reply reply_to(const test::ReceivedRequest& request) {
        std::lock_guard lock(_mutex);
        for (auto failure = _failures.begin(); failure != _failures.end(); ++failure) {
            if (failure->first != request.target) continue;
            test::Reply reply = failure->second;
            _failures.erase(failure);
            return reply;
        }
        return test::answer(200, "{}");
    }

    std::mutex _mutex;
    std::vector<std::pair<std::string, test::Reply>> _failures;
    test::TestHttpServer _server;
};

bool post(const adb::AdbListener::Report& report, const Update& update) {
    return test::run_on_private_loop(report(update));
}

TEST(DeviceReportTest, PostsTheUpdateToTheGatewaysOwnApi) {
    Gateway gateway;
    const auto report = gateway::post_device_updates(gateway.base_url(), 2s);
    EXPECT_TRUE(post(report, {"A1", "ADD"}));
    EXPECT_TRUE(post(report, {"odd?serial#1%/x", "REMOVE"}));
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/devices/A1/ADD");
    // A serial cannot change the route.
    EXPECT_EQ(requests[1].target, "/devices/odd%3Fserial%231%25%2Fx/REMOVE");
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, "{}");
        EXPECT_NE(request.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
            << request.head;
    }
}

TEST(DeviceReportTest, AnyAnswerIsDeliveredAndNoAnswerThrows) {
    Gateway gateway;
    const auto report = gateway::post_device_updates(gateway.base_url(), 300ms);
    gateway.fail_once("/devices/A/ADD", test::answer(500, "oops"));
    EXPECT_TRUE(post(report, {"A", "ADD"}));
    for (const auto& failure : {test::hang_up(), test::delayed(1s)}) {
        gateway.fail_once("/devices/A/ADD", failure);
        EXPECT_ANY_THROW(post(report, {"A", "ADD"}));
    }
    // Nothing listening yet, as while the gateway starts.
    const auto refused =
        gateway::post_device_updates("http://127.0.0.1:" + std::to_string(test::free_loopback_port()), 2s);
    EXPECT_ANY_THROW(post(refused, {"A", "ADD"}));
}

}  // namespace
}  // namespace telvane
