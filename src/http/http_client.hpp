// A small HTTP/1.1 client for the gateway's outgoing exchanges: the usage beacon, the version
// download, the takeover request and the device listener's calls to the gateway's own API.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace telvane::http {

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpRequestSpec {
    std::string method = "GET";
    std::string url;  // http:// or https://
    // Sent in this order and spelling, after the Host header (which is added unless given here).
    // A Content-Length is added for a request with a body unless given here.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Total deadline for the whole exchange, redirects included; 0 means none.
    std::chrono::milliseconds timeout{0};
    // The only trusted roots for https; the system's store is never used.
    std::filesystem::path ca_bundle;
    // 301/302/303/307/308 are followed (at most MAX_REDIRECTS times); 301/302/303 turn a
    // non-GET request into a GET without body, as browsers do.
    bool follow_redirects = true;
};

inline constexpr int MAX_REDIRECTS = 10;

// Runs one exchange on the calling coroutine's executor. Any HTTP answer, whatever its status,
// is returned. A transport failure (refused, reset, closed without an answer), a TLS or
// certificate failure, a malformed URL or answer, too many redirects and the deadline
// throw (boost::system::system_error or std::runtime_error); the deadline throws
// system_error with boost::asio::error::timed_out.
boost::asio::awaitable<HttpResponse> async_http_request(HttpRequestSpec spec);

// The same on a private io_context on the calling thread.
HttpResponse http_request(HttpRequestSpec spec);

}  // namespace telvane::http
