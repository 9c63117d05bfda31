// The remote command server through real loopback connections: the exact answers to good and bad
// requests, one command at a time while every client is read at once, the bounds on connections,
// and stopping with a request in progress. The command is a stand-in here (or adb operations on a
// stand-in adb); the remote commands themselves are tested in adb_remote*_test.cpp.
#include "remote_command/remote_command_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "adb/adb_interface.hpp"
#include "http/http_client.hpp"
#include "http/request_guard.hpp"
#include "remote_command/adb_remote.hpp"
#include "remote_command/constants.hpp"
#include "remote_command/refusal_log.hpp"
#include "remote_command/strings.hpp"
#include "support/child_program.hpp"
#include "support/eventually.hpp"
#include "support/net_namespace.hpp"
#include "support/recording_sink.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_support.hpp"
#include "util/constants.hpp"

namespace telvane {
namespace {

using test::read_pid;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string FETCH_FAILED =
    std::string(remote_command::LOG_HTTP_FETCH_CONTENT_FAILED_ERROR)
        .substr(0, std::string(remote_command::LOG_HTTP_FETCH_CONTENT_FAILED_ERROR).find("{}"));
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
    remote_command::RemoteCommandHandler::Command command() {
        return [this](const nlohmann::json& request,
                      const remote_command::CommandContext&) -> std::optional<std::string> {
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

// A connection to the server at `to` (127.0.0.1 unless given) from the local address `from`; empty
// when refused.
test::Fd connect_from(const std::string& from, int port, const std::string& to = "127.0.0.1") {
    test::Fd socket = test::tcp_socket();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) throw std::invalid_argument(from);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        throw std::system_error(errno, std::generic_category(), "bind " + from);
    return test::connect_tcp(std::move(socket), to, port);
}

// Sends `request` on `socket` and reads the answer until the server closes (at most `limit`); ""
// when the server has closed the connection before.
std::string send_request_on(const test::Fd& socket, const std::string& request,
                            std::chrono::milliseconds limit = 20s) {
    if (!socket) return "";
    try {
        test::send_all(socket.get(), request);
    } catch (const std::runtime_error&) {
        return "";
    }
    return test::receive(socket.get(), std::string::npos, limit);
}

// Sends `request` from the loopback address `from` and reads the answer until the server closes
// (at most `limit`).
std::string send_request_from(const std::string& from, int port, const std::string& request,
                              std::chrono::milliseconds limit = 20s) {
    return send_request_on(connect_from(from, port), request, limit);
}

bool process_gone(int pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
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

class RemoteCommandServerTest : public ::testing::Test {
  protected:
    void SetUp() override { _logger->set_level(spdlog::level::trace); }

    std::unique_ptr<remote_command::RemoteCommandServer> make_server(
        int port = 0, std::chrono::milliseconds read_timeout = READ_TIMEOUT) {
        return make_server_for(_command.command(), port, read_timeout);
    }
    std::unique_ptr<remote_command::RemoteCommandServer> make_server_for(
        remote_command::RemoteCommandHandler::Command command, int port = 0,
        std::chrono::milliseconds read_timeout = READ_TIMEOUT) {
        // Every refusal is logged: the cases below look for each one.
        return std::make_unique<remote_command::RemoteCommandServer>(
            std::make_pair(std::string("localhost"), port),
            remote_command::handler_factory(std::move(command), read_timeout, _logger, _guard), _logger,
            std::chrono::seconds(0));
    }
    std::unique_ptr<remote_command::RemoteCommandServer> started_server(
        std::chrono::milliseconds read_timeout = READ_TIMEOUT) {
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
    std::shared_ptr<const http::RequestGuard> _guard = std::make_shared<const http::RequestGuard>(
        0, "", std::vector<std::string>{}, std::vector<std::string>{"lab-proxy.example"});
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

TEST_F(RemoteCommandServerTest, AnswersEveryKindOfRequestExactly) {
    // Long enough for a mebibyte to arrive on a busy machine under a sanitizer; the stalled cases
    // wait for it.
    constexpr auto read_timeout = 2s;
    const std::string timed_out = fmt::format(remote_command::REQUEST_TIMED_OUT_ERROR, 2.0);
    auto server = started_server(read_timeout);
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
        {"no Content-Length", "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n" + command, true, BAD_REQUEST,
         false, remote_command::REQUEST_NO_CONTENT_LENGTH_ERROR},
        {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true,
         BAD_REQUEST, false, remote_command::REQUEST_NO_CONTENT_LENGTH_ERROR},
        {"a Content-Length that is no number", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n", true,
         BAD_REQUEST, false, remote_command::REQUEST_BAD_CONTENT_LENGTH_ERROR},
        {"a negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", true, BAD_REQUEST,
         false, remote_command::REQUEST_BAD_CONTENT_LENGTH_ERROR},
        {"a body over the limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", true, BAD_REQUEST,
         false,
         fmt::format(remote_command::REQUEST_BODY_TOO_LARGE_ERROR,
                     remote_command::REMOTE_REQUEST_BODY_LIMIT)},
        {"a body that is not UTF-8", post("/", "{\"answer\": \"\xff\"}"), false, BAD_REQUEST, false,
         remote_command::REQUEST_BODY_NOT_UTF8_ERROR},
        {"a body that is not JSON", post("/", "{answer"), false, BAD_REQUEST, false,
         "[json.exception.parse_error"},
        {"an empty body", post("/", ""), false, BAD_REQUEST, false, "[json.exception.parse_error"},
        {"a body nested as deep as allowed", post("/", nested_answer(util::MAX_BODY_NESTING)), false,
         answer_text(200, "OK", "ok"), true, ""},
        {"a body nested deeper", post("/", nested_answer(util::MAX_BODY_NESTING + 1)), false, BAD_REQUEST,
         false, fmt::format(remote_command::REQUEST_BODY_TOO_DEEP_ERROR, util::MAX_BODY_NESTING)},
        {"a mebibyte of brackets",
         post("/", nested_answer(remote_command::REMOTE_REQUEST_BODY_LIMIT / 2 - 20)), false, BAD_REQUEST,
         false, fmt::format(remote_command::REQUEST_BODY_TOO_DEEP_ERROR, util::MAX_BODY_NESTING)},
        {"a body cut short", "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"answer\"", true, BAD_REQUEST,
         false, remote_command::REQUEST_BODY_SHORT_ERROR},
        {"a body that stalls", "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"answer\"", false, BAD_REQUEST,
         false, timed_out},
        {"a header that stalls", "POST / HTTP/1.1\r\nContent-Le", false, BAD_REQUEST, false, timed_out},
        {"GET", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false, NOT_IMPLEMENTED, false, ""},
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

// A web page (any request with an Origin header: the server's clients, test tools and the phone's
// app, send none) gets 403, and a request whose Host names neither this host nor an allowed host
// (a page whose domain was rebound to this host) 421; neither runs its command, whatever it asks,
// and each refusal is logged. Requests without Host, or naming this host, are served.
TEST_F(RemoteCommandServerTest, RefusesWebPagesAndHostNamesThatAreNotThisHosts) {
    auto server = started_server(2s);
    const std::string port = std::to_string(server->port());
    const std::string body = R"({"command": "shell echo csrf", "timeout": 5, "answer": "ran"})";
    char host_name[256] = {};
    ASSERT_EQ(::gethostname(host_name, sizeof host_name - 1), 0);
    const std::string ran = answer_text(200, "OK", "ran");
    const std::string page = answer_text(403, "Forbidden", remote_command::RESPONSE_REMOTE_ORIGIN_REFUSED);
    const std::string rebound =
        answer_text(421, "Misdirected Request", remote_command::RESPONSE_REMOTE_HOST_REFUSED);
    struct GuardCase {
        const char* name;
        std::string head;  // the request line and the headers before Content-Type and Content-Length
        std::string answer;
    };
    const std::vector<GuardCase> cases = {
        {"localhost", "POST / HTTP/1.1\r\nHost: localhost:" + port + "\r\n", ran},
        {"a loopback address", "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", ran},
        {"another loopback address", "POST / HTTP/1.1\r\nHost: 127.0.0.2\r\n", ran},
        {"the IPv6 loopback address", "POST / HTTP/1.1\r\nHost: [::1]:" + port + "\r\n", ran},
        {"the host's name", "POST / HTTP/1.1\r\nHost: " + std::string(host_name) + ":" + port + "\r\n", ran},
        {"an allowed host", "POST / HTTP/1.1\r\nHost: LAB-proxy.example\r\n", ran},
        {"no Host", "POST / HTTP/1.0\r\n", ran},
        {"a rebound name", "POST / HTTP/1.1\r\nHost: rebind.evil.example:" + port + "\r\n", rebound},
        {"an address that is not this host's", "POST / HTTP/1.1\r\nHost: 203.0.113.7:" + port + "\r\n",
         rebound},
        {"two Host headers", "POST / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n", rebound},
        {"a Host that is no host name", "POST / HTTP/1.1\r\nHost: local host\r\n", rebound},
        {"a foreign page", "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n", page},
        {"a page without an origin", "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n", page},
        {"a page of this host",
         "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:" + port + "\r\n", page},
        {"an empty Origin", "POST / HTTP/1.0\r\nOrigin: \r\n", page},
        {"two Origin headers",
         "POST / HTTP/1.1\r\nOrigin: http://localhost:" + port + "\r\nOrigin: http://evil.example\r\n", page},
        {"a page's GET", "GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n", page},
        {"a page on a rebound name", "POST / HTTP/1.1\r\nHost: rebind.evil.example\r\nOrigin: null\r\n",
         rebound},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        _sink->forget();
        const std::size_t calls_before = _command.requests().size();
        const std::string request =
            c.head + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;

        EXPECT_EQ(with_date_masked(send_request(server->port(), request)), c.answer);

        const bool runs = c.answer == ran;
        EXPECT_EQ(_command.requests().size() - calls_before, runs ? 1u : 0u);
        std::size_t refusals = 0;
        for (const auto& record : _sink->records())
            refusals += record.level == spdlog::level::warn &&
                        record.text.find(" refuses a request from 127.0.0.1 ") != std::string::npos;
        EXPECT_EQ(refusals, runs ? 0u : 1u);
    }
    _loop.spawn(server->stop()).get();
}

// A client that sends refused requests as fast as it can (a mebibyte of command each) fills the
// log with one line per burst: the first refusal, its command cut, then the count of the others.
TEST_F(RemoteCommandServerTest, AFloodOfRefusedRequestsLeavesTheLogSmall) {
    const remote_command::RemoteCommandScope scope{"SER1", nullptr, 30};
    const auto command = [&](const nlohmann::json& request, const remote_command::CommandContext& context) {
        remote_command::AdbRemote remote(scope, _logger);
        adb::AdbInterface adb_interface(std::nullopt, "/nonexistent/adb", _logger);
        return remote.handle_adb_remote(request, adb_interface, context);
    };
    remote_command::RemoteCommandServer server(
        {"localhost", 0},
        remote_command::handler_factory(command, std::chrono::seconds(remote_command::REMOTE_REQUEST_TIMEOUT),
                                        _logger, _guard),
        _logger);
    _loop.spawn(server.start()).get();
    const std::string pushed(remote_command::REMOTE_REQUEST_BODY_LIMIT - 64, 'A');
    const std::string refused_command =
        post("/", R"({"command": "push )" + pushed + R"( /sdcard/x", "timeout": 5})");
    const std::vector<std::string> floods = {
        refused_command,
        post("/", R"({"command": "telvanecommand:OTHER:list_apps:", "timeout": 5})"),
        "POST / HTTP/1.1\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
        "POST / HTTP/1.1\r\nHost: rebind.evil.example\r\nContent-Length: 2\r\n\r\n{}",
        post("/", "{not json " + pushed.substr(0, 1000)),
    };
    constexpr int ROUNDS = 60;
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < ROUNDS; ++round) {
        for (const std::string& request : floods)
            ASSERT_EQ(with_date_masked(send_request(server.port(), request)).substr(0, 10), "HTTP/1.0 4");
    }
    _loop.spawn(server.stop()).get();
    // A burst lasts the window: a slow machine sees more of them, each a refusal and a count.
    const auto flood_time = std::chrono::steady_clock::now() - began;
    const std::size_t bursts =
        static_cast<std::size_t>(flood_time / std::chrono::seconds(remote_command::REFUSAL_LOG_WINDOW)) + 1;

    std::size_t bytes = 0;
    for (const auto& record : _sink->records())
        bytes += record.text.size();
    EXPECT_LE(_sink->records().size(), 2 * bursts);
    EXPECT_LT(bytes, 1000 * bursts);
    const std::string first = fmt::format(remote_command::LOG_RAW_COMMAND_REFUSED_ERROR,
                                          "push " + pushed.substr(0, 195) + "... [cut, " +
                                              std::to_string(pushed.size() + 15) + " bytes in all]",
                                          fmt::format(remote_command::RAW_COMMAND_NOT_ALLOWED, "push"));
    EXPECT_TRUE(_sink->holds({spdlog::level::err, first}));
    // Every refusal is logged or counted.
    std::size_t counted = 0;
    std::size_t logged = 0;
    static const std::regex more(R"(Remote command server: (\d+) more refusals from 127\.0\.0\.1 in the .*)");
    for (const auto& record : _sink->records()) {
        std::smatch match;
        if (std::regex_match(record.text, match, more)) {
            counted += std::stoul(match[1]);
        } else {
            ++logged;
        }
    }
    EXPECT_EQ(counted + logged, static_cast<std::size_t>(ROUNDS) * floods.size());
}

// A stand-in adb for raw commands: `adb -s SER1 exec-out <mode>` prints what the mode says.
const char* const STREAMING_ADB = R"(#!/bin/sh
fill() { head -c "$1" /dev/zero | tr '\0' "$2"; }
case "$4" in
short) printf 'hello\n' ;;
hold) fill 65536 a ;;
over) fill 65537 a ;;
big) fill 67108864 y ;;
bad-short) printf 'ab\377cd' ;;
bad-late) fill 300000 a; printf '\377rest' ;;
split) fill 65535 a; printf '\303\251'; fill 70000 b ;;
slow) printf 'x'; exec sleep 100 ;;
slow-big) fill 100000 a; exec sleep 100 ;;
esac
)";

