#include "http/router.hpp"

#include <boost/url/parse.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "http/json_response.hpp"
#include "http/static_files.hpp"
#include "rest/devices_resource.hpp"
#include "rest/root_resource.hpp"
#include "settings.hpp"

namespace telvane::web {

namespace {

enum class Target { devices, static_files, screen, root, none, redirect };

struct Match {
    Target target = Target::none;
    std::optional<std::string> serial;
    std::optional<std::string> action;
    std::string path;  // without the leading '/', for the root resource and static files
};

Match make_match(Target target, std::optional<std::string> serial = std::nullopt,
                 std::optional<std::string> action = std::nullopt, std::string path = {}) {
    return Match{target, std::move(serial), std::move(action), std::move(path)};
}

Match match(const std::string& path) {
    if (path == "/devices") return make_match(Target::redirect);
    if (path.starts_with("/devices/")) {
        const std::string rest = path.substr(9);
        if (rest.empty()) return make_match(Target::devices);
        const auto slash = rest.find('/');
        if (slash == std::string::npos) return make_match(Target::devices, rest);
        const std::string serial = rest.substr(0, slash);
        const std::string action = rest.substr(slash + 1);
        if (!serial.empty() && !action.empty() && action.find('/') == std::string::npos) {
            return make_match(Target::devices, serial, action);
        }
    }
    // The screen bridge takes the WebSocket upgrades of this route before the router.
    if (path.starts_with("/screen/") && path.size() > 8 && path.find('/', 8) == std::string::npos)
        return make_match(Target::screen, path.substr(8));
    if (path.starts_with("/static/") && path.size() > 8)
        return make_match(Target::static_files, {}, {}, path.substr(8));
    if (path.size() > 1 && path.front() == '/') return make_match(Target::root, {}, {}, path.substr(1));
    return make_match(Target::none);
}

std::vector<http::verb> allowed_methods(Target target) {
    if (target == Target::static_files || target == Target::screen)
        return {http::verb::get, http::verb::head, http::verb::options};
    return {http::verb::get, http::verb::head, http::verb::post, http::verb::options};
}

std::string join_methods(const std::vector<http::verb>& methods) {
    std::string out;
    for (const auto method : methods) {
        if (!out.empty()) out += ", ";
        out += std::string(http::to_string(method));
    }
    return out;
}

Response plain(http::status status, unsigned version) {
    return body_response(std::string(http::obsolete_reason(status)) + "\n", "text/plain; charset=utf-8",
                         static_cast<int>(status), version);
}

}  // namespace

std::vector<std::string> Router::routes() {
    std::vector<std::string> out;
    for (const std::string method : {"GET", "POST"}) {
        // "/devices" is the redirect to "/devices/"; "/{path}" is the root resource's answer null.
        for (const std::string path :
             {"/devices", "/devices/", "/devices/{serial}", "/devices/{serial}/{action}", "/{path}"})
            out.emplace_back(method).append(" ").append(path);
    }
    out.push_back("GET /static/{path}");
    out.push_back("GET /screen/{serial}");
    for (const Root::GetRoute& route : Root::get_routes()) {
        out.push_back("GET /" + std::string(route.path));
        if (route.prefix) out.push_back("GET /" + std::string(route.path) + "/{path}");
    }
    for (const std::string_view path : Root::post_routes())
        out.push_back("POST /" + std::string(path));
    return out;
}

std::string Router::route_template(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return "other";
    std::string path = parsed->path();
    if (path == "/devices") return path;
    const Match found = match(path);
    switch (found.target) {
        case Target::devices:
            if (!found.serial) return "/devices/";
            return found.action ? "/devices/{serial}/{action}" : "/devices/{serial}";
        case Target::static_files:
            return "/static/{path}";
        case Target::screen:
            return "/screen/{serial}";
        case Target::root:
            for (const Root::GetRoute& route : Root::get_routes()) {
                if (found.path == route.path) return "/" + std::string(route.path);
                if (route.prefix && found.path.starts_with(route.path))
                    return "/" + std::string(route.path) + "/{path}";
            }
            for (const std::string_view post : Root::post_routes()) {
                if (found.path == post) return "/" + std::string(post);
            }
            return "/{path}";
        default:
            return "other";
    }
}

Response Router::handle(const Request& request, const Client& client) {
    Response response;
    const auto origin = request.find(http::field::origin);
    const bool cors = origin != request.end() && _guard.origin_allowed(origin->value());
    const auto target = boost::urls::parse_origin_form(request.target());
    if (!_guard.host_allowed(request)) {
        // A name that is not this host's: a page whose domain was rebound to this address.
        response = json_response(RESPONSE_HOST_NOT_ALLOWED, 421, _debug, request.version());
    } else if (origin != request.end() && !cors && RequestGuard::changes_state(request.method())) {
        // A page of another site, which a browser lets send simple requests without a preflight.
        response = json_response(RESPONSE_ORIGIN_NOT_ALLOWED, 403, _debug, request.version());
    } else if (!target) {
        response = plain(http::status::bad_request, request.version());
    } else {
        const std::string path = target->path();
        const http::verb method = request.method() == http::verb::head ? http::verb::get : request.method();
        if (path == "/devices") {
            response = plain(http::status::permanent_redirect, request.version());
            std::string location = "/devices/";
            if (target->has_query()) location += "?" + std::string(target->encoded_query());
            response.set(http::field::location, location);
        } else {
            response = _route(request, client, method, path, cors);
        }
    }

    if (request.method() == http::verb::head) {
        const auto length = response.body().size();
        response.body().clear();
        response.content_length(length);
    }
    if (origin != request.end()) {
        // Answers differ by Origin, allowed or not: caches must keep them apart.
        response.set(http::field::vary, "Origin");
        if (cors) response.set(http::field::access_control_allow_origin, origin->value());
    }
    response.keep_alive(request.keep_alive());
    return response;
}

Response Router::_route(const Request& request, const Client& client, http::verb method,
                        const std::string& path, bool cors) {
    const unsigned version = request.version();
    const Match found = match(path);
    if (found.target == Target::none) return plain(http::status::not_found, version);

    const auto allowed = allowed_methods(found.target);
    if (method == http::verb::options) {
        Response response = plain(http::status::ok, version);
        response.body().clear();
        response.prepare_payload();
        response.set(http::field::allow, join_methods(allowed));
        if (cors && request.find(http::field::access_control_request_method) != request.end()) {
            response.set(http::field::access_control_allow_methods, join_methods(allowed));
            if (const auto headers = request.find(http::field::access_control_request_headers);
                headers != request.end()) {
                response.set(http::field::access_control_allow_headers, headers->value());
            }
        }
        return response;
    }
    if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) {
        Response response = plain(http::status::method_not_allowed, version);
        response.set(http::field::allow, join_methods(allowed));
        return response;
    }

