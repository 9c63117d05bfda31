// The device listener against a scripted adb and real loopback HTTP servers standing for the
// gateway's REST API: what it reports, in which order, and that no failure loses a device.
#include "adb/adb_listener.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adb/strings.hpp"
#include "support/eventually.hpp"
#include "support/test_http_server.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using test::eventually;

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Targets = std::vector<std::string>;

constexpr auto WAIT = 5s;
constexpr auto FAST_POLLS = 30ms;
// The start of every record about an update that was not delivered.
const std::string REPORT_ERROR = "Error occurred reporting device ";

// A stand-in adb that counts its runs and prints the device list the test wrote last. It can be
// taken away and put back, as when the adb executable cannot be run.
class FakeAdb {
  public:
    FakeAdb() {
        test::write_text_file(
            _dir / "adb.script",
            "#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho \"$*\" >> \"$d/runs\"\ncat \"$d/devices\"\n");
        ::chmod((_dir / "adb.script").c_str(), 0755);
        show("List of devices attached\n\n");
        put_back();
    }

    std::string path() const { return (_dir / "adb").string(); }

    // Replaced in one step, so that a run never reads half a list.
    void show(const std::string& output) {
        test::write_text_file(_dir / "devices.new", output);
        fs::rename(_dir / "devices.new", _dir / "devices");
    }
    void show_devices(const std::string& lines) { show("List of devices attached\n" + lines + "\n"); }

    // By its mode, not by removing it: a run whose shell had started from the file when it was
    // removed would find no script to read, print an error and no list, and so report every
    // device gone. Without the execute right the program cannot start, and a shell that started
    // still reads the whole script.
    void take_away() {
        constexpr auto EXECUTE = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(_dir / "adb", EXECUTE, fs::perm_options::remove);
    }
    void put_back() {
        fs::copy_file(_dir / "adb.script", _dir / "adb.new", fs::copy_options::overwrite_existing);
        fs::rename(_dir / "adb.new", _dir / "adb");
    }

    std::size_t runs() const {
        std::ifstream in(_dir / "runs");
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }

  private:
    test::TempDir _dir;
};

// The gateway's REST API as a loopback server that records every request. Each target can be
// told to fail once (hang up, or answer too late), as an unreachable or stuck gateway would.
class Gateway {
  public:
    Gateway() : _server([this](const test::ReceivedRequest& request) { return reply_to(request); }) {}

    std::string base_url() const { return _server.url(""); }
    void fail_once(const std::string& target, test::Reply reply) {
        std::lock_guard lock(_mutex);
        _failures[target] = std::move(reply);
    }
    std::vector<test::ReceivedRequest> requests() const { return _server.requests(); }
    Targets targets() const {
        Targets targets;
        for (const auto& request : _server.requests())
            targets.push_back(request.target);
        return targets;
    }

  private:
    test::Reply reply_to(const test::ReceivedRequest& request) {
        std::lock_guard lock(_mutex);
        const auto failure = _failures.find(request.target);
        if (failure == _failures.end()) return test::answer(200, "{}");
        test::Reply reply = failure->second;
        _failures.erase(failure);
        return reply;
    }

    std::mutex _mutex;
    std::map<std::string, test::Reply> _failures;
    test::TestHttpServer _server;
};

// A gateway whose REST server starts listening only when told: until then its port refuses
// connections, as during the gateway's own start.
class LateGateway {
  public:
    ~LateGateway() {
        _io.stop();
        if (_thread.joinable()) _thread.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port); }

    void listen() {
        _acceptor.emplace(_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), _port));
        asio::co_spawn(_io, accept_loop(), [](const std::exception_ptr&) {});
        _thread = std::thread([this] { _io.run(); });
    }

    Targets targets() const {
        std::lock_guard lock(_mutex);
        return _targets;
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            asio::ip::tcp::socket socket = co_await _acceptor->async_accept(asio::use_awaitable);
            boost::beast::flat_buffer buffer;
            beast_http::request<beast_http::string_body> request;
            co_await beast_http::async_read(socket, buffer, request, asio::use_awaitable);
            {
                std::lock_guard lock(_mutex);
                _targets.emplace_back(request.target());
            }
            beast_http::response<beast_http::string_body> response{beast_http::status::ok, 11};
            response.body() = "{}";
            response.keep_alive(false);
            response.prepare_payload();
            co_await beast_http::async_write(socket, response, asio::use_awaitable);
        }
    }

    int _port = test::free_loopback_port();
    asio::io_context _io;
    std::optional<asio::ip::tcp::acceptor> _acceptor;
    std::thread _thread;
    mutable std::mutex _mutex;
    Targets _targets;
};