// A server that runs raw commands through AdbRemote on the stand-in adb, as the gateway does.
class StreamingServer {
  public:
    StreamingServer(
        LoopThread& loop, std::shared_ptr<spdlog::logger> logger,
        std::chrono::milliseconds read_timeout = std::chrono::seconds(remote_command::REMOTE_REQUEST_TIMEOUT))
        : _loop(loop) {
        test::write_text_file(_dir / "adb", STREAMING_ADB);
        ::chmod((_dir / "adb").c_str(), 0755);
        const auto command = [adb = (_dir / "adb").string(), logger](
                                 const nlohmann::json& request,
                                 const remote_command::CommandContext& context) {
            remote_command::AdbRemote remote({"SER1", nullptr, 30}, logger);
            adb::AdbInterface adb_interface(std::nullopt, adb, logger);
            return remote.handle_adb_remote(request, adb_interface, context);
        };
        _server = std::make_unique<remote_command::RemoteCommandServer>(
            std::make_pair(std::string("localhost"), 0),
            remote_command::handler_factory(command, read_timeout, logger), logger);
        _loop.spawn(_server->start()).get();
    }
    ~StreamingServer() { _loop.spawn(_server->stop()).get(); }
    int port() const { return _server->port(); }

  private:
    LoopThread& _loop;
    test::TempDir _dir;
    std::unique_ptr<remote_command::RemoteCommandServer> _server;
};

