/*
 * Takes a request through a fixed order of checks: Host, repeated Origin, foreign Origin, target
 * syntax, moved path, and then the route. The first that applies makes the answer, so a refused
 * request reaches no route. Whatever the answer, handle() then adjusts it for HEAD, Origin and
 * keep-alive, so routes need not deal with these.
 */
#include "http/router.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

#include "http/json_response.hpp"

namespace telvane::http {

namespace {

std::string join_methods(const std::vector<beast_http::verb>& methods) {
    std::string out;
    for (const auto method : methods) {
        if (!out.empty()) out += ", ";
        out += std::string(beast_http::to_string(method));
    }
    return out;
}

}  // namespace

// The body for 404 is "Not Found" and a line feed.
Response plain_response(beast_http::status status, unsigned version) {
    return body_response(std::string(beast_http::obsolete_reason(status)) + "\n", "text/plain; charset=utf-8",
                         static_cast<int>(status), version);
}

Response Router::handle(const Request& request, const Client& client) const {
    Response response;
    const auto origin = request.find(beast_http::field::origin);
    const bool repeated = RequestGuard::origin_repeated(request);
    // find() gives just the first Origin, so a repeated header must not count as allowed.
    const bool cors = origin != request.end() && !repeated && _guard.origin_allowed(origin->value());
    // Parsed here but tested after the guard, so a foreign Host gets 421 even with a bad target.
    // The result is a view into the request. Targets that do not start with '/', such as "*", end
    // in 400.
    const auto target = boost::urls::parse_origin_form(request.target());
    if (!_guard.host_allowed(request)) {
        // A name that is not this host's: a page whose domain was rebound to this address.
        response = json_response(RESPONSE_HOST_NOT_ALLOWED, 421, _debug, request.version());
    } else if (repeated) {
        response = json_response(RESPONSE_ORIGIN_REPEATED, 403, _debug, request.version());
    } else if (origin != request.end() && !cors && RequestGuard::changes_state(request.method())) {
        // A page of another site, which a browser lets send simple requests without a preflight.
        response = json_response(RESPONSE_ORIGIN_NOT_ALLOWED, 403, _debug, request.version());
    } else if (!target) {
        response = plain_response(beast_http::status::bad_request, request.version());
    } else {
        // path() decodes percent-escapes: "/a%20b" reaches the table as "/a b".
        const std::string path = target->path();
        // Only this copy changes; the request still says HEAD, which the end of this method relies
        // on.
        const beast_http::verb method =
            request.method() == beast_http::verb::head ? beast_http::verb::get : request.method();
        if (auto location = _table.moved(path)) {
            response = plain_response(beast_http::status::permanent_redirect, request.version());
            // The query is carried over still encoded: "/old?x=1" moved to "/new" gives
            // "/new?x=1".
            if (target->has_query()) *location += "?" + std::string(target->encoded_query());
            response.set(beast_http::field::location, *location);
        } else {
            response = _route(request, client, method, path, cors);
        }
    }

    if (request.method() == beast_http::verb::head) {
        // Taken before clearing, so that HEAD announces the length GET would have sent.
        const auto length = response.body().size();
        response.body().clear();
        response.content_length(length);
    }
    if (origin != request.end()) {
        // Answers differ by Origin, allowed or not: caches must keep them apart.
        response.set(beast_http::field::vary, "Origin");
        // Error answers get the header too, so an allowed page's script can read a 404.
        if (cors) response.set(beast_http::field::access_control_allow_origin, origin->value());
    }
    response.keep_alive(request.keep_alive());
    return response;
}

// An unknown path gives 404 even for OPTIONS, so its preflight fails.
Response Router::_route(const Request& request, const Client& client, beast_http::verb method,
                        const std::string& path, bool cors) const {
    const unsigned version = request.version();
    const auto found = _table.methods(path);
    if (!found) return plain_response(beast_http::status::not_found, version);

    const std::vector<beast_http::verb>& allowed = *found;
    if (method == beast_http::verb::options) {
        Response response = plain_response(beast_http::status::ok, version);
        response.body().clear();
        // Run again after clearing, or Content-Length would still count the "OK" text.
        response.prepare_payload();
        response.set(beast_http::field::allow, join_methods(allowed));
        // This header tells a preflight from a plain OPTIONS, which gets Allow only.
        if (cors && request.find(beast_http::field::access_control_request_method) != request.end()) {
            response.set(beast_http::field::access_control_allow_methods, join_methods(allowed));
            if (const auto headers = request.find(beast_http::field::access_control_request_headers);
                headers != request.end()) {
                // Echoes the requested headers, thus granting whatever an allowed origin asks for.
                response.set(beast_http::field::access_control_allow_headers, headers->value());
            }
        }
        return response;
    }
    if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) {
        Response response = plain_response(beast_http::status::method_not_allowed, version);
        response.set(beast_http::field::allow, join_methods(allowed));
        return response;
    }
    return _table.answer(request, client, method, path);
}

}  // namespace telvane::http
