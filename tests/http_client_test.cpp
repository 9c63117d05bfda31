/*
 * Drives http::http_request against scripted servers on loopback and checks both ends of the
 * exchange: the response or exception the caller gets, and the request heads the server recorded.
 * A test typically gives a TestHttpServer a handler that decides the answer, fills an
 * HttpRequestSpec with that server's URL, makes the call, then reads server.requests(). Heads are
 * compared as whole strings, so header order, spelling and any extra header matter. The HTTPS
 * tests share one set of test certificates, made once for the suite.
 */
#include "http/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "gateway/process_values.hpp"
#include "support/test_http_server.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

using test::ReceivedRequest;
using test::Reply;
using test::TestHttpServer;
using namespace std::chrono_literals;

std::string host_of(const TestHttpServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

// Compares names case-sensitively and returns the first match. The pointer refers into `response`,
// which must outlive it, and is null when the header is absent, so callers assert on it before
// dereferencing.
const std::string* header(const http::HttpResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name) return &value;
    }
    return nullptr;
}

class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The folder comes first because the certificates are made under its path.
        _folder = new test::TempDir();
        _pki = new test::TestPki(test::make_test_pki(_folder->path()));
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the certificates go before the folder they were made in.
        delete _pki;
        delete _folder;
    }
    static const test::TestPki& pki() { return *_pki; }

  private:
    static inline test::TempDir* _folder = nullptr;
    static inline test::TestPki* _pki = nullptr;
};

TEST_F(HttpClientTest, GetSendsHostThenTheGivenHeadersInOrderAndReturnsTheAnswer) {
    TestHttpServer server([](const ReceivedRequest&) {
        return test::answer(200, "hello", {{"X-Answer", "yes"}});
    });
    http::HttpRequestSpec spec;
    spec.url = server.url("/path/file.txt?q=1&r=two");
    // Mixed letter case on purpose: names must reach the wire as given, neither recapitalised nor
    // sorted.
    spec.headers = {{"accept", "text/plain"}, {"X-One", "1"}, {"charset", "utf-8"}};

    const http::HttpResponse response = http::http_request(spec);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    ASSERT_NE(header(response, "X-Answer"), nullptr);
    EXPECT_EQ(*header(response, "X-Answer"), "yes");
    ASSERT_EQ(server.requests().size(), 1u);
    // Comparing the entire head also proves that the client adds no header of its own to a GET
    // except Host.
    EXPECT_EQ(server.requests()[0].head, "GET /path/file.txt?q=1&r=two HTTP/1.1\r\nHost: " + host_of(server) +
                                             "\r\naccept: text/plain\r\nX-One: 1\r\ncharset: utf-8\r\n\r\n");
}

TEST_F(HttpClientTest, PostSendsTheBodyWithItsLengthUnlessTheCallerGaveOne) {
    TestHttpServer server([](const ReceivedRequest&) { return Reply{}; });
    http::HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = server.url("/shutdown");
    spec.headers = {{"Content-Type", "application/json"}};
    // The body is two quote characters, an empty JSON string, hence the length of 2 expected
    // below.
    spec.body = "\"\"";
    http::http_request(spec);

    // Here the caller supplies the length, and puts it first. It must stay in that place and not
    // be joined by a second Content-Length.
    spec.headers = {{"Content-Length", "2"}, {"Content-Type", "application/json"}};
    http::http_request(spec);

    // The method is still POST, so even without a body the request must state a length, namely 0.
    spec.body.clear();
    spec.headers.clear();
    http::http_request(spec);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string start = "POST /shutdown HTTP/1.1\r\nHost: " + host_of(server) + "\r\n";
    EXPECT_EQ(requests[0].head, start + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(requests[0].body, "\"\"");
    EXPECT_EQ(requests[1].head, start + "Content-Length: 2\r\nContent-Type: application/json\r\n\r\n");
    EXPECT_EQ(requests[1].body, "\"\"");
    EXPECT_EQ(requests[2].head, start + "Content-Length: 0\r\n\r\n");
}

TEST_F(HttpClientTest, AnyHttpStatusIsReturnedNotThrown) {
    for (int status : {201, 204, 400, 404, 500, 503}) {
        SCOPED_TRACE(status);
        TestHttpServer server([status](const ReceivedRequest&) { return test::answer(status, "why"); });
        http::HttpRequestSpec spec;
        spec.url = server.url("/");
        const http::HttpResponse response = http::http_request(spec);
        EXPECT_EQ(response.status, status);
        // HTTP allows no content in a 204 answer, so the handler's "why" must not show up there;
        // for the other statuses the body comes back along with the error code.
        EXPECT_EQ(response.body, status == 204 ? "" : "why");
    }
}

TEST_F(HttpClientTest, BodiesDelimitedByChunksOrByTheEndOfTheConnection) {
    // Two chunks of 5 and 6 bytes, "hello" and " world", join to the 11 bytes expected; the chunk
    // of size 0 ends the body.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    // With neither a length nor chunks, only the closing of the connection marks the end, so the
    // client must take that as completion and not as an error.
    const std::string until_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world";
    for (bool tls : {false, true}) {
        for (const std::string& raw : {chunked, until_close}) {
            SCOPED_TRACE(std::string(tls ? "https " : "http ") + raw);
            TestHttpServer server([&](const ReceivedRequest&) { return test::raw(raw); },
                                  tls ? std::optional(pki().server) : std::nullopt);
            http::HttpRequestSpec spec;
            spec.url = server.url("/", "localhost");
            spec.ca_bundle = pki().ca;
            const http::HttpResponse response = http::http_request(spec);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, "hello world");
        }
    }
}