std::string raw_command(const std::string& mode, int timeout = 20) {
    return post("/", fmt::format(R"({{"command": "exec-out {}", "timeout": {}}})", mode, timeout));
}

// Short outputs are answered whole, with their length, as before (and as 400 when not UTF-8, as
// an empty 200 when the command ran out of time); a longer one is streamed as it comes, without a
// length, and ends with a line that says why when it is cut short.
TEST_F(RemoteCommandServerTest, LongOutputsAreStreamedAndSayWhereTheyWereCut) {
    StreamingServer server(_loop, _logger);
    const std::string streamed_head = "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: text/plain\r\n\r\n";
    struct OutputCase {
        const char* name;
        std::string mode;
        int timeout;
        std::string answer;
    };
    const std::vector<OutputCase> cases = {
        {"a short output", "short", 20, answer_text(200, "OK", "hello\n")},
        {"as long as is held", "hold", 20, answer_text(200, "OK", std::string(65536, 'a'))},
        {"longer", "over", 20, streamed_head + std::string(65537, 'a')},
        {"not UTF-8, short", "bad-short", 20, BAD_REQUEST},
        // The bad byte lies beyond the second piece (each at most 64 KiB) however the pipe's reads
        // fall: the answer has begun by then.
        {"not UTF-8 after its answer began", "bad-late", 20,
         streamed_head + std::string(300000, 'a') + remote_command::REMOTE_OUTPUT_NOT_UTF8_CUT},
        {"a character across two reads", "split", 20,
         streamed_head + std::string(65535, 'a') + "é" + std::string(70000, 'b')},
        {"out of time, short", "slow", 1, answer_text(200, "OK")},
        {"out of time after its answer began", "slow-big", 1,
         streamed_head + std::string(100000, 'a') +
             fmt::format(remote_command::REMOTE_OUTPUT_TIMED_OUT_CUT, 1)},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer =
            with_date_masked(send_request(server.port(), raw_command(c.mode, c.timeout)));
        EXPECT_EQ(answer.size(), c.answer.size());
        EXPECT_TRUE(answer == c.answer)
            << answer.substr(0, 200) << " ... "
            << answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 200));
    }
}

