// Routes a request to the device resource, the static files or the root resource, and applies
// what every route shares: HEAD, OPTIONS (cross-origin preflight), 405, CORS headers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/http/http_types.hpp"
#include "settings.hpp"

namespace telvane {
class Devices;
class Root;
}  // namespace telvane

namespace telvane::web {

class Router {
  public:
    // Files under /static/ are served from `static_directory`.
    Router(Devices& devices, Root& root, bool debug,
           std::filesystem::path static_directory = STATIC_DIRECTORY())
        : _devices(devices), _root(root), _debug(debug), _static_directory(std::move(static_directory)) {}

    Response handle(const Request& request, const Client& client);

    // Every route served, as "METHOD /path" with parameters written {name}, the way the API
    // document lists them; HEAD and OPTIONS, which every route answers, are left out. Written in
    // router.cpp with `match`, which routes on the same patterns; the root resource's paths come
    // from its own tables.
    static std::vector<std::string> routes();

  private:
    Response route(const Request& request, const Client& client, http::verb method, const std::string& path);

    Devices& _devices;
    Root& _root;
    bool _debug;
    std::filesystem::path _static_directory;
};

// True when the address is one of this host's own (loopback or the address of an interface).
bool is_own_address(const boost::asio::ip::address& address);

}  // namespace telvane::web
