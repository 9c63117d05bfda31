// Routes a request to the device resource, the static files or the root resource, and applies
// what every route shares: the host and origin checks, HEAD, OPTIONS (cross-origin preflight),
// 405, CORS headers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.hpp"
#include "http/request_guard.hpp"
#include "settings.hpp"

namespace telvane {
class Devices;
class Root;
}  // namespace telvane

namespace telvane::web {

class Router {
  public:
    // Files under /static/ are served from `static_directory`. `guard` says which Host and Origin
    // headers are let in: a request with a foreign Host is answered 421, a state-changing request
    // with a foreign Origin 403, before any route runs; only allowed origins get CORS headers.
    Router(Devices& devices, Root& root, bool debug, RequestGuard guard,
           std::filesystem::path static_directory = telvane::static_directory())
        : _devices(devices),
          _root(root),
          _debug(debug),
          _guard(std::move(guard)),
          _static_directory(std::move(static_directory)) {}

    Response handle(const Request& request, const Client& client);

    // Every route served, as "METHOD /path" with parameters written {name}, the way the API
    // document lists them; HEAD and OPTIONS, which every route answers, are left out. Written in
    // router.cpp with `match`, which routes on the same patterns; the root resource's paths come
    // from its own tables.
    static std::vector<std::string> routes();

    // The route a request target takes, as routes() writes it ("/devices/{serial}"), for counting
    // requests by route: a bounded set of texts, whatever the path. "other" for a target that is
    // no origin form.
    static std::string route_template(std::string_view target);

    // The Host and Origin checks, for the entry points the router does not see (upgrades).
    const RequestGuard& guard() const { return _guard; }

  private:
    // `cors`: the request carries an allowed Origin, so a preflight is answered in full.
    Response _route(const Request& request, const Client& client, http::verb method, const std::string& path,
                    bool cors);

    Devices& _devices;
    Root& _root;
    bool _debug;
    RequestGuard _guard;
    std::filesystem::path _static_directory;
};

}  // namespace telvane::web