// The answer holds at most REMOTE_ANSWER_LIMIT bytes of output and then says that it was cut.
TEST_F(RemoteCommandServerTest, AnOutputBeyondTheAnswersLimitIsCut) {
    StreamingServer server(_loop, _logger);
    const std::string answer = with_date_masked(send_request(server.port(), raw_command("big")));
    const std::string head = "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: text/plain\r\n\r\n";
    const std::string note =
        fmt::format(remote_command::REMOTE_ANSWER_CUT, remote_command::REMOTE_ANSWER_LIMIT);
    ASSERT_EQ(answer.size(), head.size() + remote_command::REMOTE_ANSWER_LIMIT + note.size());
    EXPECT_EQ(answer.substr(0, head.size()), head);
    EXPECT_EQ(answer.find_first_not_of('y', head.size()), head.size() + remote_command::REMOTE_ANSWER_LIMIT);
    EXPECT_EQ(answer.substr(answer.size() - note.size()), note);
}

std::size_t peak_resident_kib() {
    std::istringstream status(test::read_text_file("/proc/self/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    return 0;
}

// Clients that ask for a large output and never read it hold their commands back: what they do
// not take is not piled up in the server's memory. Each is dropped when it has taken nothing for
// the answer's time.
TEST_F(RemoteCommandServerTest, ClientsThatDoNotReadStallTheirCommands) {
    StreamingServer server(_loop, _logger, 2s);
    test::write_text_file("/proc/self/clear_refs", "5");  // the peak resident size starts again from here
    const std::size_t before = peak_resident_kib();
    constexpr std::size_t CLIENTS = 6;
    std::vector<test::Fd> clients;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        clients.push_back(connect_from("127.0.0.1", server.port()));
        ASSERT_TRUE(clients.back());
        test::send_all(clients.back().get(), raw_command("big"));
    }
    const auto dropped = [&] {
        std::size_t count = 0;
        for (const auto& record : _sink->records())
            count += record.level == spdlog::level::warn &&
                     record.text.ends_with(remote_command::REMOTE_ANSWER_CUT_CLIENT);
        return count;
    };
    EXPECT_TRUE(test::eventually([&] { return dropped() == CLIENTS; }, 120s,
                                 [&] { return std::to_string(dropped()) + " clients dropped"; }));
    const std::size_t growth_kib = peak_resident_kib() - before;
    // Each held 64 MiB before; now a few pieces of 64 KiB each. AddressSanitizer keeps freed
    // memory resident (its quarantine) and ThreadSanitizer adds shadow memory for all that was
    // touched, so there the figure says nothing about what is held, and only the drops are checked.
    const bool own_allocator = test::SANITIZERS.find("address") == std::string_view::npos &&
                               test::SANITIZERS.find("thread") == std::string_view::npos;
    if (own_allocator) {
        EXPECT_LT(growth_kib, 16u * 1024) << growth_kib << " KiB";
    }
    std::cout << "peak resident size grew by " << growth_kib << " KiB for " << CLIENTS
              << " stalled clients\n";
}

// A body of exactly the largest accepted size is read whole. Its server keeps the usual time to
// read a request: a mebibyte may take longer than the shortened one to arrive (in a sanitizer
// build, beside other tests), and the cases above test that limit.
TEST_F(RemoteCommandServerTest, ABodyOfTheLargestSizeIsReadWhole) {
    auto server = started_server(std::chrono::seconds(remote_command::REMOTE_REQUEST_TIMEOUT));
    std::string largest = R"({"answer": "ok", "pad": ")";
    largest += std::string(remote_command::REMOTE_REQUEST_BODY_LIMIT - largest.size() - 2, 'x') + "\"}";
    EXPECT_EQ(with_date_masked(send_request(server->port(), post("/", largest))),
              answer_text(200, "OK", "ok"));
    EXPECT_EQ(_command.requests().size(), 1u);
    EXPECT_EQ(fetch_failures(), 0u);
    _loop.spawn(server->stop()).get();
}