// One listener polling on a loop thread of its own, stopped from the test's thread as the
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

    void start(const std::string& base_url, std::chrono::milliseconds poll_interval = FAST_POLLS,
               std::chrono::milliseconds post_timeout = 2s) {
        _listener =
            std::make_unique<adb::AdbListener>(base_url, poll_interval, _adb.path(), _logger, post_timeout);
        _task = asio::co_spawn(_loop, _listener->start(), asio::use_future);
        _loop_thread = std::thread([this] { _loop.run(); });
    }

    // Waits until every update for what adb shows now has been sent: the second run after this
    // call reads the current list, and a poll's POSTs all end before the next poll begins.
    void settle() {
        const std::size_t runs = _adb.runs();
        ASSERT_TRUE(eventually([&] { return _adb.runs() >= runs + 2; })) << "the listener stopped polling";
    }

    // ERROR records whose message starts with `message`.
    std::vector<std::string> errors(const std::string& message) const {
        std::vector<std::string> found;
        for (const auto& record : _sink->last_raw()) {
            const std::string text(record.payload.begin(), record.payload.end());
            if (record.level == spdlog::level::err && text.starts_with(message)) found.push_back(text);
        }
        return found;
    }

    FakeAdb _adb;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024);
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("adb_listener_test", _sink);
    asio::io_context _loop;
    std::unique_ptr<adb::AdbListener> _listener;
    std::future<void> _task;
    std::thread _loop_thread;
};

// What adb shows at each step, and the requests that step alone must cause, in order.
struct Step {
    const char* what;
    std::string devices;
    Targets expected;
};

TEST_F(AdbListenerTest, ReportsEachChangeOnceInAdbOrderAddsBeforeRemoves) {
    const std::vector<Step> steps{
        {"first poll: ready devices only",
         "A\tdevice\nB\tdevice\nX\tunauthorized\nY\toffline\n",
         {"/devices/A/ADD", "/devices/B/ADD"}},
        {"no change", "A\tdevice\nB\tdevice\nX\tunauthorized\nY\toffline\n", {}},
        {"B unplugged", "A\tdevice\n", {"/devices/B/REMOVE"}},
        {"A replaced by C", "C\tdevice\n", {"/devices/C/ADD", "/devices/A/REMOVE"}},
        {"D waits for the debugging prompt", "C\tdevice\nD\tunauthorized\n", {}},
        {"D accepted", "C\tdevice\nD\tdevice\n", {"/devices/D/ADD"}},
        {"a serial that would change the route",
         "C\tdevice\nD\tdevice\nodd?serial#1%\tdevice\n",
         {"/devices/odd%3Fserial%231%25/ADD"}},
        {"adb prints nothing",
         "",
         {"/devices/C/REMOVE", "/devices/D/REMOVE", "/devices/odd%3Fserial%231%25/REMOVE"}},
    };
    Gateway gateway;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].what);
        const std::size_t before = gateway.targets().size();
        if (steps[i].devices.empty()) {
            _adb.show("");
        } else {
            _adb.show_devices(steps[i].devices);
        }
        if (i == 0) start(gateway.base_url());
        settle();
        const Targets all = gateway.targets();
        EXPECT_EQ(Targets(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), steps[i].expected);
    }
    for (const auto& request : gateway.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, "{}");
        EXPECT_NE(request.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
            << request.head;
    }
    EXPECT_TRUE(errors("").empty());
}

