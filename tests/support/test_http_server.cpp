/*
 * Runs an HTTP server on one background thread, where coroutines accept connections and serve one
 * request on each. A session does the TLS handshake if certificates were given, reads head and
 * body, asks the handler for a reply, records the request and then waits, closes or writes as the
 * reply says. The recorded list is shared with the test's threads under a mutex, and a condition
 * variable announces additions. The rest builds replies and uses the openssl command to make
 * certificates for the TLS cases.
 */
#include "support/test_http_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/test_support.hpp"

namespace telvane::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        // A status outside the list still gets a valid status line, such as "HTTP/1.1 418 Status".
        default:
            return "Status";
    }
}

// Header names are compared without regard to case, as HTTP requires. The cast matters because
// tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Splits request.head, which must already be filled, into method, target and headers. Headers keep
// their order, spelling and duplicates, so tests can check exactly what a client sent.
void parse_head(ReceivedRequest& request) {
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t end = request.head.find("\r\n", start);
        // An empty line, where the next break sits right at the start, marks the end of the head.
        if (end == std::string::npos || end == start) break;
        const std::string line = request.head.substr(start, end - start);
        start = end + 2;
        if (first) {
            first = false;
            // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the
            // target is the 2 characters from index 4, "/a".
            const auto a = line.find(' ');
            const auto b = line.find(' ', a + 1);
            request.method = line.substr(0, a);
            request.target = line.substr(a + 1, b - a - 1);
            continue;
        }
        const auto colon = line.find(':');
        // A line without a colon is kept as a name with an empty value. Only one space after the
        // colon is removed; further ones stay in the value.
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
}

// answer(404, "gone") becomes the line "HTTP/1.1 404 Not Found", then "Content-Length: 4",
// "Connection: close", a blank line and the body.
std::string render(const Reply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        has_length = has_length || iequals(name, "Content-Length");
        out += name + ": " + value + "\r\n";
    }
    // A length set by the test is kept, even one that does not match the body, so clients can be
    // shown such answers.
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out + reply.body;
}

// Throws on any non-zero status, so a failing openssl step stops the setup there instead of
// leaving missing files to be noticed later.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("Command failed: " + command);
}

}  // namespace

Reply answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    Reply out;
    out.status = status;
    out.body = std::move(body);
    out.headers = std::move(headers);
    return out;
}

Reply redirect(int status, std::string location, std::chrono::milliseconds delay) {
    Reply out = answer(status, {}, {{"Location", std::move(location)}});
    out.delay = delay;
    return out;
}

// Replaces a delay the reply already has: delayed(500ms, redirect(302, "/b", 100ms)) waits 500 ms,
// not 600.
Reply delayed(std::chrono::milliseconds delay, Reply reply) {
    reply.delay = delay;
    return reply;
}

// The session ends without writing a byte, so the client sees the connection close after its
// request. A delay set on this reply still passes first.
Reply hang_up() {
    Reply out;
    out.close_without_answer = true;
    return out;
}

// The text bypasses render, so status line, headers and blank line are entirely up to the test,
// which allows malformed answers.
Reply raw(std::string text) {
    Reply out;
    out.raw_answer = std::move(text);
    return out;
}