TEST_F(RemoteCommandServerTest, AnswersARealHttpClient) {
    auto server = started_server();
    http::HttpRequestSpec request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    request.body = R"({"command": "devices", "timeout": 4, "answer": "List of devices attached\n"})";
    request.timeout = 5s;

    const http::HttpResponse answer = http::http_request(request);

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

TEST_F(RemoteCommandServerTest, RunsOneCommandAtATimeInTheOrderOfArrival) {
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

TEST_F(RemoteCommandServerTest, StopFinishesTheRequestInProgressWithoutHoldingTheLoop) {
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

// Clients that connect and send nothing, or only part of their request, hold up no one: each has
// its time to send its request from its own accept on, and a request is read while they wait.
TEST_F(RemoteCommandServerTest, IdleClientsDoNotHoldUpARequest) {
    auto server = started_server(std::chrono::seconds(remote_command::REMOTE_REQUEST_TIMEOUT));
    std::vector<test::Fd> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(connect_from("127.0.0.1", server->port()));
        ASSERT_TRUE(idle.back());
    }
    test::send_all(idle[1].get(), "POST / HTTP/1.1\r\nContent-Le");

    auto answer = std::async(std::launch::async, [&] {
        return send_request(server->port(), post("/", R"({"answer": "not held"})"));
    });

    // Far less than one idle client's time to send its request.
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
    idle.clear();  // a server that serves them in turn goes on now
    EXPECT_EQ(with_date_masked(answer.get()), answer_text(200, "OK", "not held"));
    _loop.spawn(server->stop()).get();
}

// A client is read, and its time runs out, while another client's command runs.
TEST_F(RemoteCommandServerTest, ClientsAreReadWhileACommandRuns) {
    auto server = started_server();
    _command.close_gate();
    auto running = std::async(std::launch::async, [&] {
        return send_request(server->port(), post("/", R"({"answer": "first"})"));
    });
    ASSERT_TRUE(_command.wait_for_calls(1));

    auto stalled = std::async(std::launch::async,
                              [&] { return send_request(server->port(), "POST / HTTP/1.1\r\nContent-Le"); });

    EXPECT_EQ(stalled.wait_for(10s), std::future_status::ready);  // its 0.3 s, not the command's time
    _command.open_gate();
    EXPECT_EQ(with_date_masked(stalled.get()), BAD_REQUEST);
    EXPECT_EQ(with_date_masked(running.get()), answer_text(200, "OK", "first"));
    EXPECT_TRUE(_sink->holds_prefix(
        spdlog::level::err, FETCH_FAILED + fmt::format(remote_command::REQUEST_TIMED_OUT_ERROR, 0.3)));
    _loop.spawn(server->stop()).get();
}

// Every client on another host arrives through the port relay, from a loopback address, and the
// relay bounds each of them; so do the phone's own through adb reverse. Idle connections from
// 127.0.0.1 are held far beyond one peer's share, up to the bound for all together: then the next
// one, from any loopback address, is closed unanswered as it arrives.
TEST_F(RemoteCommandServerTest, BoundsLoopbackPeersOnlyInAll) {
    auto server = started_server(std::chrono::seconds(remote_command::REMOTE_REQUEST_TIMEOUT));
    const int port = server->port();
    const std::string request = post("/", R"({"answer": "served"})");
    const std::string served = answer_text(200, "OK", "served");
    static_assert(remote_command::REMOTE_MAX_CONNECTIONS > remote_command::REMOTE_MAX_CONNECTIONS_PER_PEER);
    std::vector<test::Fd> held;
    for (std::size_t i = 0; i < remote_command::REMOTE_MAX_CONNECTIONS; ++i) {
        held.push_back(connect_from("127.0.0.1", port));
        ASSERT_TRUE(held.back());
    }
    for (const char* peer : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(peer);
        const test::Fd extra = connect_from(peer, port);
        EXPECT_TRUE(extra && test::ends_within(extra.get(), 10s));
    }
    const std::string refusal =
        fmt::format(remote_command::LOG_REMOTE_SERVER_CONNECTION_REFUSED, port, "127.0.0.1",
                    remote_command::REMOTE_MAX_CONNECTIONS, remote_command::REMOTE_MAX_CONNECTIONS,
                    remote_command::REMOTE_MAX_CONNECTIONS_PER_PEER, remote_command::REMOTE_MAX_CONNECTIONS);
    EXPECT_TRUE(_sink->holds({spdlog::level::warn, refusal}));
    // The last one held (accepted before the refused ones) is served.
    EXPECT_EQ(with_date_masked(send_request_on(held.back(), request)), served);

    // Once the held connections are gone (the server sees their end soon after), all are served.
    held.clear();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    std::string answer;
    while (answer.empty() && std::chrono::steady_clock::now() < give_up)
        answer = send_request_from("127.0.0.1", port, request);
    EXPECT_EQ(with_date_masked(answer), served);
    _loop.spawn(server->stop()).get();
}

// A peer that is not loopback (a server listening elsewhere than loopback, here in a network
// namespace of the test's own) fills only its share: the next connection from it is closed
// unanswered as it arrives, and other peers are served.
TEST_F(RemoteCommandServerTest, BoundsTheConnectionsPerPeerThatIsNotLoopback) {
    if (const auto reason = test::net_namespace_unavailable()) GTEST_SKIP() << *reason;
    test::NetNamespace space("remote");
    const auto addresses = test::free_ipv4_pair();
    space.add_addresses("lo", {addresses.outer, addresses.inner});
    const std::string greedy = test::without_prefix(addresses.inner);
    const std::string other = test::without_prefix(addresses.outer);
    auto server = space.enter([&] {
        return std::make_unique<remote_command::RemoteCommandServer>(
            std::make_pair(std::string("0.0.0.0"), 0),
            remote_command::handler_factory(
                _command.command(), std::chrono::seconds(remote_command::REMOTE_REQUEST_TIMEOUT), _logger),
            _logger);
    });
    _loop.spawn(server->start()).get();
    const int port = server->port();
    // Each peer connects to its own address, where the server listens too.
    const auto connect_in_space = [&](const std::string& peer) {
        return space.enter([&] { return connect_from(peer, port, peer); });
    };
    const std::string request = post("/", R"({"answer": "served"})");

    std::vector<test::Fd> held;
    for (std::size_t i = 0; i < remote_command::REMOTE_MAX_CONNECTIONS_PER_PEER; ++i) {
        held.push_back(connect_in_space(greedy));
        ASSERT_TRUE(held.back());
    }
    const test::Fd extra = connect_in_space(greedy);
    EXPECT_TRUE(extra && test::ends_within(extra.get(), 10s));
    EXPECT_EQ(with_date_masked(send_request_on(connect_in_space(other), request)),
              answer_text(200, "OK", "served"));
    const std::string refusal = fmt::format(
        remote_command::LOG_REMOTE_SERVER_CONNECTION_REFUSED, port, greedy,
        remote_command::REMOTE_MAX_CONNECTIONS_PER_PEER, remote_command::REMOTE_MAX_CONNECTIONS_PER_PEER,
        remote_command::REMOTE_MAX_CONNECTIONS_PER_PEER, remote_command::REMOTE_MAX_CONNECTIONS);
    EXPECT_TRUE(_sink->holds({spdlog::level::warn, refusal}));
    _loop.spawn(server->stop()).get();
}

// However long the command's own time limit, stop kills the adb program it waits for: the client
// gets its answer (the command failed), and the port is closed within a few seconds.
TEST_F(RemoteCommandServerTest, StopEndsTheAdbCommandInProgress) {
    test::TempDir dir;
    const auto adb = dir / "adb";
    test::write_text_file(adb, "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 100000\n");
    ::chmod(adb.c_str(), 0755);
    struct AdbCase {
        const char* name;
        remote_command::RemoteCommandHandler::Command command;
    };
    const std::vector<AdbCase> cases = {
        {"a raw command, run blocking",
         [&](const nlohmann::json& request,
             const remote_command::CommandContext&) -> std::optional<std::string> {
             adb::AdbInterface adb_interface(std::nullopt, adb.string(), _logger);
             return adb_interface.dispatch_sync_request(request.at("command").get<std::string>(),
                                                        request.at("timeout").get<double>());
         }},
        {"a known command's operation, run on a private loop",
         [&](const nlohmann::json& request,
             const remote_command::CommandContext&) -> std::optional<std::string> {
             adb::AdbInterface adb_interface("SER1", adb.string(), _logger);
             return test::run_on_private_loop(
                 adb_interface.get_prop("ro.product.model", request.at("timeout").get<double>()));
         }},
    };
    for (const AdbCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "pid");
        auto server = make_server_for(c.command);
        const int port = server->port();
        _loop.spawn(server->start()).get();
        auto client = std::async(std::launch::async, [&] {
            return send_request(port, post("/", R"({"command": "track-devices", "timeout": 100000})"));
        });
        const int pid = read_pid(dir / "pid");

        auto stopped = _loop.spawn(server->stop());
        const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
        if (!in_time) ::kill(pid, SIGKILL);  // a server that waits for the command goes on now
        EXPECT_TRUE(in_time);
        stopped.get();

        EXPECT_EQ(with_date_masked(client.get()), BAD_REQUEST);
        EXPECT_TRUE(process_gone(pid));
        EXPECT_FALSE(test::connect_tcp("127.0.0.1", port));
    }
}

// Clients that have not sent their whole request when the server stops are closed unanswered at
// once; the stop does not wait for their time to run out.
TEST_F(RemoteCommandServerTest, StopClosesTheClientsStillSendingTheirRequests) {
    auto server = started_server(std::chrono::seconds(remote_command::REMOTE_REQUEST_TIMEOUT));
    std::vector<test::Fd> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(connect_from("127.0.0.1", server->port()));
        ASSERT_TRUE(idle.back());
    }
    test::send_all(idle[0].get(), "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"answer\"");

    auto stopped = _loop.spawn(server->stop());

    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    for (const test::Fd& client : idle)
        EXPECT_EQ(test::receive(client.get(), 1, 10s), "");
    stopped.get();
}