    switch (found.target) {
        case Target::devices: {
            if (method == http::verb::get) {
                const ResultPair pair = _devices.get(found.serial, found.action);
                return json_response(pair.body, pair.status, _debug, version);
            }
            const auto pair = _devices.post(found.serial, found.action, request.body());
            if (!pair) return plain(http::status::internal_server_error, version);
            return json_response(pair->body, pair->status, _debug, version);
        }
        case Target::static_files: {
            const auto file = resolve_inside(_static_directory, found.path);
            std::error_code ec;
            if (!file || !std::filesystem::is_regular_file(*file, ec))
                return plain(http::status::not_found, version);
            const auto content = read_whole_file(*file);
            if (!content) return plain(http::status::not_found, version);
            return body_response(*content, content_type_for(*file), 200, version);
        }
        case Target::screen:
            return body_response("The screen is served over a WebSocket: ask for an upgrade.\n",
                                 "text/plain; charset=utf-8", 400, version);
        case Target::root:
            if (method == http::verb::get) return _root.get(found.path, version);
            if (found.path == "shutdown" &&
                (!is_own_address(client.address) || request.find(http::field::origin) != request.end())) {
                return json_response("Shutdown is accepted only from this host, without an Origin header.",
                                     403, _debug, version);
            }
            return _root.post(found.path, version);
        default:
            return plain(http::status::not_found, version);
    }
}

}  // namespace telvane::web