struct TestHttpServer::Impl {
    // Port 0 lets the kernel pick a free port. The acceptor is listening once constructed, so
    // clients can connect before the thread runs.
    Impl(Handler h, const std::optional<TlsFiles>& tls, const std::string& address)
        : handler(std::move(h)), acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)) {
        if (tls) {
            tls_context.emplace(ssl::context::tls_server);
            tls_context->use_certificate_chain_file(tls->certificate.string());
            tls_context->use_private_key_file(tls->private_key.string(), ssl::context::pem);
        }
    }

    // Each connection becomes its own coroutine, so a session waiting out a delay does not hold up
    // the others.
    asio::awaitable<void> accept_loop() {
        while (true) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            // Failures inside a session (a client that rejects our certificate, a reset) are
            // part of what the tests provoke; they end that session only.
            asio::co_spawn(io, session(std::move(socket)), [](const std::exception_ptr&) {});
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        if (!tls_context) {
            co_await serve(socket, "");
            co_return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), *tls_context);
        co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        // The name the client asked for is known only after the handshake. It is null when the
        // client sent none, which is recorded as an empty string.
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        co_await serve(stream, name ? name : "");
    }

    // One body of code for plain sockets and TLS streams. It handles a single request; when it
    // returns, the session's stream is destroyed and the connection closes.
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, std::string server_name) {
        ReceivedRequest request;
        request.server_name = std::move(server_name);
        std::string data;
        const std::size_t head_size = co_await asio::async_read_until(stream, asio::dynamic_buffer(data),
                                                                      "\r\n\r\n", asio::use_awaitable);
        request.head = data.substr(0, head_size);
        // The read may run past the blank line, so whatever follows the head is already the start
        // of the body. With a length of 10 and 4 bytes here, 6 more are read below.
        request.body = data.substr(head_size);
        parse_head(request);
        std::size_t length = 0;
        for (const auto& [name, value] : request.headers) {
            // If the header is repeated the last one counts. A value that is not a number throws,
            // which ends the session unanswered and unrecorded.
            if (iequals(name, "Content-Length")) length = std::stoul(value);
        }
        if (request.body.size() < length) {
            co_await asio::async_read(stream, asio::dynamic_buffer(request.body),
                                      asio::transfer_exactly(length - request.body.size()),
                                      asio::use_awaitable);
        }
        // The handler runs on the server's only thread, so blocking in it stalls every session; a
        // slow answer should use the reply's delay. If it throws, the client gets no answer and
        // the request is not recorded.
        const Reply reply = handler(request);
        {
            std::lock_guard lock(mutex);
            // Recorded after the handler returns but before the delay and the answer, so a test
            // can wait for a request and act while its client is still waiting.
            received.push_back(std::move(request));
        }
        changed.notify_all();
        if (reply.delay.count() > 0) {
            // An asynchronous wait suspends this session alone and leaves the thread free.
            asio::steady_timer timer(io, reply.delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (reply.close_without_answer) co_return;
        const std::string answer = reply.raw_answer ? *reply.raw_answer : render(reply);
        co_await asio::async_write(stream, asio::buffer(answer), asio::use_awaitable);
    }

    // Sessions pending in io at destruction hold streams of tls_context: io goes first.
    Handler handler;
    std::optional<ssl::context> tls_context;
    asio::io_context io;
    // Must be declared after io, since it is constructed from it.
    tcp::acceptor acceptor;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ReceivedRequest> received;
    std::thread thread;
};

TestHttpServer::TestHttpServer(Handler handler, std::optional<TlsFiles> tls, const std::string& address)
    : _impl(std::make_unique<Impl>(std::move(handler), tls, address)),
      _address(address),
      _tls(tls.has_value()) {
    _port = _impl->acceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts, because run returns at once when it has
    // no work.
    asio::co_spawn(_impl->io, _impl->accept_loop(), [](const std::exception_ptr&) {});
    // The thread uses the bare pointer, which stays valid because the destructor joins before
    // _impl is released.
    _impl->thread = std::thread([impl = _impl.get()] { impl->io.run(); });
}

// stop lets a handler that is already running finish, so the join can wait for it. Sessions still
// suspended are never resumed; they are destroyed together with io.
TestHttpServer::~TestHttpServer() {
    _impl->io.stop();
    _impl->thread.join();
}

std::string TestHttpServer::url(std::string_view path, std::string_view host) const {
    std::string name(host.empty() ? std::string_view(_address) : host);
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    return std::string(_tls ? "https://" : "http://") + name + ":" + std::to_string(_port) +
           std::string(path);
}

// Returns a copy made under the lock, since the server thread may append while the test looks at
// it.
std::vector<ReceivedRequest> TestHttpServer::requests() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->received;
}

// The count is the total since the server started, not the number of new requests: after two, wait
// for 3 to catch the next. Returns at once if the count is already reached, and false on timeout.
bool TestHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_impl->mutex);
    return _impl->changed.wait_for(lock, timeout, [&] { return _impl->received.size() >= count; });
}

// Writes everything into folder, which must outlive the use of the returned paths. Needs the
// openssl command.
TestPki make_test_pki(const std::filesystem::path& folder) {
    const std::string dir = folder.string();
    write_text_file(folder / "openssl.cnf",
                    "[req]\n"
                    "distinguished_name = dn\n"
                    "prompt = no\n"
                    "[dn]\n"
                    "CN = unused\n"
                    "[ca]\n"
                    "basicConstraints = critical,CA:TRUE\n"
                    "keyUsage = critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier = hash\n"
                    "[server]\n"
                    "basicConstraints = CA:FALSE\n"
                    "keyUsage = critical,digitalSignature\n"
                    "extendedKeyUsage = serverAuth\n"
                    "subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1\n"
                    "[wrong_name]\n"
                    "basicConstraints = CA:FALSE\n"
                    "keyUsage = critical,digitalSignature\n"
                    "extendedKeyUsage = serverAuth\n"
                    "subjectAltName = DNS:elsewhere.invalid\n");
    const std::string config = " -config " + dir + "/openssl.cnf";
    // -nodes leaves the private keys unencrypted, so the server can load them without a
    // passphrase.
    const std::string new_key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto make_ca = [&](const std::string& name) {
        run("openssl req -x509 -days 2 -extensions ca" + config + new_key + " -keyout " + dir + "/" + name +
            ".key -out " + dir + "/" + name + ".pem -subj /CN=" + name + " 2>/dev/null");
    };
    auto make_cert = [&](const std::string& name, const std::string& ca, const std::string& extensions) {
        const std::string base = dir + "/" + name;
        run("openssl req -new" + config + new_key + " -keyout " + base + ".key -out " + base +
            ".csr -subj /CN=" + name + " 2>/dev/null");
        // The extensions are named again when signing, since a signing request made this way does
        // not carry the host names. The section chosen decides which names the certificate is
        // valid for.
        run("openssl x509 -req -days 2 -set_serial 2 -in " + base + ".csr -CA " + dir + "/" + ca +
            ".pem -CAkey " + dir + "/" + ca + ".key -extfile " + dir + "/openssl.cnf -extensions " +
            extensions + " -out " + base + ".pem 2>/dev/null");
        return TlsFiles{base + ".pem", base + ".key"};
    };
    // Both authorities must exist first, because signing reads their certificate and key files.
    make_ca("test-ca");
    make_ca("other-ca");
    TestPki pki;
    pki.ca = folder / "test-ca.pem";
    pki.server = make_cert("server", "test-ca", "server");
    pki.untrusted_server = make_cert("untrusted", "other-ca", "server");
    pki.wrong_name_server = make_cert("wrong-name", "test-ca", "wrong_name");
    return pki;
}

}  // namespace telvane::test