TEST_F(RemoteCommandServerTest, ConnectionsQueueUntilStart) {
    auto server = make_server();
    auto client = std::async(std::launch::async, [&] {
        return send_request(server->port(), post("/", R"({"answer": "queued"})"));
    });
    EXPECT_EQ(client.wait_for(200ms), std::future_status::timeout);

    _loop.spawn(server->start()).get();

    EXPECT_EQ(with_date_masked(client.get()), answer_text(200, "OK", "queued"));
    _loop.spawn(server->stop()).get();
}

TEST_F(RemoteCommandServerTest, StopWithoutStartFreesThePortAtOnce) {
    auto server = make_server();
    const int port = server->port();

    auto stopped = _loop.spawn(server->stop());

    ASSERT_EQ(stopped.wait_for(1s), std::future_status::ready);
    EXPECT_NO_THROW(make_server(port));
    _loop.spawn(server->start()).get();  // a stopped server stays stopped
    _loop.spawn(server->stop()).get();
    EXPECT_TRUE(_sink->records().empty());
}

TEST_F(RemoteCommandServerTest, DestroyingAStartedServerEndsItsThread) {
    auto server = started_server();
    const int port = server->port();
    EXPECT_EQ(with_date_masked(send_request(port, post("/", R"({"answer": "x"})"))),
              answer_text(200, "OK", "x"));

    server.reset();

    EXPECT_NO_THROW(make_server(port));
}

