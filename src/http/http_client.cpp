#include "http/http_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace telvane::http {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

constexpr std::uint64_t BODY_LIMIT = 64ull * 1024 * 1024;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool is_ip_address(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Where one hop of an exchange goes.
struct Endpoint {
    bool tls = false;
    std::string host;         // without the brackets of an IPv6 literal
    std::string port;         // explicit or the scheme's default
    std::string host_header;  // as written in the URL, brackets and port included
    std::string target;       // path and query
};

Endpoint endpoint_of(const boost::urls::url_view& url) {
    Endpoint out;
    if (url.scheme_id() == boost::urls::scheme::https) {
        out.tls = true;
    } else if (url.scheme_id() != boost::urls::scheme::http) {
        throw std::runtime_error("Unsupported URL scheme in " + std::string(url.buffer()));
    }
    out.host = url.host_address();
    if (out.host.empty()) throw std::runtime_error("No host in URL " + std::string(url.buffer()));
    out.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : (out.tls ? "443" : "80");
    out.host_header = url.encoded_host_and_port();
    out.target = url.encoded_target();
    if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
    return out;
}

// The sockets of the hop in progress and the deadline that closes them. It lives in a shared_ptr
// so that the deadline's handler never outlives what it closes; all of it runs on one strand.
struct Exchange {
    explicit Exchange(const asio::any_io_executor& ex) : timer(ex), resolver(ex), executor(ex) {}

    asio::steady_timer timer;
    tcp::resolver resolver;
    asio::any_io_executor executor;
    std::unique_ptr<ssl::context> tls_context;
    std::unique_ptr<ssl::stream<tcp::socket>> tls_stream;
    std::unique_ptr<tcp::socket> plain_socket;
    bool expired = false;

    tcp::socket* socket() {
        if (tls_stream) return &tls_stream->next_layer();
        return plain_socket.get();
    }

    void expire() {
        expired = true;
        resolver.cancel();
        if (auto* s = socket()) {
            error_code ignored;
            s->close(ignored);
        }
    }

    // An operation that starts after the deadline would not be interrupted by it.
    void check() const {
        if (expired) throw system_error(asio::error::timed_out, "HTTP exchange deadline passed");
    }
};

beast_http::request<beast_http::string_body> make_request(
    const Endpoint& to, const std::string& method,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    beast_http::request<beast_http::string_body> req;
    req.version(11);
    auto verb = beast_http::string_to_verb(method);
    if (verb == beast_http::verb::unknown) {
        req.method_string(method);
    } else {
        req.method(verb);
    }
    req.target(to.target);
    auto has = [&](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(),
                           [&](const auto& h) { return iequals(h.first, name); });
    };
    if (!has("Host")) req.insert(beast_http::field::host, to.host_header);
    for (const auto& [name, value] : headers)
        req.insert(name, value);
    bool wants_length = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (wants_length && !has("Content-Length") && !has("Transfer-Encoding")) req.content_length(body.size());
    req.body() = body;
    return req;
}

HttpResponse to_response(beast_http::response<beast_http::string_body>&& message) {
    HttpResponse out;
    out.status = static_cast<int>(message.result_int());
    for (const auto& field : message)
        out.headers.emplace_back(field.name_string(), field.value());
    out.body = std::move(message.body());
    return out;
}

asio::awaitable<void> connect(Exchange& state, tcp::socket& socket, const Endpoint& to) {
    state.check();
    // A numeric host is resolved in place, without the resolver's thread: every process launch on
    // this context stops and joins that thread (notify_fork), and a resolve queued just before a
    // launch then waits, past any deadline, until some later resolve starts the thread again.
    tcp::resolver::results_type endpoints;
    if (is_ip_address(to.host)) {
        endpoints = state.resolver.resolve(to.host, to.port,
                                           tcp::resolver::numeric_host | tcp::resolver::numeric_service);
    } else {
        endpoints = co_await state.resolver.async_resolve(to.host, to.port, asio::use_awaitable);
    }
    // Connect by hand rather than with asio::async_connect, which reopens the socket for the next
    // address after the deadline closed it.
    error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        state.check();
        error_code ignored;
        socket.close(ignored);
        socket.open(entry.endpoint().protocol());
        auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return;
        last = ec;
    }
    state.check();
    throw system_error(last, "Connecting to " + to.host + ":" + to.port);
}

template <class Stream>
asio::awaitable<HttpResponse> send_and_receive(Exchange& state, Stream& stream,
                                               beast_http::request<beast_http::string_body>& req) {
    state.check();
    co_await beast_http::async_write(stream, req, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    beast_http::response_parser<beast_http::string_body> parser;
    parser.body_limit(BODY_LIMIT);
    parser.header_limit(HEADER_LIMIT);
    state.check();
    auto [ec, n] =
        co_await beast_http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == ssl::error::stream_truncated && parser.is_header_done()) {
        // A TLS peer that ends an answer delimited by the end of the connection without
        // close_notify: the answer is complete if the parser accepts the end here.
        error_code eof_ec;
        parser.put_eof(eof_ec);
        ec = eof_ec;
    }
    if (ec) throw system_error(ec, "Reading the HTTP answer");
    co_return to_response(parser.release());
}

