/*
 * Starts the real router, resources, device registry and HTTP server on a loopback port and checks
 * what comes back over TCP: status, headers, exact body bytes and how the connection ends. A test
 * builds a temporary folder tree, starts a server on it, then sends requests either as built
 * messages or as raw bytes where the message classes could not express the input. State changes
 * are verified by a second request, or by the recorded stop and terminate calls, so a refusal
 * counts as one when nothing behind it changed. Folder trees are declared before the servers that
 * use them, and each server is stopped and joined before its members are destroyed. Transport
 * behaviour runs once per server kind, and a bare server reports which worker thread answered.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/device_manager.hpp"
#include "gateway/logging_setup.hpp"
#include "gateway/process_values.hpp"
#include "http/http_server.hpp"
#include "net/port_registry.hpp"
#include "rest/devices_resource.hpp"
#include "rest/rest_routes.hpp"
#include "rest/root_resource.hpp"
#include "support/test_support.hpp"
#include "util/constants.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Answer = beast_http::response<beast_http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Bounds the wait for a server to start listening and, by default, each read on a Connection.
// Tests that expect a quick close or a connection left open pass their own shorter time.
constexpr auto ANSWER_TIMEOUT = 5s;
// Searched for in the raw bytes of an answer, so the text has to be one that no page, header or
// error message contains by chance.
const std::string SECRET = "SECRET-OUTSIDE-THE-STATIC-FOLDER";
// Written to disk and compared byte for byte with the answer, including the final line feed.
const std::string DOCS_INDEX = "<html><body>Telvane documentation</body></html>\n";
const std::string DASHBOARD = "<html><body>Telvane dashboard</body></html>\n";

// The frontend folders the gateway ships, laid out in a temporary folder, with a secret file
// beside them that must never be served, and links inside the static folder that point at it.
struct Frontend {
    // Declared first because the paths below are initialised from it, and destroyed last for the
    // same reason.
    test::TempDir dir;
    fs::path static_dir = dir / "frontend/static";
    fs::path template_dir = dir / "frontend/templates";
    // Exists as a folder but holds no index.html, so a server given this path finds the folder and
    // misses the dashboard file.
    fs::path empty_template_dir = dir / "frontend/no-templates";

    // No folder is created before the first file is written, so this relies on the helper making
    // parent folders. Tests compare the file contents exactly, so changing a text here changes the
    // expected answers too.
    Frontend() {
        test::write_text_file(static_dir / "docs/index.html", DOCS_INDEX);
        test::write_text_file(static_dir / "docs/guide/page.txt", "guide page\n");
        // A folder without index.html, which must answer 404 where /docs, which has one, answers
        // with the page.
        fs::create_directories(static_dir / "docs/empty");
        test::write_text_file(static_dir / "app.css", "body { color: black; }\n");
        // The length is passed explicitly so that exactly these eight bytes are written. The route
        // table checks the type and length of this file's answer but does not compare its body.
        test::write_text_file(static_dir / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
        test::write_text_file(template_dir / "index.html", DASHBOARD);
        fs::create_directories(empty_template_dir);
        test::write_text_file(dir / "secret.txt", SECRET);
        // Two links lead straight to the secret file, one for each route that serves files:
        // /static and /docs. Their own paths lie inside the static folder, so comparing path text
        // alone would not show that they lead out.
        fs::create_symlink(dir / "secret.txt", static_dir / "linked.txt");
        fs::create_symlink(dir / "secret.txt", static_dir / "docs/linked.txt");
        // A folder link to the top of the temporary tree. Following it, docs/outside/secret.txt is
        // the real secret file, although the path has no dot segments.
        fs::create_directory_symlink(dir.path(), static_dir / "docs/outside");
    }
};

struct ServerOptions {
    // Handed to the device manager, the root resource, the routes and the router alike, so one
    // server is in debug mode as a whole. It shows on the wire as indented JSON.
    bool debug = false;
    // Chooses the server with one thread per connection instead of the pool of workers.
    bool development = false;
    bool with_template = true;
    // Defaults to the server's own constant. The idle test shortens it to 300 ms so that it need
    // not wait for the normal period.
    std::chrono::milliseconds idle_timeout = http::HttpServer::IDLE_TIMEOUT;
    // Runs as the gateway's stop on the shutdown request thread, after it has been recorded.
    std::function<void()> on_stop = [] {};
    // As the command line's --allowed_origins and --allowed_hosts give them.
    std::vector<std::string> allowed_origins = {};
    std::vector<std::string> allowed_hosts = {};
};

// The REST surface of one gateway on 127.0.0.1 at a free port: the real router, resources,
// device registry and HTTP server. The gateway's stop and the process termination are only
// recorded. The router, whose own origins name the gateway's port, is built once the server has
// bound it, before any request is sent.
class RestServer {
  public:
    // Members are initialised in the order they are declared, not in the order written here.
    // _options comes first and the parameter is moved into it, so the later initialisers and the
    // callbacks read _options and not the emptied parameter.
    RestServer(const Frontend& frontend, ServerOptions options)
        : _options(std::move(options)),
          _port_manager("127.0.0.1", gateway::process_log()),
          _device_manager(frontend.dir / "logs", _options.debug, _port_manager,
                          device::DeviceEnvironment{.logger = gateway::process_log(),
                                                    .loop = gateway::shared_loop().get_executor(),
                                                    .adb_command = gateway::get_adb_command(),
                                                    .storage_folder = test::storage_folder()}),
          _devices(_device_manager),
          _root(
              [this] {
                  // Recorded before on_stop runs, so a callback that blocks or throws still leaves
                  // "stop" in the list.
                  record("stop");
                  _options.on_stop();
              },
              true, _options.debug,
              rest::GatewayFacts{gateway::process_values().TEMP_STORAGE_PATH, frontend.dir / "logs/",
                                 gateway::process_values().HOST_IP, gateway::process_values().VERSION,
                                 gateway::process_values().BUILD_VERSION},
              gateway::process_log(), frontend.static_dir,
              _options.with_template ? frontend.template_dir : frontend.empty_template_dir,
              [this] { record("terminate"); }),
          _server([this](const http::Request& request,
                         const http::Client& client) { return _router->handle(request, client); },
                  _options.development, gateway::process_log(), 4, _options.idle_timeout) {
        // run() occupies its thread until stop() is called, so it gets a thread of its own.
        // Started in the constructor body, it finds all members constructed, including the mutex
        // and the call list declared after the server.
        _thread = std::thread([this] {
            try {
                // Port 0 lets the system choose a free port, so servers in the same or parallel
                // test runs do not collide. bound_port() then tells which one it was.
                _server.run("127.0.0.1", 0);
            } catch (const std::exception& error) {
                // An exception leaving a thread function would end the whole test process. Caught
                // here, it leaves the port at 0, and the constructor reports the failure once its
                // wait is over.
                record(std::string("run failed: ") + error.what());
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + ANSWER_TIMEOUT;
        // The port is 0 until the server has bound it. The deadline is on the steady clock, so a
        // change of the system time neither shortens nor prolongs the wait.
        while (_server.bound_port() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (_server.bound_port() == 0) {
            // The destructor does not run for an object whose constructor throws, and destroying a
            // thread that is still joinable ends the process. The thread therefore has to be
            // stopped and joined before the throw.
            _server.stop();
            _thread.join();
            throw std::runtime_error("the server did not start listening");
        }
        // The routes come before the router, which is built on them. The server's handler
        // dereferences _router without checking it, so a client may connect only after this
        // constructor has returned.
        _routes.emplace(_devices, _root, _options.debug, frontend.static_dir);
        _router.emplace(
            *_routes, _options.debug,
            http::RequestGuard(port(), "127.0.0.1", _options.allowed_origins, _options.allowed_hosts));
    }

    // Stopping and joining happen in the body, before any member is destroyed. Otherwise the
    // server thread could still use the router, the mutex or the call list while they go away.
    // stop() comes first, since join() waits for run() to return.
    ~RestServer() {
        _server.stop();
        _thread.join();
    }

    // Meaningful as soon as the constructor has returned, which it does only with a port other
    // than 0.
    int port() const { return _server.bound_port(); }

    // Returns a copy taken under the lock, because the callbacks that fill the list run on server
    // threads while the test thread reads it.
    std::vector<std::string> calls() const {
        std::lock_guard lock(_mutex);
        return _calls;
    }

  private:
    // Called from server threads through the stop and terminate callbacks, and from the thread of
    // run() when that fails.
    void record(std::string call) {
        std::lock_guard lock(_mutex);
        _calls.push_back(std::move(call));
    }

    // Has to stay the first member: the device manager, the root resource and the server are all
    // initialised from it.
    ServerOptions _options;
    net::PortRegistry _port_manager;
    device::DeviceManager _device_manager;
    rest::Devices _devices;
    rest::Root _root;
    // Optional because it is filled in the constructor body, after the port is known. The same
    // holds for the router below.
    std::optional<rest::RestRoutes> _routes;
    std::optional<http::Router> _router;
    // Declared after the router so that it is destroyed before it: the server's handler holds
    // `this` and reaches the router through it.
    http::HttpServer _server;
    std::thread _thread;
    // Mutable so that the const calls() can lock it.
    mutable std::mutex _mutex;
    std::vector<std::string> _calls;
};

http::Request make_request(beast_http::verb method, const std::string& target, const std::string& body = {},
                           const Headers& headers = {}) {
    http::Request request{method, target, 11};
    request.set(beast_http::field::host, "127.0.0.1");
    // set() replaces a field of the same name. A caller can thus override Host, but two headers of
    // one name cannot be sent this way; tests that need duplicates write raw bytes.
    for (const auto& [name, value] : headers)
        request.set(name, value);
    // prepare_payload() adds the Content-Length. A POST gets one even when its body is empty, so
    // the server sees an explicit empty body; a GET without a body stays without the header.
    if (method == beast_http::verb::post || !body.empty()) {
        request.body() = body;
        request.prepare_payload();
    }
    return request;
}

// One client connection to the server; every wait is bounded, so a server that does not answer
// fails the test instead of hanging it.
class Connection {
  public:
    // Connects synchronously and throws when the connection is refused, so a constructed object is
    // a connected one.
    explicit Connection(int port) : _socket(_io) {
        _socket.connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    }

    // Blocks until all bytes are handed over. It suits short requests that are read whole; large
    // bodies or ones the server may refuse early go through send_and_read_to_end().
    void send(const std::string& bytes) { asio::write(_socket, asio::buffer(bytes)); }

    void send(const http::Request& request) { beast_http::write(_socket, request); }

    // Reads one answer; a HEAD answer is read without a body.
    Answer receive(bool head = false) {
        // A new parser per answer, but _buffer is shared between calls. With pipelined requests
        // one read can bring in the start of the next answer, which then waits there for the next
        // receive().
        beast_http::response_parser<beast_http::string_body> parser;
        parser.body_limit(boost::none);
        // An answer to HEAD announces the length a GET would have and sends no body. Without this
        // the parser would wait for those bytes until the time-out.
        parser.skip(head);
        // Empty means the read has not finished. An error code alone could not tell that apart
        // from success.
        std::optional<boost::system::error_code> outcome;
        beast_http::async_read(_socket, _buffer, parser,
                               [&](boost::system::error_code ec, std::size_t) { outcome = ec; });
        run_until_done(outcome);
        // The time-out arrives here as an error too, so a test sees an exception rather than a
        // half-filled answer.
        if (*outcome) throw boost::system::system_error(*outcome, "reading the answer");
        return parser.release();
    }

    // Takes the HEAD case from the request itself, so callers cannot forget it. A caller that uses
    // send() and receive() separately has to pass it.
    Answer exchange(const http::Request& request) {
        send(request);
        return receive(request.method() == beast_http::verb::head);
    }

    // Everything the server sends until it ends the connection (or the time-out); `end` tells
    // how the connection ended (eof for an orderly close).
    std::string read_to_end(boost::system::error_code& end,
                            std::chrono::milliseconds timeout = ANSWER_TIMEOUT) {
        // Bytes that an earlier receive() read ahead belong in front of what follows. They are
        // copied out and then consumed, or they would be missing from the result here and turn up
        // again in a later read.
        std::string data(static_cast<const char*>(_buffer.data().data()), _buffer.size());
        _buffer.consume(_buffer.size());
        std::optional<boost::system::error_code> outcome;
        // No completion condition is given, so the read appends to `data` until an error ends it.
        // An orderly close is therefore reported as eof, and `outcome` does not become a success
        // here.
        asio::async_read(_socket, asio::dynamic_buffer(data),
                         [&](boost::system::error_code ec, std::size_t) { outcome = ec; });
        run_until_done(outcome, timeout);
        // On a time-out this is timed_out, and `data` still holds what had arrived until then.
        end = *outcome;
        return data;
    }

    // Sends the bytes while reading what the server sends until it ends the connection: a server
    // that refuses a request may answer and close before it has read all of it.
    std::string send_and_read_to_end(const std::string& bytes, boost::system::error_code& end) {
        // The write is only started here; the loop inside read_to_end() drives it along with the
        // read. A blocking write of 2 MiB could stall once the server stops reading. Its error is
        // ignored because a server closing early makes the write fail, and the answer is what
        // counts.
        asio::async_write(_socket, asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
        return read_to_end(end);
    }

    // True when the server has closed the connection within the time-out.
    bool closed_by_server(std::chrono::milliseconds timeout) {
        // Any ending other than the time-out counts as closed, a reset as well as an orderly eof.
        // Whatever arrives meanwhile is dropped, so this belongs at the end of a test's use of the
        // connection.
        boost::system::error_code end;
        read_to_end(end, timeout);
        return end != asio::error::timed_out;
    }

  private:
    // Runs the connection's handlers on the calling thread until the read has reported or the time
    // is up. On return `outcome` has a value and the read's handler has run.
    void run_until_done(std::optional<boost::system::error_code>& outcome,
                        std::chrono::milliseconds timeout = ANSWER_TIMEOUT) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // An io_context that has run out of work stays stopped and would return at once the next
        // time, so it is restarted before each wait.
        _io.restart();
        // One handler at a time, since a pending write may complete before the read does.
        // run_one_until() returns 0 at the deadline or when no work is left.
        while (!outcome && _io.run_one_until(deadline) > 0) {
        }
        if (!outcome) {
            boost::system::error_code ignored;
            // Cancelling alone is not enough: the read's handler refers to locals of the calling
            // function. Running the context to its end lets that handler finish while those locals
            // still exist.
            _socket.cancel(ignored);
            _io.restart();
            _io.run();
            // Set after the drain, because the cancelled read has just stored operation_aborted in
            // `outcome`. Callers look for timed_out.
            outcome = asio::error::timed_out;
        }
    }

    // Declared before the socket, which is built on it and must be destroyed first.
    asio::io_context _io;
    tcp::socket _socket;
    // Outlives the single read on purpose: it carries surplus bytes from one answer to the next,
    // or into read_to_end().
    beast::flat_buffer _buffer;
};

// Uses a connection of its own for each request and closes it on return, so one answer cannot be
// affected by what an earlier request left on the wire.
Answer fetch(int port, beast_http::verb method, const std::string& target, const std::string& body = {},
             const Headers& headers = {}) {
    Connection connection(port);
    return connection.exchange(make_request(method, target, body, headers));
}

// A missing field gives an empty string, so comparing with a text also fails when the header is
// absent. Where absence itself is the point, tests use find() instead. The result is a copy and
// may outlive the answer.
std::string header(const Answer& answer, beast_http::field field) {
    return std::string(answer[field]);
}

// The value expected for "path" in the answer of /logpath, derived from HOME: with HOME=/home/x it
// is /home/x/.Telvane/Logs, and without HOME the relative .Telvane/Logs. It is not
// test::storage_folder(), which the device manager is given.
std::string storage_folder() {
    const char* home = std::getenv("HOME");
    return (fs::path(home ? home : "") / ".Telvane" / "Logs").string();
}

// Gives each test a fresh folder tree. The fixture outlives the test body, so a server declared in
// the body is stopped before the files disappear.
class RestTest : public ::testing::Test {
  protected:
    Frontend frontend;
};

// What a gateway answers on the wire, route by route. Bodies are the exact wire form: a JSON
// document followed by one line feed; an empty expected body is not compared.
struct RouteCase {
    const char* name;
    beast_http::verb method;
    // Sent unchanged, so escapes such as %C3%A9 reach the server undecoded.
    std::string target;
    std::string body;
    unsigned status;
    std::string content_type;  // a prefix of the Content-Type header; empty: not compared
    std::string expected_body;
};

// `log_directory`: the folder the server's logs go to, as the route answers it.
std::vector<RouteCase> route_cases(const std::string& log_directory) {
    // Host address, version and build number come from the same values the server is given, so the
    // table holds on any machine and for any build.
    const gateway::ProcessValues& values = gateway::process_values();
    const std::string json = "application/json";
    return {
        {"checkhealth", beast_http::verb::get, "/checkhealth", "", 200, json, "{\"success\":true}\n"},
        {"no devices", beast_http::verb::get, "/devices/", "", 200, json, "[]\n"},
        {"unknown device", beast_http::verb::get, "/devices/SER123", "", 404, json, "{}\n"},
        {"unknown device action", beast_http::verb::get, "/devices/SER123/log", "", 404, json,
         "\"Device SER123 not found.\"\n"},
        {"non-ASCII serial escaped", beast_http::verb::get, "/devices/caf%C3%A9/log", "", 404, json,
         "\"Device caf\\u00e9 not found.\"\n"},
        {"post to the device list", beast_http::verb::post, "/devices/", "{}", 404, json,
         "\"POST request does not exist\"\n"},
        {"settings of an unknown device", beast_http::verb::post, "/devices/SER123", "{\"vnc_port\": 5901}",
         404, json, "{}\n"},
        {"action of an unknown device", beast_http::verb::post, "/devices/SER123/start", "{}", 404, json,
         "\"Device SER123 not found.\"\n"},
        // An action needs no body: none is read as {} and reaches the device manager.
        {"post action without body", beast_http::verb::post, "/devices/SER123/start", "", 404, json,
         "\"Device SER123 not found.\"\n"},
        {"post action with an empty object", beast_http::verb::post, "/devices/SER123/STOP", "{}", 404, json,
         "\"Device SER123 not found.\"\n"},
        {"post action with blanks for a body", beast_http::verb::post, "/devices/SER123/ADD", " ", 500, "",
         ""},
        {"post action with invalid JSON", beast_http::verb::post, "/devices/SER123/ADD", "{not json", 500, "",
         ""},
        {"post action with invalid UTF-8", beast_http::verb::post, "/devices/SER123/ADD", "\"\xff\xfe\"", 500,
         "", ""},
        {"post settings without body", beast_http::verb::post, "/devices/SER123", "", 500, "", ""},
        {"post device list with invalid JSON", beast_http::verb::post, "/devices/", "[", 500, "", ""},
        {"check-for-upgrade", beast_http::verb::get, "/check-for-upgrade", "", 200, json,
         "{\"newVersion\":true,\"checkAnswered\":false,\"checkRan\":true}\n"},
        {"hostip", beast_http::verb::get, "/hostip", "", 200, json,
         "{\"hostip\":\"" + values.HOST_IP + "\"}\n"},
        {"logpath is the default storage folder, then where the logs go", beast_http::verb::get, "/logpath",
         "", 200, json,
         "{\"path\":\"" + storage_folder() + "\",\"logDirectory\":\"" + log_directory + "\"}\n"},
        {"version", beast_http::verb::get, "/version", "", 200, json,
         "{\"version\":\"" + values.VERSION + " (Build: " + values.BUILD_VERSION + ")\"}\n"},
        {"unknown path", beast_http::verb::get, "/unknownword", "", 200, json, "null\n"},
        {"unknown nested path", beast_http::verb::get, "/some/nested/path", "", 200, json, "null\n"},
        {"post to an unknown path", beast_http::verb::post, "/unknownword", "anything", 200, json, "null\n"},
        {"root path", beast_http::verb::get, "/", "", 404, "", ""},
        {"dashboard", beast_http::verb::get, "/dashboard", "", 200, "text/html", DASHBOARD},
        {"docs folder", beast_http::verb::get, "/docs", "", 200, "text/html", DOCS_INDEX},
        {"docs folder with slash", beast_http::verb::get, "/docs/", "", 200, "text/html", DOCS_INDEX},
        {"docs file", beast_http::verb::get, "/docs/guide/page.txt", "", 200, "text/plain", "guide page\n"},
        {"docs folder without index", beast_http::verb::get, "/docs/empty", "", 404, "", ""},
        {"missing docs file", beast_http::verb::get, "/docs/missing.html", "", 200, json, "null\n"},
        {"word starting with docs", beast_http::verb::get, "/docsmissing", "", 200, json, "null\n"},
        {"static css", beast_http::verb::get, "/static/app.css", "", 200, "text/css",
         "body { color: black; }\n"},
        {"static png", beast_http::verb::get, "/static/logo.png", "", 200, "image/png", ""},
        {"static docs", beast_http::verb::get, "/static/docs/index.html", "", 200, "text/html", DOCS_INDEX},
        {"missing static file", beast_http::verb::get, "/static/missing.css", "", 404, "", ""},
        {"static folder", beast_http::verb::get, "/static/docs", "", 404, "", ""},
        {"put on a root path", beast_http::verb::put, "/checkhealth", "{}", 405, "", ""},
        {"delete on the device list", beast_http::verb::delete_, "/devices/", "", 405, "", ""},
        {"delete on a device", beast_http::verb::delete_, "/devices/SER123", "", 405, "", ""},
        {"patch on a device action", beast_http::verb::patch, "/devices/SER123/start", "{}", 405, "", ""},
        {"post on a static file", beast_http::verb::post, "/static/app.css", "{}", 405, "", ""},
        {"shutdown by GET is no shutdown", beast_http::verb::get, "/shutdown", "", 200, json, "null\n"},
    };
}

TEST_F(RestTest, EveryRouteAnswersItsStatusContentTypeAndWireBody) {
    RestServer server(frontend, {});
    // The folder is expected without a trailing slash, although the root resource is given it with
    // one.
    for (const RouteCase& c : route_cases((frontend.dir / "logs").string())) {
        SCOPED_TRACE(c.name);
        const Answer answer = fetch(server.port(), c.method, c.target, c.body);
        EXPECT_EQ(answer.result_int(), c.status);
        if (!c.content_type.empty()) {
            EXPECT_TRUE(header(answer, beast_http::field::content_type).starts_with(c.content_type))
                << header(answer, beast_http::field::content_type);
        }
        if (!c.expected_body.empty()) {
            EXPECT_EQ(answer.body(), c.expected_body);
        }
        // Checked for every case, errors included. An answer without the header would compare as
        // an empty string and fail, even though its body had been read.
        EXPECT_EQ(answer[beast_http::field::content_length], std::to_string(answer.body().size()));
    }
    // The table contains GET /shutdown, so this confirms that the path does nothing unless it is
    // posted.
    EXPECT_TRUE(server.calls().empty());
}

TEST_F(RestTest, VersionReadsNameBlankParenthesisedBuild) {
    RestServer server(frontend, {});
    const Answer answer = fetch(server.port(), beast_http::verb::get, "/version");
    // The route table compares with the configured values; this checks the shape whatever they
    // are. Both parts must be non-empty and free of blanks and quotes, so {"version":"1.2 (Build:
    // 34)"} with its line feed matches and an empty build number does not.
    EXPECT_TRUE(
        std::regex_match(answer.body(), std::regex(R"re(\{"version":"[^ "]+ \(Build: [^ "]+\)"\}\n)re")))
        << answer.body();
}

TEST_F(RestTest, AddOfANewSerialAnswersATextWith200AndFailedPostsAddNothing) {
    RestServer server(frontend, {});
    // A blank, an unclosed object, and a quoted text whose byte C3 is followed by "(", which is no
    // UTF-8 continuation byte.
    for (const std::string body : {" ", "{", "\"\xc3\x28\""}) {
        EXPECT_EQ(fetch(server.port(), beast_http::verb::post, "/devices/SER9/ADD", body).result_int(), 500);
    }
    // The status alone would not show whether a device was registered before the body was found to
    // be bad; the empty list does.
    EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/devices/").body(), "[]\n");

    const Answer added = fetch(server.port(), beast_http::verb::post, "/devices/SER9/ADD", "{}");
    EXPECT_EQ(added.result_int(), 200);
    EXPECT_EQ(header(added, beast_http::field::content_type), "application/json");
    // The beginning of the text is left open. What is fixed is that the answer is one JSON string
    // naming the action and the serial, followed by a line feed.
    EXPECT_TRUE(std::regex_match(added.body(), std::regex(R"("[^"]*action for device SER9"\n)")))
        << added.body();
}

// A settings value nested a million brackets deep fits in the 1 MiB cap; walking it would exhaust
// the request thread's stack and end the gateway. Bodies nested deeper than the limit are refused
// like bodies that are no JSON.
TEST_F(RestTest, SettingsNestedBeyondTheLimitAnswer500AndTheGatewayServesOn) {
    // The accepted body with brackets in its text ends in an escaped quote before the real closing
    // one. A scanner that took \" for the end of the text would lose track of where the text
    // stops.
    RestServer server(frontend, {});
    // The device has to exist, because settings for an unknown one answer 404 and the nesting
    // results would not show.
    ASSERT_EQ(fetch(server.port(), beast_http::verb::post, "/devices/SER9/ADD", "{}").result_int(), 200);
    // The object is the first level, so depth - 1 brackets go inside it: nested(3) gives
    // {"device_nickname": [[]]}. A depth of 0 would wrap around in the unsigned subtraction.
    const auto nested = [](std::size_t depth) {
        return "{\"device_nickname\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // Exactly the limit is still accepted, and one level more is refused, which pins the boundary
    // from both sides.
    EXPECT_EQ(fetch(server.port(), beast_http::verb::post, "/devices/SER9", nested(util::MAX_BODY_NESTING))
                  .result_int(),
              200);
    EXPECT_EQ(
        fetch(server.port(), beast_http::verb::post, "/devices/SER9", nested(util::MAX_BODY_NESTING + 1))
            .result_int(),
        500);
    // 499,999 brackets each way plus 21 other characters make 1,000,019 bytes, below the cap of
    // 1,048,576. The 500 therefore comes from the nesting and not from the size, which would
    // answer 413.
    EXPECT_EQ(fetch(server.port(), beast_http::verb::post, "/devices/SER9", nested(500'000)).result_int(),
              500);
    // Brackets inside texts are no nesting.
    EXPECT_EQ(fetch(server.port(), beast_http::verb::post, "/devices/SER9",
                    "{\"device_nickname\": \"" + std::string(100'000, '[') + "\\\"\"}")
                  .result_int(),
              200);
    EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/checkhealth").result_int(), 200);
}

TEST_F(RestTest, PathsLeadingOutOfTheStaticFolderAreRefusedAndNothingOutsideIsSent) {
    RestServer server(frontend, {});
    // Covers plain and escaped dot segments, escaped slashes, links to a file and to a folder, and
    // an escaped zero byte. %2fetc%2fpasswd decodes to an absolute path, and joining an absolute
    // std::filesystem path to a folder discards the folder.
    const std::vector<std::string> targets{
        "/docs/../../secret.txt",
        "/docs/%2e%2e/%2e%2e/secret.txt",
        "/docs/..%2f..%2fsecret.txt",
        "/docs/%2E%2E/%2E%2E/secret.txt",
        "/docs/linked.txt",
        "/docs/outside/secret.txt",
        "/docs/outside",
        "/static/../secret.txt",
        "/static/%2e%2e/secret.txt",
        "/static/linked.txt",
        "/static/docs/outside/secret.txt",
        "/static/%2fetc%2fpasswd",
        "/docs/%00/../x",
    };
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        for (const beast_http::verb method : {beast_http::verb::get, beast_http::verb::head}) {
            Connection connection(server.port());
            auto request = make_request(method, target);
            // Makes the server end the connection after its answer, so read_to_end() returns at
            // once instead of waiting for its time-out.
            request.set(beast_http::field::connection, "close");
            connection.send(request);
            boost::system::error_code end;
            const std::string raw = connection.read_to_end(end);
            // The refusal is a plain 404, as for a missing file. The searches below cover the raw
            // bytes, so text leaking into a header or after a HEAD answer would be found too.
            EXPECT_TRUE(raw.starts_with("HTTP/1.1 404")) << raw;
            EXPECT_EQ(raw.find(SECRET), std::string::npos);
            EXPECT_EQ(raw.find("root:"), std::string::npos);
        }
    }
}

TEST_F(RestTest, DashboardWithoutTemplateAnswers500) {
    // The template folder given here exists but is empty. Only the dashboard may suffer from that;
    // the next request shows that other routes still answer.
    RestServer server(frontend, {.with_template = false});
    EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/dashboard").result_int(), 500);
    EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/checkhealth").result_int(), 200);
}

TEST_F(RestTest, DeviceListWithoutSlashIsRedirectedPermanently) {
    RestServer server(frontend, {});
    for (const beast_http::verb method : {beast_http::verb::get, beast_http::verb::post}) {
        // The body goes along with the GET as well, since make_request() sends any non-empty body.
        // 308, unlike 301, obliges the client to repeat the same method and body at the new
        // location, which matters for the POST.
        const Answer answer = fetch(server.port(), method, "/devices", "{}");
        EXPECT_EQ(answer.result_int(), 308);
        EXPECT_EQ(header(answer, beast_http::field::location), "/devices/");
    }
}

TEST_F(RestTest, HeadAnswersLikeGetWithoutBodyButWithTheSameLength) {
    RestServer server(frontend, {});
    for (const std::string target : {"/checkhealth", "/devices/", "/devices/SER1", "/docs", "/static/app.css",
                                     "/dashboard", "/unknownword"}) {
        SCOPED_TRACE(target);
        const Answer get = fetch(server.port(), beast_http::verb::get, target);
        Connection connection(server.port());
        auto request = make_request(beast_http::verb::head, target);
        request.set(beast_http::field::connection, "close");
        connection.send(request);
        boost::system::error_code end;
        // Read raw because receive() in its HEAD mode would not look at body bytes sent by
        // mistake.
        const std::string raw = connection.read_to_end(end);
        const auto head_end = raw.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << raw;
        // The blank line takes four bytes and must be the last thing sent, so anything after it is
        // a body.
        EXPECT_EQ(head_end + 4, raw.size()) << "a HEAD answer carries no body: " << raw;
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(get.result_int()))) << raw;
        // The closing line break in the searched text keeps 17 from matching 170. For /checkhealth
        // the GET body is 17 bytes, line feed included, and HEAD has to announce the same 17.
        EXPECT_NE(raw.find("Content-Length: " + std::to_string(get.body().size()) + "\r\n"),
                  std::string::npos)
            << raw;
    }
}

// Scheme, host and port together form the origin. The refused variants in the origin table change
// one of the three and must not match.
const std::string LAB_DASHBOARD = "http://lab-dashboard.example:8080";

TEST_F(RestTest, PreflightFromAnAllowedOriginAnswersTheAllowedMethodsAndTheRequestedHeaders) {
    RestServer server(frontend, {.allowed_origins = {LAB_DASHBOARD}});
    // The gateway's own origin contains the port, which is known only once the server is running.
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
    for (const std::string target : {"/devices/SER1/start", "/devices/", "/checkhealth", "/shutdown"}) {
        for (const std::string& origin : {LAB_DASHBOARD, own}) {
            SCOPED_TRACE(target + " from " + origin);
            const Answer answer =
                fetch(server.port(), beast_http::verb::options, target, "",
                      {{"Origin", origin},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type,x-requested-with"}});
            // Any success status will do for a preflight, so the test does not fix which one. The
            // headers are what a browser acts on.
            EXPECT_LT(answer.result_int(), 300);
            EXPECT_EQ(header(answer, beast_http::field::access_control_allow_origin), origin);
            EXPECT_NE(header(answer, beast_http::field::access_control_allow_methods).find("POST"),
                      std::string::npos);
            EXPECT_NE(header(answer, beast_http::field::access_control_allow_methods).find("GET"),
                      std::string::npos);
            EXPECT_EQ(header(answer, beast_http::field::access_control_allow_headers),
                      "content-type,x-requested-with");
        }
    }
    EXPECT_TRUE(server.calls().empty()) << "a preflight of the shutdown must not stop the gateway";
}

TEST_F(RestTest, AllowedOriginIsEchoedWithVaryOnEveryKindOfAnswer) {
    RestServer server(frontend, {.allowed_origins = {LAB_DASHBOARD}});
    // The pairs reach different kinds of answer: JSON, an added device, files, a 404, a redirect
    // and a 405. The headers must therefore be set for all of them and not just by the handlers
    // that succeed.
    for (const auto& [method, target] :
         std::vector<std::pair<beast_http::verb, std::string>>{{beast_http::verb::get, "/checkhealth"},
                                                               {beast_http::verb::get, "/devices/SER1"},
                                                               {beast_http::verb::post, "/devices/SER1/ADD"},
                                                               {beast_http::verb::get, "/docs"},
                                                               {beast_http::verb::get, "/static/app.css"},
                                                               {beast_http::verb::get, "/"},
                                                               {beast_http::verb::get, "/devices"},
                                                               {beast_http::verb::put, "/checkhealth"}}) {
        SCOPED_TRACE(target);
        const Answer with = fetch(server.port(), method, target, "{}", {{"Origin", LAB_DASHBOARD}});
        EXPECT_EQ(header(with, beast_http::field::access_control_allow_origin), LAB_DASHBOARD);
        EXPECT_EQ(header(with, beast_http::field::vary), "Origin");
        // The same request without Origin must not get the CORS header.
        const Answer without = fetch(server.port(), method, target, "{}");
        EXPECT_EQ(without.find(beast_http::field::access_control_allow_origin), without.end());
    }
}

// A web page of another site may send "simple" requests (a POST with a text/plain body) without a
// preflight; the browser only hides the answer from the page. Such a request must change nothing:
// it is refused with 403 before any handler runs. Reading stays open to every origin, but without
// CORS headers the browser hides the answer from a foreign page.
struct OriginCase {
    const char* name;
    std::string origin;  // "{port}" stands for the gateway's port
    beast_http::verb method;
    std::string target;
    unsigned status;
    bool cors;  // Access-Control-Allow-Origin given back
};

TEST_F(RestTest, OnlyAllowedOriginsChangeStateAndGetCorsHeaders) {
    // One allowed origin and one allowed host are configured, because they act differently: the
    // origin is matched whole, while the host name makes the gateway's own port under that name an
    // own origin.
    RestServer server(frontend,
                      {.allowed_origins = {LAB_DASHBOARD}, .allowed_hosts = {"gateway.lab.example"}});
    const std::string port = std::to_string(server.port());
    // The settings cases need a registered device; without it an allowed change would answer 404.
    ASSERT_EQ(fetch(server.port(), beast_http::verb::post, "/devices/SER9/ADD", "{}").result_int(), 200);
    const std::string settings = "/devices/SER9";
    const auto post = beast_http::verb::post;
    const std::vector<OriginCase> cases{
        // Refused: nothing may change.
        {"foreign site, settings", "http://evil.example", post, settings, 403, false},
        {"foreign site, start", "http://evil.example", post, "/devices/SER9/start", 403, false},
        {"foreign site, remove", "http://evil.example", post, "/devices/SER9/remove", 403, false},
        {"foreign site, add", "http://evil.example", post, "/devices/SER10/ADD", 403, false},
        {"foreign site, unknown path", "http://evil.example", post, "/anything", 403, false},
        {"foreign site, other method", "http://evil.example", beast_http::verb::put, "/checkhealth", 403,
         false},
        {"opaque origin", "null", post, settings, 403, false},
        {"foreign site on the gateway's port", "http://evil.example:{port}", post, settings, 403, false},
        {"own host, another port", "http://127.0.0.1:1", post, settings, 403, false},
        {"own host and port over https", "https://127.0.0.1:{port}", post, settings, 403, false},
        {"allowed origin's host, another port", "http://lab-dashboard.example:8081", post, settings, 403,
         false},
        {"allowed origin over https", "https://lab-dashboard.example:8080", post, settings, 403, false},
        {"own origin with a path", "http://127.0.0.1:{port}/dashboard", post, settings, 403, false},
        // Reading from a foreign page: answered, without CORS headers.
        {"foreign site, read", "http://evil.example", beast_http::verb::get, "/devices/SER9", 200, false},
        {"foreign site, preflight", "http://evil.example", beast_http::verb::options, settings, 200, false},
        // Allowed: the gateway's own pages under every name of this host, and the named origins.
        {"own origin by address", "http://127.0.0.1:{port}", post, settings, 200, true},
        {"own origin by localhost", "http://localhost:{port}", post, settings, 200, true},
        {"own origin by IPv6 loopback", "http://[::1]:{port}", post, settings, 200, true},
        {"own origin by an allowed host", "http://gateway.lab.example:{port}", post, settings, 200, true},
        {"allowed origin", LAB_DASHBOARD, post, settings, 200, true},
        {"allowed origin, read", LAB_DASHBOARD, beast_http::verb::get, settings, 200, true},
    };
    // Empty until a settings change has been let through, and then the name of that case. It is
    // the state the device is expected to show after each step.
    std::optional<std::string> nickname;  // of the last settings change let through
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string origin = c.origin;
        // The port is not known when the table is written. The 6 is the length of "{port}";
        // origins without the marker stay as they are.
        if (const auto at = origin.find("{port}"); at != std::string::npos) origin.replace(at, 6, port);
        const bool preflight = c.method == beast_http::verb::options;
        // Each POST tries to set the nickname to the name of its own case, so a later read of the
        // device tells whether this very request took effect. Case names must stay unique for
        // that.
        const std::string body =
            c.method == post ? "{\"device_nickname\": \"" + std::string(c.name) + "\"}" : "";
        // text/plain keeps a POST within what a browser sends without a preflight, so the refusal
        // has to happen on the request itself.
        Headers headers{{"Origin", origin}, {"Content-Type", "text/plain"}};
        if (preflight) headers.emplace_back("Access-Control-Request-Method", "POST");
        const Answer answer = fetch(server.port(), c.method, c.target, body, headers);
        EXPECT_EQ(answer.result_int(), c.status) << answer.body();
        EXPECT_EQ(answer.find(beast_http::field::access_control_allow_origin) != answer.end(), c.cors);
        // The list of methods belongs to a preflight alone, and here only to one from an allowed
        // origin. The foreign preflight answers 200 but carries neither header.
        EXPECT_EQ(answer.find(beast_http::field::access_control_allow_methods) != answer.end(),
                  c.cors && preflight);
        // Required on refusals too: the answer depends on Origin, and a cache must not hand one
        // origin's answer to another.
        EXPECT_EQ(header(answer, beast_http::field::vary), "Origin");
        if (c.status == 403) {
            EXPECT_EQ(header(answer, beast_http::field::content_type), "application/json");
            EXPECT_EQ(answer.body(), "\"" + std::string(http::RESPONSE_ORIGIN_NOT_ALLOWED) + "\"\n");
        }
        // Reads and preflights answer 200 as well but change nothing, so they must not move the
        // expected nickname.
        if (c.status == 200 && c.method == post && c.target == settings) nickname = c.name;

        // Still registered, with the nickname of the last settings change let through; nothing added.
        const Answer device = fetch(server.port(), beast_http::verb::get, settings);
        // Also shows that the refused remove did not take effect, since a removed device would
        // answer 404.
        ASSERT_EQ(device.result_int(), 200);
        // Compares two truths: the device shows this case's name, and this case was the last
        // change let through. For a refused request both are false, for "own origin by address"
        // both are true, and for "allowed origin, read" both are false again.
        EXPECT_EQ(
            device.body().find("\"device_nickname\":\"" + std::string(c.name) + "\"") != std::string::npos,
            nickname == c.name)
            << device.body();
        // The refused add aimed at SER10, so that serial must stay unknown throughout.
        EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/devices/SER10").result_int(), 404);
    }
    // If every settings change were refused, the comparisons in the loop would still agree. This
    // makes sure that the positive side was exercised.
    EXPECT_TRUE(nickname) << "no allowed settings change went through";
}

TEST_F(RestTest, ShutdownWithAnOriginIsRefusedAndTheGatewayKeepsServing) {
    RestServer server(frontend, {});
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
    // The gateway's own pages may not stop it either: only a takeover without Origin does.
    for (const std::string& origin : {std::string("http://evil.test"), std::string("null"), own}) {
        SCOPED_TRACE(origin);
        const Answer answer =
            fetch(server.port(), beast_http::verb::post, "/shutdown", "\"\"", {{"Origin", origin}});
        // The server's own origin is in the list and gets the same 403, although it may change
        // settings.
        EXPECT_EQ(answer.result_int(), 403);
    }
    EXPECT_TRUE(server.calls().empty());
    EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/checkhealth").result_int(), 200);
}

std::string this_host_name() {
    // The array is zeroed and one byte less is offered to gethostname(), so the text stays
    // terminated even when a long name is cut off.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) throw std::runtime_error("no host name");
    return name;
}

// A page on a domain that its attacker rebinds to 127.0.0.1 is same-origin with itself and so
// reads every answer; its requests carry the attacker's domain in Host. Only the names of this
// host are answered; any other Host is refused with 421 before a handler runs.
TEST_F(RestTest, RequestsAddressedToAnotherHostNameAreRefusedWith421) {
    // The IPv6 entry is configured in brackets, the form it has in a Host header, and is expected
    // to match with a port behind it.
    RestServer server(frontend, {.allowed_hosts = {"gateway.lab.example", "[fd00::7]"}});
    const std::string port = std::to_string(server.port());
    ASSERT_EQ(fetch(server.port(), beast_http::verb::post, "/devices/SER9/ADD", "{}").result_int(), 200);
    const std::string host_name = this_host_name();
    // The refused names contain accepted ones as a prefix or suffix, which a comparison of parts
    // would let through. Among the accepted ones the port may be absent, letter case does not
    // matter and any 127.x.x.x address will do. An IPv6 address needs its brackets.
    const std::vector<std::pair<std::string, bool>> hosts{
        {"evil.example:" + port, false},
        {"evil.example", false},
        {"localhost.evil.example:" + port, false},
        {"127.0.0.1.evil.example:" + port, false},
        {"evil.example.localhost:" + port, false},
        {"0.0.0.0:" + port, false},
        {"192.0.2.1:" + port, false},
        {"[2001:db8::1]:" + port, false},
        {"evil.example:" + port + "@127.0.0.1", false},
        {"127.0.0.1:" + port + "x", false},
        {"::1", false},
        {"localhost:" + port, true},
        {"LocalHost:" + port, true},
        {"localhost", true},
        {"127.0.0.1:" + port, true},
        {"127.0.0.1", true},
        {"127.4.5.6:" + port, true},
        {"[::1]:" + port, true},
        {"[::1]", true},
        {host_name + ":" + port, true},
        {host_name + ".local:" + port, true},
        {gateway::process_values().HOST_IP + ":" + port, true},
        {"gateway.lab.example:" + port, true},
        {"Gateway.Lab.Example", true},
        {"[fd00::7]:" + port, true},
    };
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const auto& [host, allowed] = hosts[i];
        SCOPED_TRACE("Host: " + host);
        // A different nickname per host, so the device read afterwards shows whether this host's
        // POST took effect and not an earlier one.
        const std::string nickname = "rebound-" + std::to_string(i);
        for (const auto& [method, target] :
             std::vector<std::pair<beast_http::verb, std::string>>{{beast_http::verb::get, "/devices/"},
                                                                   {beast_http::verb::post, "/devices/SER9"},
                                                                   {beast_http::verb::post, "/shutdown"}}) {
            // An accepted shutdown would record its calls. Leaving it out for allowed hosts lets
            // the final check claim that nothing was stopped by the refused ones.
            if (allowed && target == "/shutdown") continue;
            const std::string body =
                method == beast_http::verb::post ? "{\"device_nickname\": \"" + nickname + "\"}" : "";
            auto request = make_request(method, target, body);
            // Replaces the Host that make_request() has set.
            request.set(beast_http::field::host, host);
            const Answer answer = Connection(server.port()).exchange(request);
            EXPECT_EQ(answer.result_int(), allowed ? 200U : 421U) << target << ": " << answer.body();
            if (!allowed) {
                EXPECT_EQ(header(answer, beast_http::field::content_type), "application/json");
                EXPECT_EQ(answer.body(), "\"" + std::string(http::RESPONSE_HOST_NOT_ALLOWED) + "\"\n");
            }
        }
        // Read through fetch(), whose Host is accepted, so the device can be inspected after a
        // refusal as well. The quotes in the search keep rebound-1 from matching rebound-10.
        const std::string device = fetch(server.port(), beast_http::verb::get, "/devices/SER9").body();
        EXPECT_EQ(device.find("\"" + nickname + "\"") != std::string::npos, allowed) << device;
    }
    EXPECT_TRUE(server.calls().empty()) << "a rebound page must not stop the gateway";
}

// What the server makes of the headers a check reads one of (Host, Origin) and of transfer codings,
// on a POST that would add a device: a request refused must not reach the handler at all.
struct HeaderCase {
    const char* name;
    std::string headers;  // after the request line, each ending in CRLF
    std::string body;     // as sent
    int status;
};

TEST_F(RestTest, RepeatedHostOrOriginAndUnknownTransferCodingsNeverReachAHandler) {
    RestServer server(frontend, {});
    // Written as raw header lines, because a request object built with set() holds just one field
    // of each name.
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    const std::string foreign = "Origin: http://evil.example\r\n";
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string length = "Content-Length: 2\r\n";
    // One chunk of two bytes holding {}, then the chunk of size 0 and the empty line that end the
    // body.
    const std::string chunked_body = "2\r\n{}\r\n0\r\n\r\n";
    // 421 and 403 come from duplicates of Host and Origin, even when both Origin values are the
    // server's own. 501 marks a coding other than chunked, in any position. Codings are matched
    // without regard to letter case.
    const std::vector<HeaderCase> cases{
        {"no Host (HTTP/1.1)", length, "{}", 200},
        {"one Host", host + length, "{}", 200},
        {"two Host headers", host + "Host: evil.example\r\n" + length, "{}", 421},
        {"own Origin", host + own + length, "{}", 200},
        {"own Origin, then a foreign one", host + own + foreign + length, "{}", 403},
        {"a foreign Origin, then the own one", host + foreign + own + length, "{}", 403},
        {"the own Origin twice", host + own + own + length, "{}", 403},
        {"chunked", host + "Transfer-Encoding: chunked\r\n", chunked_body, 200},
        {"Chunked in capitals", host + "Transfer-Encoding: CHUNKED\r\n", chunked_body, 200},
        {"an unknown coding", host + "Transfer-Encoding: xchunked\r\n", chunked_body, 501},
        {"gzip before chunked", host + "Transfer-Encoding: gzip, chunked\r\n", chunked_body, 501},
        // Chunked twice is malformed, which the parser itself refuses.
        {"chunked in two fields", host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         chunked_body, 400},
        {"identity after chunked", host + "Transfer-Encoding: chunked, identity\r\n", chunked_body, 501},
    };
    int added = 0;
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case becomes the serial, so each case has a device of its own. This
        // works because `c` is a reference into `cases`; a copy would have an unrelated address.
        const std::string serial = "SER-" + std::to_string(&c - cases.data());
        Connection connection(server.port());
        boost::system::error_code end;
        // Reading and writing run together here, since a refused request may be answered before
        // its body has been read.
        const std::string raw =
            connection.send_and_read_to_end("POST /devices/" + serial + "/ADD HTTP/1.1\r\n" + c.headers +
                                                "Connection: close\r\n\r\n" + c.body,
                                            end);
        // The blank after the number makes the match cover the whole status code.
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << raw;
        // {} is what an unknown device answers, so this asks the registry itself whether the
        // handler ran. The request uses a new connection because the first one has been closed.
        const std::string device = fetch(server.port(), beast_http::verb::get, "/devices/" + serial).body();
        if (c.status == 200) {
            ++added;
            EXPECT_NE(device, "{}\n") << "the device was not added";
        } else {
            EXPECT_EQ(device, "{}\n") << "a refused request reached the handler";
        }
    }
    // The duplicate Origin is refused on a read too, where a foreign origin alone is answered
    // without CORS headers.
    const Answer read =
        fetch(server.port(), beast_http::verb::get, "/checkhealth", {}, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(read.result_int(), 200);
    Connection twice(server.port());
    boost::system::error_code end;
    EXPECT_TRUE(
        twice
            .send_and_read_to_end(
                "GET /checkhealth HTTP/1.1\r\n" + host + own + foreign + "Connection: close\r\n\r\n", end)
            .starts_with("HTTP/1.1 403 "));
    // Guards against a run in which every request is refused and the checks for "not added" prove
    // nothing.
    EXPECT_GT(added, 0);
}

TEST_F(RestTest, RequestsWithoutHostAreAnsweredButTwoHostsAreRefused) {
    RestServer server(frontend, {});
    // The HTTP/1.0 request needs no "Connection: close", since that version closes after the
    // answer by default. Both 1.1 requests ask for it so that read_to_end() can return early.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"HTTP/1.0 without Host", "GET /checkhealth HTTP/1.0\r\n\r\n"},
        {"HTTP/1.1 without Host", "GET /checkhealth HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"two Host headers",
         "GET /checkhealth HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        Connection connection(server.port());
        connection.send(bytes);
        boost::system::error_code end;
        const std::string raw = connection.read_to_end(end);
        // The expectation hangs on the name of the case, so renaming it in the table means
        // changing it here as well.
        const bool refused = name == "two Host headers";
        EXPECT_NE(raw.find(refused ? " 421 " : " 200 "), std::string::npos) << raw;
        if (!refused) {
            EXPECT_NE(raw.find("{\"success\":true}"), std::string::npos) << raw;
        }
    }
}

TEST_F(RestTest, DebugIndentsTheDocumentAndKeepsTheLineFeedAndEscapes) {
    for (const bool development : {false, true}) {
        SCOPED_TRACE(development ? "development server" : "production server");
        // A new server per pass, because the kind of server is fixed when it is constructed.
        RestServer server(frontend, {.debug = true, .development = development});
        EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/checkhealth").body(),
                  "{\n    \"success\": true\n}\n");
        // A lone string has nothing to indent, so debug mode must leave it, its escape and its
        // line feed exactly as in normal mode.
        EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/devices/caf%C3%A9/log").body(),
                  "\"Device caf\\u00e9 not found.\"\n");
    }
}

TEST_F(RestTest, ShutdownFromThisHostWithoutOriginStopsThenTerminates) {
    RestServer server(frontend, {});
    // The real termination never answers; the recorded one lets the request end.
    fetch(server.port(), beast_http::verb::post, "/shutdown", "\"\"", {{"Content-Type", "application/json"}});
    // Comparing the whole list checks the order and that each call was made once. It is read after
    // the request has ended, when both callbacks have run.
    EXPECT_EQ(server.calls(), (std::vector<std::string>{"stop", "terminate"}));
}

TEST_F(RestTest, FailingStopIsLoggedAndTheProcessIsTerminatedAnyway) {
    // The exception is thrown on the request thread after "stop" has been recorded. "terminate" in
    // the list then shows that a failing stop does not keep the process alive.
    RestServer server(frontend, {.on_stop = [] { throw std::runtime_error("devices would not stop"); }});
    fetch(server.port(), beast_http::verb::post, "/shutdown", "\"\"");
    EXPECT_EQ(server.calls(), (std::vector<std::string>{"stop", "terminate"}));
}

TEST(OwnAddress, LoopbackAndThisHostsAddressesAreOwnOthersAreNot) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {gateway::process_values().HOST_IP, true},
        {"192.0.2.1", false},
        {"2001:db8::1", false},
        {"::ffff:192.0.2.1", false},
    };
    for (const auto& [address, own] : cases) {
        EXPECT_EQ(http::is_own_address(asio::ip::make_address(address)), own) << address;
    }
}

// The transport behaviour is checked on both servers: the production pool of coroutines and the
// development server's thread per connection.
class TransportTest : public ::testing::TestWithParam<bool> {
  protected:
    Frontend frontend;
    // Declared after the folder tree it is built from, and so destroyed before it. GoogleTest sets
    // the parameter before it constructs the fixture, which is why GetParam() works in an
    // initialiser.
    RestServer server{frontend, {.development = GetParam()}};
};

TEST_P(TransportTest, KeepAliveServesSeveralRequestsOnOneConnectionAlsoPipelined) {
    Connection connection(server.port());
    EXPECT_EQ(connection.exchange(make_request(beast_http::verb::get, "/checkhealth")).body(),
              "{\"success\":true}\n");
    // Errors and HEAD answers are mixed in on purpose. Each has to leave the connection open and
    // the stream aligned, or the next exchange would read leftovers.
    EXPECT_EQ(connection.exchange(make_request(beast_http::verb::post, "/devices/", "{}")).result_int(), 404);
    EXPECT_EQ(connection.exchange(make_request(beast_http::verb::head, "/docs")).result_int(), 200);
    EXPECT_EQ(connection.exchange(make_request(beast_http::verb::put, "/devices/")).result_int(), 405);
    EXPECT_EQ(connection.exchange(make_request(beast_http::verb::get, "/devices/")).body(), "[]\n");

    // Both requests leave in one write, so the server may hold the second while it answers the
    // first. The answers must come back in the order of the requests.
    connection.send(
        "GET /checkhealth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /devices/ HTTP/1.1\r\nHost: "
        "127.0.0.1\r\n\r\n");
    EXPECT_EQ(connection.receive().body(), "{\"success\":true}\n");
    EXPECT_EQ(connection.receive().body(), "[]\n");
    EXPECT_FALSE(connection.closed_by_server(200ms)) << "an idle keep-alive connection stays open";
}

TEST_P(TransportTest, BodyAboveOneMebibyteIsRefusedWith413BeforeItIsReadWhole) {
    // Only the head and a few bytes of the announced 2 MiB are sent: the answer must come anyway.
    Connection partial(server.port());
    // 2097152 is 2 x 1024 x 1024. The body stays incomplete, so a server that waited for all of it
    // would run into the time-out of receive().
    partial.send(
        "POST /devices/SER1/ADD HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2097152\r\n\r\n{\"a\":");
    EXPECT_EQ(partial.receive().result_int(), 413);

    // The whole 2 MiB body sent: the 413 still reaches the client.
    Connection whole(server.port());
    boost::system::error_code end;
    // Writing and reading overlap, because the server may answer and close while most of the body
    // is still on its way.
    const std::string raw = whole.send_and_read_to_end(
        "POST /devices/SER1/ADD HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n\r\n" +
            std::string(2 * 1024 * 1024, ' '),
        end);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw.substr(0, 200) << " / " << end.message();

    Connection chunked(server.port());
    // 100000 in hexadecimal is 1,048,576, so one chunk fills the limit exactly and the second goes
    // beyond it. No length is announced and no final chunk follows: the server has to count while
    // reading.
    const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    EXPECT_TRUE(
        chunked
            .send_and_read_to_end("POST /devices/SER1/ADD HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                                  "chunked\r\n\r\n" +
                                      chunk + chunk,
                                  end)
            .starts_with("HTTP/1.1 413"));

    EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/checkhealth").result_int(), 200);
}

TEST_P(TransportTest, MalformedRequestsAreAnswered400AndServingGoesOn) {
    // The binary case gives its length because it begins with a zero byte; built from the bare
    // literal, the string would be empty.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"garbage", "GARBAGE\r\n\r\n"},
        {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8)},
        {"bad version", "GET /checkhealth HTTP/X.Y\r\n\r\n"},
        {"header without colon", "GET /checkhealth HTTP/1.1\r\nHost x\r\n\r\n"},
        {"bad content length", "POST /devices/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n"},
        {"two content lengths",
         "POST /devices/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
        {"bad chunk",
         "POST /devices/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        Connection connection(server.port());
        connection.send(bytes);
        boost::system::error_code end;
        const std::string raw = connection.read_to_end(end);
        // Read raw, since the server may close after an error and the status line is all that is
        // judged.
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
    }
    // The request is well formed but its header is larger than the server takes, which has a
    // status of its own, 431, instead of 400.
    Connection huge_header(server.port());
    boost::system::error_code end;
    EXPECT_TRUE(huge_header
                    .send_and_read_to_end("GET /checkhealth HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " +
                                              std::string(64 * 1024, 'a') + "\r\n\r\n",
                                          end)
                    .starts_with("HTTP/1.1 431"));

    EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/checkhealth").result_int(), 200);
}

TEST_P(TransportTest, StalledAndVanishingClientsDoNotHoldUpOthers) {
    std::vector<std::unique_ptr<Connection>> stalled;
    // Eight unfinished bodies are twice the four workers the server is given. If waiting for a
    // body occupied a worker, none would be left for the requests below. The vector keeps the
    // connections open until the end of the test.
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<Connection>(server.port()));
        stalled.back()->send(
            "POST /devices/SER1/ADD HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{");
    }
    // Each of these goes out of scope at the end of its pass, so the server sees the connection
    // end in the middle of a request line.
    for (int i = 0; i < 8; ++i) {
        Connection gone(server.port());
        gone.send("GET /checkh");
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(fetch(server.port(), beast_http::verb::get, "/checkhealth").result_int(), 200);
    }
}

TEST_P(TransportTest, ABlockingShutdownHoldsOneRequestThreadOnly) {
    std::promise<void> release;
    // Shared because the callback captures it by value and std::function needs a copyable
    // callable, which a lambda holding a plain future is not.
    std::shared_future<void> released = release.get_future().share();
    Frontend own_frontend;
    // A second server beside the fixture's, because the blocking callback has to be given at
    // construction.
    RestServer blocking(own_frontend,
                        {.development = GetParam(), .on_stop = [released] { released.wait(); }});
    // Released also when an answer fails to come, so that the server can stop.
    struct ReleaseAtEnd {
        // Declared after the server, so it is destroyed first. If it were the other way round, a
        // failed assertion or an exception would leave the server's destructor waiting for a
        // request that is still blocked.
        std::promise<void>& release;
        bool done = false;
        void now() {
            // set_value() throws when called twice, which in the destructor would end the process.
            // The flag makes the second call do nothing.
            if (!std::exchange(done, true)) release.set_value();
        }
        ~ReleaseAtEnd() { now(); }
    } release_at_end{release};
    // Kept-alive connections opened before it: at least one shares the shutdown's worker.
    std::vector<std::unique_ptr<Connection>> kept_alive;
    // An answered request on each shows that the connection has been accepted and is being served
    // before the shutdown begins.
    for (int i = 0; i < 4; ++i) {
        kept_alive.push_back(std::make_unique<Connection>(blocking.port()));
        EXPECT_EQ(
            kept_alive.back()->exchange(make_request(beast_http::verb::get, "/checkhealth")).result_int(),
            200);
    }
    Connection shutdown(blocking.port());
    // Sent without reading the answer, which cannot come before the promise is fulfilled.
    shutdown.send(make_request(beast_http::verb::post, "/shutdown", "\"\""));
    // Six new connections, more than the four workers of the pool, so the blocked one would be met
    // if it were still handed connections it cannot serve.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fetch(blocking.port(), beast_http::verb::get, "/checkhealth").result_int(), 200);
    }
    for (auto& connection : kept_alive) {
        EXPECT_EQ(connection->exchange(make_request(beast_http::verb::get, "/devices/")).result_int(), 200);
    }
    release_at_end.now();
    // Waits for the shutdown's answer, after which both calls have been recorded and the list can
    // be compared.
    shutdown.receive();
    EXPECT_EQ(blocking.calls(), (std::vector<std::string>{"stop", "terminate"}));
}

TEST_P(TransportTest, IdleAndStalledConnectionsAreClosedAfterTheIdleTimeout) {
    Frontend own_frontend;
    // The short limit applies to this server alone; the fixture's keeps its default.
    RestServer idle(own_frontend, {.development = GetParam(), .idle_timeout = 300ms});
    // Three states have to time out: no request at all, a body of which one byte in ten has
    // arrived, and the pause after an answered request.
    Connection silent(idle.port());
    Connection stalled(idle.port());
    stalled.send("POST /devices/SER1/ADD HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{");
    Connection kept_alive(idle.port());
    EXPECT_EQ(kept_alive.exchange(make_request(beast_http::verb::get, "/checkhealth")).result_int(), 200);
    for (Connection* connection : {&silent, &stalled, &kept_alive}) {
        // Three seconds are ten times the limit, which leaves room for a slow machine. The checks
        // run one after another, but the limits of all three connections run at the same time.
        EXPECT_TRUE(connection->closed_by_server(3s));
    }
}

// A bare production server whose handler answers with the number of the thread it ran on
// (numbered in the order they first answer).
class ThreadReportingServer {
  public:
    ThreadReportingServer()
        : _server(
              [this](const http::Request& request, const http::Client&) {
                  http::Response response{beast_http::status::ok, request.version()};
                  response.body() = std::to_string(thread_number());
                  // Sets the Content-Length, without which the client could not tell where one
                  // pipelined answer ends and the next begins.
                  response.prepare_payload();
                  return response;
              },
              false, gateway::process_log(), WORKERS) {
        _thread = std::thread([this] { _server.run("127.0.0.1", 0); });
        // Nothing is thrown when the time runs out; the port then stays 0, and the test asserts on
        // that before it connects.
        const auto deadline = std::chrono::steady_clock::now() + ANSWER_TIMEOUT;
        while (_server.bound_port() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    ~ThreadReportingServer() {
        _server.stop();
        _thread.join();
    }
    int port() const { return _server.bound_port(); }

    // Passed to the server as its number of workers and used by the test to work out the expected
    // spread.
    static constexpr int WORKERS = 4;

  private:
    // emplace() keeps an existing entry, and the size is read before the insertion. The first
    // thread to answer gets 0, the next new one 1, and the first one gets 0 again when it returns.
    int thread_number() {
        std::lock_guard lock(_mutex);
        return _threads.emplace(std::this_thread::get_id(), static_cast<int>(_threads.size())).first->second;
    }

    // Handlers run on several workers at once and share the map.
    std::mutex _mutex;
    std::map<std::thread::id, int> _threads;
    // Declared after the mutex and the map its handler uses, so it is destroyed before them.
    http::HttpServer _server;
    std::thread _thread;
};

TEST(ServerWorkers, EachConnectionIsServedByOneWorkerAndConnectionsAreSpreadEvenly) {
    ThreadReportingServer server;
    ASSERT_NE(server.port(), 0);
    // Two connections for each of the four workers, so an even spread means exactly two apiece.
    constexpr int CONNECTIONS = 2 * ThreadReportingServer::WORKERS;
    constexpr int ROUNDS = 20;
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < CONNECTIONS; ++i)
        connections.push_back(std::make_unique<Connection>(server.port()));
    // Every connection has requests in flight at once, several of them pipelined.
    std::vector<std::set<std::string>> threads_of(CONNECTIONS);
    for (int round = 0; round < ROUNDS; ++round) {
        // All requests of a round are sent before any answer is read, which keeps every connection
        // busy at the same time and gives the workers the chance to mix them up.
        for (auto& connection : connections) {
            connection->send(make_request(beast_http::verb::get, "/a"));
            connection->send(make_request(beast_http::verb::get, "/b"));
        }
        // Two answers are due on each connection, one per request. A set keeps just the distinct
        // thread numbers, so a connection that stays with its worker ends with a single entry
        // after 40 answers.
        for (int i = 0; i < CONNECTIONS; ++i) {
            for (int answer = 0; answer < 2; ++answer)
                threads_of[i].insert(connections[i]->receive().body());
        }
    }
    // Turns the result round: from the thread number to the number of connections it served.
    std::map<std::string, int> connections_of;
    for (int i = 0; i < CONNECTIONS; ++i) {
        EXPECT_EQ(threads_of[i].size(), 1u) << "connection " << i << " moved between threads";
        for (const std::string& thread : threads_of[i])
            ++connections_of[thread];
    }
    // Every worker must have taken part. Together with the count of two below, this accounts for
    // all eight connections.
    EXPECT_EQ(connections_of.size(), static_cast<std::size_t>(ThreadReportingServer::WORKERS));
    for (const auto& [thread, count] : connections_of)
        EXPECT_EQ(count, 2) << "thread " << thread;
}

// Runs each TEST_P twice, with false for the pool of workers and true for the development server.
// The lambda puts the kind of server into the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(Servers, TransportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Development" : "Production";
                         });

}  // namespace
}  // namespace telvane