TEST_F(RemoteCommandServerTest, APortAlreadyTakenFailsTheConstruction) {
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

// A peer's refusals after its first are counted until its burst ends: at its first refusal after
// the window, when a command of it runs, or at the flush; other peers have bursts of their own.
TEST(RefusalLogTest, LogsTheFirstRefusalOfABurstAndCountsTheOthers) {
    const auto sink = std::make_shared<test::RecordingSink>();
    const auto logger = std::make_shared<spdlog::logger>("refusal_log_test", sink);
    // The count line up to its duration, which the comparisons leave out.
    const auto more = [](std::size_t count, const std::string& peer) {
        const std::string line = fmt::format(remote_command::LOG_REMOTE_MORE_REFUSALS, count, peer, "0.0");
        return line.substr(0, line.find(" in the ") + 8);
    };
    const auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& record : sink->records()) {
            const std::size_t seconds = record.text.find(" in the ");
            out.push_back(seconds == std::string::npos ? record.text : record.text.substr(0, seconds + 8));
        }
        return out;
    };
    {
        remote_command::RefusalLog log(logger, std::chrono::hours(1));
        log.refused("10.0.0.1", spdlog::level::err, "first of a");
        log.refused("10.0.0.1", spdlog::level::err, "second of a");
        log.refused("10.0.0.2", spdlog::level::warn, "first of b");
        log.refused("10.0.0.1", spdlog::level::err, "third of a");
        log.served("10.0.0.1");
        log.refused("10.0.0.1", spdlog::level::err, "fourth of a");
        log.refused("10.0.0.2", spdlog::level::warn, "second of b");
        log.served("10.0.0.3");  // no burst: nothing
        log.flush();
        EXPECT_EQ(texts(), (std::vector<std::string>{"first of a", "first of b", more(2, "10.0.0.1"),
                                                     "fourth of a", more(1, "10.0.0.2")}));
        EXPECT_EQ(sink->records()[1].level, spdlog::level::warn);
    }
    sink->forget();
    {
        remote_command::RefusalLog log(logger, std::chrono::seconds(0));  // every refusal after its window
        for (const char* text : {"one", "two", "three"})
            log.refused("10.0.0.1", spdlog::level::err, text);
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three"}));
    sink->forget();
    {
        // Beyond the bound of open bursts the oldest ends first; none is lost.
        remote_command::RefusalLog log(logger, std::chrono::hours(1));
        for (std::size_t i = 0; i <= remote_command::REFUSAL_LOG_MAX_PEERS; ++i) {
            const std::string peer = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            log.refused(peer, spdlog::level::err, "first");
            log.refused(peer, spdlog::level::err, "again");
            if (i == remote_command::REFUSAL_LOG_MAX_PEERS - 1) {
                EXPECT_EQ(sink->records().size(), i + 1);
            }
        }
        EXPECT_EQ(texts()[remote_command::REFUSAL_LOG_MAX_PEERS], more(1, "10.1.0.0"));
    }  // destroyed: flushed
    std::size_t counted = 0;
    for (const std::string& text : texts())
        counted += text.starts_with("Remote command server: 1 more refusals");
    EXPECT_EQ(counted, remote_command::REFUSAL_LOG_MAX_PEERS + 1);
}