TEST_F(AdbListenerTest, StopDuringAPauseEndsTheTaskAtOnceWithoutAnotherPoll) {
    Gateway gateway;
    _adb.show_devices("A\tdevice\n");
    start(gateway.base_url(), 10s);
    ASSERT_TRUE(eventually([&] { return gateway.targets() == Targets{"/devices/A/ADD"}; }));
    std::this_thread::sleep_for(100ms);  // the answer is in; the listener is pausing

    _listener->stop();
    // Far less than the pause: the stop wakes the task rather than letting the pause run out.
    EXPECT_EQ(_task.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(_adb.runs(), 1u);
}

TEST_F(AdbListenerTest, StopBeforeTheStartMeansNoPoll) {
    Gateway gateway;
    _adb.show_devices("A\tdevice\n");
    _listener = std::make_unique<adb::AdbListener>(gateway.base_url(), FAST_POLLS, _adb.path(), _logger);
    _listener->stop();
    _task = asio::co_spawn(_loop, _listener->start(), asio::use_future);
    _loop.run();
    EXPECT_EQ(_task.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(_adb.runs(), 0u);
    EXPECT_TRUE(gateway.targets().empty());
}

TEST_F(AdbListenerTest, AdbThatCannotRunIsLoggedAndPollingGoesOnWithTheRememberedDevices) {
    Gateway gateway;
    _adb.show_devices("A\tdevice\n");
    start(gateway.base_url());
    ASSERT_TRUE(eventually([&] { return gateway.targets() == Targets{"/devices/A/ADD"}; }));

    _adb.take_away();
    ASSERT_TRUE(eventually([&] { return errors(adb::LOG_ADB_LISTENER_DEVICES_ERROR).size() >= 2; }));
    const std::string error = errors(adb::LOG_ADB_LISTENER_DEVICES_ERROR).front();
    EXPECT_EQ(error.substr(0, error.find('\n')), adb::LOG_ADB_LISTENER_DEVICES_ERROR);
    EXPECT_NE(error.find(_adb.path()), std::string::npos) << "the details name what failed: " << error;

    // A failed run is no empty list: A was neither removed nor is it added again.
    _adb.show_devices("A\tdevice\nB\tdevice\n");
    _adb.put_back();
    settle();
    EXPECT_EQ(gateway.targets(), (Targets{"/devices/A/ADD", "/devices/B/ADD"}));
}

// How the POST of an update fails once, and which update it is.
struct UndeliveredCase {
    const char* name;
    test::Reply failure;
    const char* action;
};

void PrintTo(const UndeliveredCase& failing, std::ostream* out) {
    *out << failing.name;
}

class UndeliveredUpdateTest : public AdbListenerTest,
                              public ::testing::WithParamInterface<UndeliveredCase> {};

TEST_P(UndeliveredUpdateTest, IsLoggedAndSentAgainAtTheNextPollThenNeverAgain) {
    const UndeliveredCase& failing = GetParam();
    const std::string target = std::string("/devices/A/") + failing.action;
    const bool remove = std::string(failing.action) == "REMOVE";
    Gateway gateway;
    Targets expected;
    if (remove) {
        _adb.show_devices("A\tdevice\n");
        expected.push_back("/devices/A/ADD");
    } else {
        gateway.fail_once(target, failing.failure);
        _adb.show_devices("A\tdevice\n");
    }
    start(gateway.base_url(), FAST_POLLS, 300ms);
    if (remove) {
        ASSERT_TRUE(eventually([&] { return gateway.targets() == expected; }));
        gateway.fail_once(target, failing.failure);
        _adb.show_devices("");
    }

    ASSERT_TRUE(eventually([&] { return !errors(REPORT_ERROR).empty(); }));
    const std::string error = errors(REPORT_ERROR).front();
    EXPECT_EQ(error.substr(0, error.find('\n')),
              std::string("Error occurred reporting device A action ") + failing.action);
    EXPECT_LT(error.find('\n'), error.size() - 1) << "no details: " << error;

    expected.insert(expected.end(), {target, target});
    ASSERT_TRUE(eventually([&] { return gateway.targets().size() >= expected.size(); }));
    settle();
    EXPECT_EQ(gateway.targets(), expected);
    EXPECT_EQ(errors(REPORT_ERROR).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UndeliveredUpdateTest,
    ::testing::Values(UndeliveredCase{"AddHungUp", test::hang_up(), "ADD"},
                      UndeliveredCase{"AddAnsweredTooLate", test::delayed(1s), "ADD"},
                      UndeliveredCase{"RemoveHungUp", test::hang_up(), "REMOVE"},
                      UndeliveredCase{"RemoveAnsweredTooLate", test::delayed(1s), "REMOVE"}),
    [](const ::testing::TestParamInfo<UndeliveredCase>& info) { return info.param.name; });

TEST_F(AdbListenerTest, DeviceAttachedBeforeTheGatewayListensIsAddedOnceItListens) {
    LateGateway gateway;
    _adb.show_devices("A\tdevice\n");
    start(gateway.base_url());
    ASSERT_TRUE(eventually([&] { return errors(REPORT_ERROR).size() >= 2; }));
    EXPECT_NE(errors(REPORT_ERROR).front().find("refused"), std::string::npos);

    gateway.listen();
    ASSERT_TRUE(eventually([&] { return !gateway.targets().empty(); }));
    settle();
    EXPECT_EQ(gateway.targets(), Targets{"/devices/A/ADD"});
}

}  // namespace
}  // namespace telvane
