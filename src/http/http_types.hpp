// The request and response types shared by the HTTP server, the router and the resources.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include <functional>

namespace telvane::http {

namespace beast_http = boost::beast::http;

using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;

// What the server knows of the peer of a request.
struct Client {
    boost::asio::ip::address address;
};

// Handles one request on a server thread. A request that changes state (all methods but GET,
// HEAD and OPTIONS) may block (a shutdown does), and may never return at all when it ends the
// process; the others are answered on the thread that serves their connection and others, and
// must not block.
using Handler = std::function<Response(const Request&, const Client&)>;

// Largest request body the server reads; a larger one is answered with 413.
inline constexpr std::size_t MAX_BODY_BYTES = std::size_t{1024} * 1024;

}  // namespace telvane::http