TEST(CutForLogTest, CutsAtTheLimitInCharactersAndSaysHowLongTheTextWas) {
    const std::string e_acute = "é";
    struct CutCase {
        const char* name;
        std::string text;
        std::string logged;
    };
    const std::vector<CutCase> cases = {
        {"empty", "", ""},
        {"at the limit", std::string(200, 'a'), std::string(200, 'a')},
        {"one over", std::string(201, 'a'), std::string(200, 'a') + "... [cut, 201 bytes in all]"},
        {"at the limit in characters, over it in bytes", std::string(199, 'a') + e_acute,
         std::string(199, 'a') + e_acute},
        {"never inside a character", std::string(199, 'a') + e_acute + e_acute,
         std::string(199, 'a') + e_acute + "... [cut, 203 bytes in all]"},
        {"stray continuation bytes", std::string(1000, '\x80'),
         std::string(800, '\x80') + "... [cut, 1000 bytes in all]"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remote_command::cut_for_log(c.text), c.logged);
    }
}

TEST(HttpDateTest, WritesTheImfFixdateForm) {
    EXPECT_EQ(remote_command::http_date(std::chrono::system_clock::from_time_t(784111777)),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(remote_command::http_date(std::chrono::system_clock::from_time_t(0)),
              "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace telvane
