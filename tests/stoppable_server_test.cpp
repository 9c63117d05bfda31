// The remote command server through real loopback connections: the exact answers to good and bad
// requests, one request at a time, and stopping with a request in progress. The command is a
// stand-in here; the remote commands themselves are tested in adb_remote*_test.cpp.
#include "models/stoppable_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/http_client.hpp"
#include "strings.hpp"
#include "support/recording_sink.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string FETCH_FAILED = std::string(LOG_HTTP_FETCH_CONTENT_FAILED_ERROR)
                                     .substr(0, std::string(LOG_HTTP_FETCH_CONTENT_FAILED_ERROR).find("{}"));
constexpr auto READ_TIMEOUT = 300ms;  // the server's bound on reading a request, shortened for the tests

// The shared loop of the gateway, played by a thread of the test.
class LoopThread {
  public:
    LoopThread() : _thread([this] { _io.run(); }) {}
    ~LoopThread() {
        _work.reset();
        _thread.join();
    }
    asio::io_context& io() { return _io; }
    template <typename T>
    std::future<T> spawn(asio::awaitable<T> op) {
        return asio::co_spawn(_io, std::move(op), asio::use_future);
    }

  private:
    asio::io_context _io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _work{_io.get_executor()};
    std::thread _thread;
};

// The command the server runs, standing in for the remote commands: it records each request and
// answers with the request's "answer" (text, or null for no result). While closed, the gate holds
// every call until it opens.
class StandInCommand {
  public:
    Handler::Command command() {
        return [this](const nlohmann::json& request) -> std::optional<std::string> {
            {
                std::lock_guard lock(_mutex);
                _requests.push_back(request);
            }
            _entered.notify_all();
            std::unique_lock lock(_mutex);
            _gate_changed.wait(lock, [this] { return _open; });
            const auto& answer = request.at("answer");
            if (answer.is_null()) return std::nullopt;
            return answer.get<std::string>();
        };
    }
    void close_gate() {
        std::lock_guard lock(_mutex);
        _open = false;
    }
    void open_gate() {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _gate_changed.notify_all();
    }
    // Waits until `count` calls have begun.
    bool wait_for_calls(std::size_t count) {
        std::unique_lock lock(_mutex);
        return _entered.wait_for(lock, 5s, [&] { return _requests.size() >= count; });
    }
    std::vector<nlohmann::json> requests() {
        std::lock_guard lock(_mutex);
        return _requests;
    }

  private:
    std::mutex _mutex;
    std::condition_variable _entered;
    std::condition_variable _gate_changed;
    bool _open = true;
    std::vector<nlohmann::json> _requests;
};

// Sends `request` as it is on a fresh connection and reads the answer until the server closes.
// `half_close` ends the sending side after the request; otherwise it stays open.
std::string send_request(int port, const std::string& request, bool half_close = false) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    asio::write(socket, asio::buffer(request));
    if (half_close) socket.shutdown(tcp::socket::shutdown_send);
    std::string answer;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
}

// The answer with the value of its Date header, which must be an HTTP date, replaced by <date>.
std::string with_date_masked(const std::string& answer) {
    static const std::regex date(
        R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n)");
    return std::regex_replace(answer, date, "\r\nDate: <date>\r\n", std::regex_constants::format_first_only);
}