asio::awaitable<HttpResponse> one_hop(Exchange& state, const std::filesystem::path& ca_bundle,
                                      const Endpoint& to, beast_http::request<beast_http::string_body>& req) {
    if (!to.tls) {
        state.tls_stream.reset();
        state.plain_socket = std::make_unique<tcp::socket>(state.executor);
        co_await connect(state, *state.plain_socket, to);
        co_return co_await send_and_receive(state, *state.plain_socket, req);
    }
    if (ca_bundle.empty())
        throw std::runtime_error("No trusted root bundle given for https://" + to.host_header);
    state.plain_socket.reset();
    state.tls_stream.reset();
    state.tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    state.tls_context->set_verify_mode(ssl::verify_peer);
    state.tls_context->load_verify_file(ca_bundle.string());
    state.tls_stream = std::make_unique<ssl::stream<tcp::socket>>(state.executor, *state.tls_context);
    auto& stream = *state.tls_stream;
    stream.set_verify_callback(ssl::host_name_verification(to.host));
    // Server Name Indication carries host names only, never addresses.
    if (!is_ip_address(to.host) && SSL_set_tlsext_host_name(stream.native_handle(), to.host.c_str()) != 1) {
        throw std::runtime_error("Cannot set the TLS server name " + to.host);
    }
    co_await connect(state, stream.next_layer(), to);
    state.check();
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return co_await send_and_receive(state, stream, req);
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const std::string* find_header(const HttpResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (iequals(key, name)) return &value;
    }
    return nullptr;
}

asio::awaitable<HttpResponse> follow(std::shared_ptr<Exchange> state, HttpRequestSpec spec) {
    boost::urls::url current;
    {
        auto parsed = boost::urls::parse_uri(spec.url);
        if (!parsed) throw system_error(parsed.error(), "Invalid URL " + spec.url);
        current = *parsed;
    }
    for (int redirects = 0;; ++redirects) {
        auto to = endpoint_of(current);
        auto req = make_request(to, spec.method, spec.headers, spec.body);
        auto response = co_await one_hop(*state, spec.ca_bundle, to, req);
        const std::string* location = find_header(response, "Location");
        if (!spec.follow_redirects || !is_redirect(response.status) || !location) co_return response;
        if (redirects == MAX_REDIRECTS) {
            throw std::runtime_error("More than " + std::to_string(MAX_REDIRECTS) + " redirects from " +
                                     spec.url);
        }
        auto ref = boost::urls::parse_uri_reference(*location);
        if (!ref) throw system_error(ref.error(), "Invalid redirect location " + *location);
        boost::urls::url next;
        if (auto resolved = boost::urls::resolve(current, *ref, next); !resolved) {
            throw system_error(resolved.error(), "Cannot resolve redirect location " + *location);
        }
        next.remove_fragment();
        current = std::move(next);

        // As browsers do: 303 (and 301/302 after a POST) repeat the request as a GET without
        // its body; 307 and 308 repeat it unchanged.
        int status = response.status;
        bool to_get = (status == 303 && spec.method != "HEAD") || (status == 302 && spec.method != "HEAD") ||
                      (status == 301 && spec.method == "POST");
        if (to_get) spec.method = "GET";
        if (status != 307 && status != 308) {
            spec.body.clear();
            std::erase_if(spec.headers, [](const auto& h) {
                return iequals(h.first, "Content-Length") || iequals(h.first, "Content-Type") ||
                       iequals(h.first, "Transfer-Encoding");
            });
        }
        // A Host header given by the caller names the first server only.
        std::erase_if(spec.headers, [](const auto& h) { return iequals(h.first, "Host"); });
    }
}

asio::awaitable<HttpResponse> run_exchange(HttpRequestSpec spec) {
    auto state = std::make_shared<Exchange>(co_await asio::this_coro::executor);
    if (spec.timeout.count() > 0) {
        state->timer.expires_after(spec.timeout);
        state->timer.async_wait([weak = std::weak_ptr<Exchange>(state)](error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->expire();
        });
    }
    try {
        auto response = co_await follow(state, std::move(spec));
        state->timer.cancel();
        co_return response;
    } catch (...) {
        state->timer.cancel();
        // Whatever the closed socket reported, the cause was the deadline.
        state->check();
        throw;
    }
}

}  // namespace

asio::awaitable<HttpResponse> async_http_request(HttpRequestSpec spec) {
    // A strand keeps the deadline's handler and the exchange apart on a multi-threaded context.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_exchange(std::move(spec)), asio::use_awaitable);
}

HttpResponse http_request(HttpRequestSpec spec) {
    asio::io_context context;
    auto future = asio::co_spawn(context, async_http_request(std::move(spec)), asio::use_future);
    context.run();
    return future.get();
}

}  // namespace telvane::http
