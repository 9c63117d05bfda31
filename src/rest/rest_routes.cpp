#include "rest/rest_routes.hpp"

#include <boost/url/parse.hpp>

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "http/json_response.hpp"
#include "http/request_guard.hpp"
#include "http/static_files.hpp"
#include "rest/constants.hpp"
#include "rest/devices_resource.hpp"
#include "rest/root_resource.hpp"
#include "util/constants.hpp"
#include "util/json_nesting.hpp"
#include "util/utf8.hpp"
#include "workbench/phone_input.hpp"
#include "workbench/screenshot.hpp"

namespace telvane::rest {

namespace beast_http = http::beast_http;

namespace {

enum class Target { devices, static_files, screen, root, none };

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

constexpr std::string_view SCREENSHOT_ACTION = "screenshot";

// The body of a workbench action as JSON; a JSON null (which no action takes) when it is not
// UTF-8, not JSON or nested too deep.
nlohmann::ordered_json parse_body(std::string_view body) {
    if (!util::is_valid_utf8(body) || util::json_nesting_depth(body) > util::MAX_BODY_NESTING) return nullptr;
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nullptr : parsed;
}

Match match(const std::string& path) {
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

}  // namespace

std::optional<std::string> RestRoutes::moved(const std::string& path) const {
    if (path == "/devices") return "/devices/";
    return std::nullopt;
}

std::optional<std::vector<beast_http::verb>> RestRoutes::methods(const std::string& path) const {
    const Target target = match(path).target;
    if (target == Target::none) return std::nullopt;
    if (target == Target::static_files || target == Target::screen)
        return std::vector{beast_http::verb::get, beast_http::verb::head, beast_http::verb::options};
    return std::vector{beast_http::verb::get, beast_http::verb::head, beast_http::verb::post,
                       beast_http::verb::options};
}

http::Response RestRoutes::answer(const http::Request& request, const http::Client& client,
                                  beast_http::verb method, const std::string& path) const {
    const unsigned version = request.version();
    const Match found = match(path);
    switch (found.target) {
        case Target::devices: {
            if (found.action && method == beast_http::verb::post && _workbench.input &&
                workbench::PhoneInput::handles(*found.action)) {
                const util::ResultPair pair =
                    _workbench.input->post(*found.serial, *found.action, parse_body(request.body()));
                return http::json_response(pair.body, pair.status, _debug, version);
            }
            if (found.action && *found.action == SCREENSHOT_ACTION && method == beast_http::verb::get &&
                _workbench.screenshot) {
                auto taken = _workbench.screenshot->take(*found.serial);
                if (auto* image = std::get_if<std::string>(&taken))
                    return http::body_response(std::move(*image), "image/png", util::SUCCESS_CODE, version);
                const auto& pair = std::get<util::ResultPair>(taken);
                return http::json_response(pair.body, pair.status, _debug, version);
            }
            if (method == beast_http::verb::get) {
                const util::ResultPair pair = _devices.get(found.serial, found.action);
                return http::json_response(pair.body, pair.status, _debug, version);
            }
            const auto pair = _devices.post(found.serial, found.action, request.body());
            if (!pair) return http::plain_response(beast_http::status::internal_server_error, version);
            return http::json_response(pair->body, pair->status, _debug, version);
        }
        case Target::static_files: {
            const auto file = http::resolve_inside(_static_directory, found.path);
            std::error_code ec;
            if (!file || !std::filesystem::is_regular_file(*file, ec))
                return http::plain_response(beast_http::status::not_found, version);
            const auto content = http::read_whole_file(*file);
            if (!content) return http::plain_response(beast_http::status::not_found, version);
            return http::body_response(*content, http::content_type_for(*file), 200, version);
        }
        case Target::screen:
            return http::body_response("The screen is served over a WebSocket: ask for an upgrade.\n",
                                       "text/plain; charset=utf-8", 400, version);
        case Target::root:
            if (method == beast_http::verb::get) return _root.get(found.path, version);
            if (found.path == "shutdown" && (!http::is_own_address(client.address) ||
                                             request.find(beast_http::field::origin) != request.end())) {
                return http::json_response(
                    "Shutdown is accepted only from this host, without an Origin header.", 403, _debug,
                    version);
            }
            return _root.post(found.path, version);
        default:
            return http::plain_response(beast_http::status::not_found, version);
    }
}

std::vector<std::string> RestRoutes::routes() {
    std::vector<std::string> out;
    for (const std::string method : {"GET", "POST"}) {
        // "/devices" is the redirect to "/devices/"; "/{path}" is the root resource's answer null.
        for (const std::string path :
             {"/devices", "/devices/", "/devices/{serial}", "/devices/{serial}/{action}", "/{path}"})
            out.emplace_back(method).append(" ").append(path);
    }
    // Taken off the request/response cycle before the router, like the event stream.
    out.push_back("GET /devices/{serial}/logcat");
    out.push_back("GET /devices/{serial}/logcat.txt");
    out.push_back(std::string("GET /devices/{serial}/") + HEALTH_ACTION);
    for (const std::string action : {"keys", "text", "rotation"})
        out.push_back("POST /devices/{serial}/" + action);
    out.push_back("GET /devices/{serial}/screenshot");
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

std::string RestRoutes::route_template(std::string_view target) {
    const auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return "other";
    std::string path = parsed->path();
    if (path == "/devices") return path;
    const Match found = match(path);
    switch (found.target) {
        case Target::devices:
            if (!found.serial) return "/devices/";
            if (found.action == "logcat" || found.action == "logcat.txt")
                return "/devices/{serial}/" + *found.action;
            if (found.action == HEALTH_ACTION) return std::string("/devices/{serial}/") + HEALTH_ACTION;
            if (found.action &&
                (workbench::PhoneInput::handles(*found.action) || *found.action == SCREENSHOT_ACTION))
                return "/devices/{serial}/" + *found.action;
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

bool RestRoutes::waits_on_phone(const http::Request& request) {
    if (request.method() != beast_http::verb::get && request.method() != beast_http::verb::head) return false;
    const auto parsed = boost::urls::parse_origin_form(request.target());
    if (!parsed) return false;
    const Match found = match(parsed->path());
    return found.target == Target::devices && found.action && *found.action == SCREENSHOT_ACTION;
}

}  // namespace telvane::rest