std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string answer_text(int status, const std::string& reason, const std::string& body = "") {
    return "HTTP/1.0 " + std::to_string(status) + " " + reason +
           "\r\nDate: <date>\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A command whose request nests arrays `depth` levels deep, the request object included.
std::string nested_answer(std::size_t depth) {
    return R"({"answer": "ok", "pad": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

const std::string BAD_REQUEST = answer_text(400, "Bad Request");
const std::string NOT_IMPLEMENTED = answer_text(501, "Not Implemented");

class StoppableServerTest : public ::testing::Test {
  protected:
    void SetUp() override { _logger->set_level(spdlog::level::trace); }

    std::unique_ptr<StoppableServer> make_server(int port = 0,
                                                 std::chrono::milliseconds read_timeout = READ_TIMEOUT) {
        return std::make_unique<StoppableServer>(std::make_pair(std::string("localhost"), port),
                                                 handler_factory(_command.command(), read_timeout, _logger),
                                                 _logger);
    }
    std::unique_ptr<StoppableServer> started_server(std::chrono::milliseconds read_timeout = READ_TIMEOUT) {
        auto server = make_server(0, read_timeout);
        _loop.spawn(server->start()).get();
        return server;
    }
    std::size_t fetch_failures() {
        std::size_t count = 0;
        for (const auto& record : _sink->records())
            count += record.level == spdlog::level::err && record.text.starts_with(FETCH_FAILED);
        return count;
    }

    LoopThread _loop;
    StandInCommand _command;
    std::shared_ptr<test::RecordingSink> _sink = std::make_shared<test::RecordingSink>();
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("remote_server_test", _sink);
};

struct RequestCase {
    const char* name;
    std::string request;
    bool half_close;
    std::string answer;       // the expected answer, its date masked
    bool runs;                // the command runs
    std::string fetch_error;  // the text of the one "cannot read" error, or "" for none
};

TEST_F(StoppableServerTest, AnswersEveryKindOfRequestExactly) {
    auto server = started_server();
    const std::string command = R"({"command": "devices", "timeout": 1, "answer": "ok"})";

    const std::vector<RequestCase> cases = {
        {"a command", post("/", command), false, answer_text(200, "OK", "ok"), true, ""},
        {"any path", post("/anything/else?x=1", command), false, answer_text(200, "OK", "ok"), true, ""},
        {"an HTTP/1.0 request", "POST / HTTP/1.0\r\nContent-Length: 15\r\n\r\n{\"answer\": \"\"}\n", false,
         answer_text(200, "OK"), true, ""},
        {"a non-ASCII result counts bytes", post("/", R"({"answer": "é✓"})"), false,
         answer_text(200, "OK", "é✓"), true, ""},
        {"an empty result", post("/", R"({"answer": ""})"), false, answer_text(200, "OK"), true, ""},
        {"no result", post("/", R"({"answer": null})"), false, BAD_REQUEST, true, ""},
        {"no Content-Length", "POST / HTTP/1.1\r\nHost: x\r\n\r\n" + command, true, BAD_REQUEST, false,
         REQUEST_NO_CONTENT_LENGTH_ERROR},
        {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true,
         BAD_REQUEST, false, REQUEST_NO_CONTENT_LENGTH_ERROR},
        {"a Content-Length that is no number", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n", true,
         BAD_REQUEST, false, REQUEST_BAD_CONTENT_LENGTH_ERROR},
        {"a negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", true, BAD_REQUEST,
         false, REQUEST_BAD_CONTENT_LENGTH_ERROR},
        {"a body over the limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", true, BAD_REQUEST,
         false, fmt::format(REQUEST_BODY_TOO_LARGE_ERROR, REMOTE_REQUEST_BODY_LIMIT)},
        {"a body that is not UTF-8", post("/", "{\"answer\": \"\xff\"}"), false, BAD_REQUEST, false,
         REQUEST_BODY_NOT_UTF8_ERROR},
        {"a body that is not JSON", post("/", "{answer"), false, BAD_REQUEST, false,
         "[json.exception.parse_error"},
        {"an empty body", post("/", ""), false, BAD_REQUEST, false, "[json.exception.parse_error"},
        {"a body nested as deep as allowed", post("/", nested_answer(MAX_BODY_NESTING)), false,
         answer_text(200, "OK", "ok"), true, ""},
        {"a body nested deeper", post("/", nested_answer(MAX_BODY_NESTING + 1)), false, BAD_REQUEST, false,
         fmt::format(REQUEST_BODY_TOO_DEEP_ERROR, MAX_BODY_NESTING)},
        {"a mebibyte of brackets", post("/", nested_answer(REMOTE_REQUEST_BODY_LIMIT / 2 - 20)), false,
         BAD_REQUEST, false, fmt::format(REQUEST_BODY_TOO_DEEP_ERROR, MAX_BODY_NESTING)},
        {"a body cut short", "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"answer\"", true, BAD_REQUEST,
         false, REQUEST_BODY_SHORT_ERROR},
        {"a body that stalls", "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"answer\"", false, BAD_REQUEST,
         false, fmt::format(REQUEST_TIMED_OUT_ERROR, 0.3)},
        {"a header that stalls", "POST / HTTP/1.1\r\nContent-Le", false, BAD_REQUEST, false,
         fmt::format(REQUEST_TIMED_OUT_ERROR, 0.3)},
        {"GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, NOT_IMPLEMENTED, false, ""},
        {"PUT with a command", "PUT / HTTP/1.1\r\nContent-Length: 15\r\n\r\n{\"answer\": \"\"}\n", false,
         NOT_IMPLEMENTED, false, ""},
        {"GET with a bad Content-Length", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", true,
         NOT_IMPLEMENTED, false, ""},
        {"not HTTP", "hello there\r\n\r\n", true, BAD_REQUEST, false, ""},
        {"nothing at all", "", true, "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _sink->forget();
        const std::size_t calls_before = _command.requests().size();

        EXPECT_EQ(with_date_masked(send_request(server->port(), c.request, c.half_close)), c.answer);

        EXPECT_EQ(_command.requests().size() - calls_before, c.runs ? 1u : 0u);
        EXPECT_EQ(fetch_failures(), c.fetch_error.empty() ? 0u : 1u);
        if (!c.fetch_error.empty()) {
            EXPECT_TRUE(_sink->holds_prefix(spdlog::level::err, FETCH_FAILED + c.fetch_error));
        }
    }
    _loop.spawn(server->stop()).get();
}

// A body of exactly the largest accepted size is read whole. Its server keeps the usual time to
// read a request: a mebibyte may take longer than the shortened one to arrive (in a sanitizer
// build, beside other tests), and the cases above test that limit.
TEST_F(StoppableServerTest, ABodyOfTheLargestSizeIsReadWhole) {
    auto server = started_server(std::chrono::seconds(REMOTE_REQUEST_TIMEOUT));
    std::string largest = R"({"answer": "ok", "pad": ")";
    largest += std::string(REMOTE_REQUEST_BODY_LIMIT - largest.size() - 2, 'x') + "\"}";
    EXPECT_EQ(with_date_masked(send_request(server->port(), post("/", largest))),
              answer_text(200, "OK", "ok"));
    EXPECT_EQ(_command.requests().size(), 1u);
    EXPECT_EQ(fetch_failures(), 0u);
    _loop.spawn(server->stop()).get();
}

TEST_F(StoppableServerTest, AnswersARealHttpClient) {
    auto server = started_server();
    HttpRequestSpec request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    request.body = R"({"command": "devices", "timeout": 4, "answer": "List of devices attached\n"})";
    request.timeout = 5s;

    const HttpResponse answer = http_request(request);

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "List of devices attached\n");
    ASSERT_EQ(answer.headers.size(), 3u);
    EXPECT_EQ(answer.headers[0].first, "Date");
    EXPECT_EQ(answer.headers[1], std::make_pair(std::string("Content-Type"), std::string("text/plain")));
    EXPECT_EQ(answer.headers[2], std::make_pair(std::string("Content-Length"), std::string("25")));
    ASSERT_EQ(_command.requests().size(), 1u);
    EXPECT_EQ(_command.requests()[0]["command"], "devices");
    _loop.spawn(server->stop()).get();
}

TEST_F(StoppableServerTest, ServesOneRequestAtATimeInTheOrderOfConnection) {
    auto server = started_server();
    _command.close_gate();
    auto first = std::async(std::launch::async, [&] {
        return send_request(server->port(), post("/", R"({"answer": "first"})"));
    });
    ASSERT_TRUE(_command.wait_for_calls(1));
    auto second = std::async(std::launch::async, [&] {
        return send_request(server->port(), post("/", R"({"answer": "second"})"));
    });

    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);  // held until the first is answered
    EXPECT_EQ(_command.requests().size(), 1u);
    _command.open_gate();

    EXPECT_EQ(with_date_masked(first.get()), answer_text(200, "OK", "first"));
    EXPECT_EQ(with_date_masked(second.get()), answer_text(200, "OK", "second"));
    _loop.spawn(server->stop()).get();
}

TEST_F(StoppableServerTest, StopFinishesTheRequestInProgressWithoutHoldingTheLoop) {
    auto server = started_server();
    _command.close_gate();
    auto client = std::async(
        std::launch::async, [&] { return send_request(server->port(), post("/", R"({"answer": "late"})")); });
    ASSERT_TRUE(_command.wait_for_calls(1));

    auto stopped = _loop.spawn(server->stop());
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
    // The shared loop goes on with other work meanwhile.
    std::promise<void> ran;
    asio::post(_loop.io(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(1s), std::future_status::ready);

    _command.open_gate();
    EXPECT_EQ(with_date_masked(client.get()), answer_text(200, "OK", "late"));
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    stopped.get();

    // The port is free and nothing answers on it any more.
    EXPECT_NO_THROW(make_server(server->port()));
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server->port())}, error);
    EXPECT_EQ(error, asio::error::connection_refused);
}