TEST_F(HttpClientTest, TransportFailuresThrow) {
    // Refused: nothing listens. Closed: the peer reads the request and hangs up without an answer,
    // as a gateway does when it honours a takeover. Garbage: not HTTP at all.
    const int free_port = test::free_loopback_port();
    TestHttpServer closing([](const ReceivedRequest&) { return test::hang_up(); });
    TestHttpServer garbage([](const ReceivedRequest&) { return test::raw("SSH-2.0-OpenSSH\r\n"); });
    const std::string urls[] = {"http://127.0.0.1:" + std::to_string(free_port) + "/shutdown",
                                closing.url("/shutdown"), garbage.url("/")};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        http::HttpRequestSpec spec;
        spec.method = "POST";
        spec.url = url;
        spec.body = "\"\"";
        // The narrower type matters: transport errors carry an error code, which the plain
        // std::runtime_error accepted for malformed URLs does not.
        EXPECT_THROW(http::http_request(spec), boost::system::system_error);
    }
}

TEST_F(HttpClientTest, MalformedUrlsThrow) {
    for (const std::string url : {"", "not a url", "ftp://127.0.0.1/x", "http:///nohost", "mailto:a@b"}) {
        SCOPED_TRACE(url);
        http::HttpRequestSpec spec;
        spec.url = url;
        // boost::system::system_error derives from std::runtime_error, so either type satisfies
        // this check.
        EXPECT_THROW(http::http_request(spec), std::runtime_error);
    }
}

TEST_F(HttpClientTest, DeadlineEndsASlowAnswer) {
    TestHttpServer server([](const ReceivedRequest&) { return test::delayed(3s); });
    http::HttpRequestSpec spec;
    spec.url = server.url("/");
    spec.timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    try {
        http::http_request(spec);
        // FAIL() records the failure and returns from the test; it is reached only if the call
        // came back without throwing.
        FAIL() << "no time-out";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::timed_out) << e.what();
    }
    // The bound lies between the 200 ms deadline and the 3 s answer, so a client that waited for
    // the answer before reporting the time-out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(HttpClientTest, DeadlineCoversTheWholeRedirectChain) {
    // Every hop alone is well inside the deadline; together they are not.
    TestHttpServer server([](const ReceivedRequest& request) {
        // Skips the five characters of "/hop/", so "/hop/3" yields 3 and the answer points to
        // "/hop/4". No target repeats, and the chain has no end of its own.
        const int hop = std::stoi(request.target.substr(5));
        return test::redirect(302, "/hop/" + std::to_string(hop + 1), 150ms);
    });
    http::HttpRequestSpec spec;
    spec.url = server.url("/hop/0");
    // Three hops take about 450 ms and a fourth would end at about 600 ms, so the deadline falls
    // during the fourth. A deadline restarted at each hop would never expire.
    spec.timeout = 500ms;
    try {
        http::http_request(spec);
        FAIL() << "no time-out";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::timed_out) << e.what();
    }
    // Hops 0 to 3 are the most that can have been requested; fewer is fine on a slow machine.
    EXPECT_LE(server.requests().size(), 4u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedAsBrowsersDo) {
    struct Case {
        int status;
        std::string final_method;
        bool keeps_body;
    };
    // After 301, 302 and 303 a POST turns into a GET without a body; 307 and 308 repeat the method
    // and body unchanged.
    const Case cases[] = {{301, "GET", false},
                          {302, "GET", false},
                          {303, "GET", false},
                          {307, "POST", true},
                          {308, "POST", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TestHttpServer server([&](const ReceivedRequest& request) {
            if (request.target == "/a/start") {
                // A relative target, resolved against /a/start: ".." leaves /a/, which gives
                // /b/final?x=1. The fragment is never sent to a server.
                return test::redirect(c.status, "../b/final?x=1#frag");
            }
            return test::answer(200, request.method + " " + request.target + " " + request.body);
        });
        http::HttpRequestSpec spec;
        spec.method = "POST";
        spec.url = server.url("/a/start");
        spec.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        spec.body = "{}";
        const http::HttpResponse response = http::http_request(spec);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.final_method + " /b/final?x=1 " + (c.keeps_body ? "{}" : ""));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        const std::string start =
            c.final_method + " /b/final?x=1 HTTP/1.1\r\nHost: " + host_of(server) + "\r\n";
        // When the body is dropped, Content-Type must go with it, while Accept, which does not
        // describe the body, stays.
        EXPECT_EQ(requests[1].head, c.keeps_body ? start +
                                                       "Content-Type: application/json\r\nAccept: "
                                                       "application/json\r\nContent-Length: 2\r\n\r\n"
                                                 : start + "Accept: application/json\r\n\r\n");
    }
}

