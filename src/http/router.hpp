// Applies what every route of a server shares — the Host and Origin checks, HEAD, OPTIONS
// (cross-origin preflight), 405 with the allowed methods, CORS headers — and hands each request
// to the route table, which knows the routes themselves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/http_types.hpp"
#include "http/request_guard.hpp"

namespace telvane::http {

// The routes of a server. `path` is the request target's path (origin form, not decoded).
class RouteTable {
  public:
    virtual ~RouteTable() = default;

    // Where a path that moved is now: the router answers 308 with that location (and the
    // request's query) for every method, before any method check.
    virtual std::optional<std::string> moved(const std::string& path) const = 0;

    // The methods the route of `path` accepts, in the order the Allow header lists them (HEAD is
    // answered as GET, OPTIONS by the router); nothing when no route takes the path (404).
    virtual std::optional<std::vector<beast_http::verb>> methods(const std::string& path) const = 0;

    // The answer of the route of `path` to one of its methods (HEAD comes as GET).
    virtual Response answer(const Request& request, const Client& client, beast_http::verb method,
                            const std::string& path) const = 0;
};

class Router {
  public:
    // `guard` says which Host and Origin headers are let in: a request with a foreign Host is
    // answered 421, a state-changing request with a foreign Origin 403, before any route runs;
    // only allowed origins get CORS headers. The table must outlive the router.
    Router(const RouteTable& table, bool debug, RequestGuard guard)
        : _table(table), _debug(debug), _guard(std::move(guard)) {}

    Response handle(const Request& request, const Client& client) const;

    // The Host and Origin checks, for the entry points the router does not see (upgrades).
    const RequestGuard& guard() const { return _guard; }

  private:
    // `cors`: the request carries an allowed Origin, so a preflight is answered in full.
    Response _route(const Request& request, const Client& client, beast_http::verb method,
                    const std::string& path, bool cors) const;

    const RouteTable& _table;
    bool _debug;
    RequestGuard _guard;
};

// A plain-text answer with the status's reason as its body.
Response plain_response(beast_http::status status, unsigned version);

}  // namespace telvane::http
