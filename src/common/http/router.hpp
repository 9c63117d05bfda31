// Routes a request to the device resource, the static files or the root resource, and applies
// what every route shares: HEAD, OPTIONS (cross-origin preflight), 405, CORS headers.
#pragma once

#include "common/http/http_types.hpp"

namespace telvane {
class Devices;
class Root;
}  // namespace telvane

namespace telvane::web {

class Router {
public:
    Router(Devices& devices, Root& root, bool debug) : _devices(devices), _root(root), _debug(debug) {}

    Response handle(const Request& request, const Client& client);

private:
    Response route(const Request& request, const Client& client, http::verb method, const std::string& path);

    Devices& _devices;
    Root& _root;
    bool _debug;
};

// True when the address is one of this host's own (loopback or the address of an interface).
bool is_own_address(const boost::asio::ip::address& address);

}  // namespace telvane::web