TEST_F(HttpClientTest, RedirectToAnotherServerAndScheme) {
    // Declared before `plain`, whose handler refers to it, so it is also destroyed after it.
    TestHttpServer secure([](const ReceivedRequest&) { return test::answer(200, "secure"); }, pki().server);
    TestHttpServer plain(
        [&](const ReceivedRequest&) { return test::redirect(302, secure.url("/there", "localhost")); });
    http::HttpRequestSpec spec;
    spec.url = plain.url("/here");
    // The first hop is plain HTTP and has no use for the bundle; it must be carried over to the
    // HTTPS hop.
    spec.ca_bundle = pki().ca;
    const http::HttpResponse response = http::http_request(spec);
    EXPECT_EQ(response.body, "secure");
    ASSERT_EQ(secure.requests().size(), 1u);
    // Host has to name the redirect's target, not the server first asked.
    EXPECT_EQ(secure.requests()[0].head,
              "GET /there HTTP/1.1\r\nHost: localhost:" + std::to_string(secure.port()) + "\r\n\r\n");
}

TEST_F(HttpClientTest, RedirectLimitAndRedirectsLeftToTheCaller) {
    TestHttpServer server([](const ReceivedRequest&) { return test::redirect(302, "/again"); });
    http::HttpRequestSpec spec;
    spec.url = server.url("/again");
    EXPECT_THROW(http::http_request(spec), std::runtime_error);
    // The target redirects to itself, so only the limit stops the client: the first request plus
    // MAX_REDIRECTS followed ones.
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(http::MAX_REDIRECTS + 1));

    spec.follow_redirects = false;
    const http::HttpResponse response = http::http_request(spec);
    EXPECT_EQ(response.status, 302);
    ASSERT_NE(header(response, "Location"), nullptr);
    EXPECT_EQ(*header(response, "Location"), "/again");
}

TEST_F(HttpClientTest, HttpsVerifiesAgainstTheGivenBundleWithNameAndSni) {
    TestHttpServer server([](const ReceivedRequest& request) { return test::answer(200, request.target); },
                          pki().server);
    struct Case {
        std::string host;
        std::string server_name;  // names go as SNI, addresses never do
    };
    for (const Case& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
        SCOPED_TRACE(c.host);
        http::HttpRequestSpec spec;
        spec.url = server.url("/version.txt", c.host);
        spec.ca_bundle = pki().ca;
        EXPECT_EQ(http::http_request(spec).body, "/version.txt");
        // Both rounds use the same server, so the request just made is the last one recorded.
        EXPECT_EQ(server.requests().back().server_name, c.server_name);
    }
}

TEST_F(HttpClientTest, HttpsFailsWithoutAValidChainOrName) {
    TestHttpServer untrusted([](const ReceivedRequest&) { return Reply{}; }, pki().untrusted_server);
    TestHttpServer wrong_name([](const ReceivedRequest&) { return Reply{}; }, pki().wrong_name_server);
    TestHttpServer good([](const ReceivedRequest&) { return Reply{}; }, pki().server);
    struct Case {
        const TestHttpServer* server;
        std::filesystem::path bundle;
        const char* why;
    };
    // The first two cases put the fault in the server's certificate, the other three in the
    // client's bundle.
    const Case cases[] = {
        {&untrusted, pki().ca, "signed by another CA"},
        {&wrong_name, pki().ca, "issued for another name"},
        {&good, pki().untrusted_server.certificate, "bundle without its CA"},
        {&good, "", "no bundle"},
        {&good, "/nonexistent/cacert.pem", "missing bundle file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        http::HttpRequestSpec spec;
        spec.url = c.server->url("/", "localhost");
        spec.ca_bundle = c.bundle;
        EXPECT_THROW(http::http_request(spec), std::runtime_error);
        // The handshake must fail before any request is sent, so the server has nothing on record.
        // `good` serves three cases and has to stay empty through all of them.
        EXPECT_TRUE(c.server->requests().empty());
    }
}

TEST_F(HttpClientTest, Ipv6Literal) {
    // Held by pointer because construction can throw where ::1 is unavailable, yet the server is
    // needed after the try block.
    std::unique_ptr<TestHttpServer> server;
    try {
        server = std::make_unique<TestHttpServer>(
            [](const ReceivedRequest&) { return test::answer(200, "six"); }, std::nullopt, "::1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    http::HttpRequestSpec spec;
    spec.url = server->url("/");
    EXPECT_EQ(http::http_request(spec).body, "six");
    // The brackets stay in Host, since without them the port's colon could not be told from those
    // of the address.
    EXPECT_EQ(server->requests()[0].head,
              "GET / HTTP/1.1\r\nHost: [::1]:" + std::to_string(server->port()) + "\r\n\r\n");
}

}  // namespace
}  // namespace telvane
