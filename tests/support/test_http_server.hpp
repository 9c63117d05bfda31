// A small HTTP(S) server on loopback for testing clients: it records every request exactly as
// received and answers what the test's handler says, optionally after a delay or not at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace telvane::test {

struct ReceivedRequest {
    std::string head;  // request line and header lines as received, through the blank line
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string server_name;  // the TLS server name indication; empty without TLS or SNI
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
    std::string body;
    std::chrono::milliseconds delay{0};
    bool close_without_answer = false;
    std::optional<std::string> raw_answer;  // written as it is instead of a rendered answer
};

// Shorthands for the answers the tests give.
Reply answer(int status, std::string body = {},
             std::vector<std::pair<std::string, std::string>> headers = {});
Reply redirect(int status, std::string location, std::chrono::milliseconds delay = {});
Reply delayed(std::chrono::milliseconds delay, Reply reply = answer(200));
Reply hang_up();
Reply raw(std::string text);

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

class TestHttpServer {
  public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    // Listens on address at a free port; with tls, speaks HTTPS with that certificate.
    explicit TestHttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt,
                            const std::string& address = "127.0.0.1");
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return _port; }
    // scheme://host:port + path; host defaults to the listening address.
    std::string url(std::string_view path, std::string_view host = {}) const;

    std::vector<ReceivedRequest> requests() const;
    // Waits until at least count requests have arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> _impl;
    std::string _address;
    bool _tls = false;
    int _port = 0;
};

// Certificates made with the openssl command: a test CA, a server certificate it signs for
// localhost, 127.0.0.1 and ::1, the same names signed by an unrelated CA, and a certificate of
// the test CA for another host name.
struct TestPki {
    std::filesystem::path ca;  // the bundle clients trust
    TlsFiles server;
    TlsFiles untrusted_server;
    TlsFiles wrong_name_server;
};

TestPki make_test_pki(const std::filesystem::path& folder);

}  // namespace telvane::test