TEST_F(StoppableServerTest, ConnectionsQueueUntilStart) {
    auto server = make_server();
    auto client = std::async(std::launch::async, [&] {
        return send_request(server->port(), post("/", R"({"answer": "queued"})"));
    });
    EXPECT_EQ(client.wait_for(200ms), std::future_status::timeout);

    _loop.spawn(server->start()).get();

    EXPECT_EQ(with_date_masked(client.get()), answer_text(200, "OK", "queued"));
    _loop.spawn(server->stop()).get();
}

TEST_F(StoppableServerTest, StopWithoutStartFreesThePortAtOnce) {
    auto server = make_server();
    const int port = server->port();

    auto stopped = _loop.spawn(server->stop());

    ASSERT_EQ(stopped.wait_for(1s), std::future_status::ready);
    EXPECT_NO_THROW(make_server(port));
    _loop.spawn(server->start()).get();  // a stopped server stays stopped
    _loop.spawn(server->stop()).get();
    EXPECT_TRUE(_sink->records().empty());
}

TEST_F(StoppableServerTest, DestroyingAStartedServerEndsItsThread) {
    auto server = started_server();
    const int port = server->port();
    EXPECT_EQ(with_date_masked(send_request(port, post("/", R"({"answer": "x"})"))),
              answer_text(200, "OK", "x"));

    server.reset();

    EXPECT_NO_THROW(make_server(port));
}

TEST_F(StoppableServerTest, APortAlreadyTakenFailsTheConstruction) {
    asio::io_context io;
    tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    const int port = taken.local_endpoint().port();

    try {
        make_server(port);
        FAIL() << "the server bound a port that is taken";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::address_in_use);
    }
}

TEST(HttpDateTest, WritesTheImfFixdateForm) {
    EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace telvane
