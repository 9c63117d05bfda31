#include "rest/root_resource.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>

#include "http/json_response.hpp"
#include "http/static_files.hpp"
#include "rest/constants.hpp"
#include "rest/strings.hpp"
#include "util/log_details.hpp"
#include "util/metrics.hpp"

namespace telvane::rest {

namespace beast_http = boost::beast::http;

namespace fs = std::filesystem;
using http::Response;

Root::Root(std::function<void()> stop, bool upgrade_flag, bool debug, GatewayFacts facts,
           std::shared_ptr<spdlog::logger> logger, std::filesystem::path static_directory,
           std::filesystem::path template_directory, std::function<void()> terminate)
    : _stop(std::move(stop)),
      _upgrade_flag(upgrade_flag),
      _debug(debug),
      _terminate(std::move(terminate)),
      _facts(std::move(facts)),
      _logger(std::move(logger)),
      _static_directory(std::move(static_directory)),
      _template_directory(std::move(template_directory)) {}

Response Root::_json(const nlohmann::ordered_json& body, unsigned version, int status) const {
    return http::json_response(body, status, _debug, version);
}

std::span<const Root::GetRoute> Root::get_routes() {
    static constexpr GetRoute ROUTES[] = {
        {"dashboard", false, &Root::_dashboard},
        {"docs", true, &Root::serve_docs},
        {"check-for-upgrade", false, &Root::_new_version},
        {"logpath", false, &Root::_log_path},
        {"hostip", false, &Root::_host_ip},
        {"version", false, &Root::_version_text},
        {"checkhealth", false, &Root::_health},
        {"metrics", false, &Root::_metrics},
        {"events", false, &Root::_events},
        {"diagnostics", false, &Root::_diagnostics_report},
    };
    return ROUTES;
}

std::span<const std::string_view> Root::post_routes() {
    static constexpr std::string_view ROUTES[] = {"shutdown"};
    return ROUTES;
}

Response Root::get(const std::string& path, unsigned version) const {
    for (const GetRoute& route : get_routes()) {
        if (route.prefix ? path.starts_with(route.path) : path == route.path)
            return (this->*route.answer)(path, version);
    }
    return _json(nullptr, version);
}

Response Root::post(const std::string& path, unsigned version) {
    if (path == post_routes().front()) shutdown();
    return _json(nullptr, version);
}

Response Root::_dashboard(const std::string&, unsigned version) const {
    const auto page = http::read_whole_file(_template_directory / "index.html");
    if (!page)
        return http::body_response("Internal Server Error\n", "text/plain; charset=utf-8", 500, version);
    return http::body_response(*page, "text/html; charset=utf-8", 200, version);
}

Response Root::_new_version(const std::string&, unsigned version) const {
    return _json(
        {{"newVersion", _upgrade_flag}, {"checkAnswered", _upgrade_answered}, {"checkRan", _upgrade_ran}},
        version);
}

Response Root::_diagnostics_report(const std::string&, unsigned version) const {
    if (!_diagnostics) return _json(nullptr, version);
    return _json(_diagnostics(), version);
}

Response Root::_metrics(const std::string&, unsigned version) const {
    return http::body_response(util::MetricsRegistry::instance().expose(),
                               "text/plain; version=0.0.4; charset=utf-8", 200, version);
}

// GET /events is taken by the event stream before the routes; HEAD and a server without the
// stream come here: the stream's header, without events.
Response Root::_events(const std::string&, unsigned version) const {
    Response response = http::body_response("", "text/event-stream; charset=utf-8", 200, version);
    response.set(beast_http::field::cache_control, "no-store");
    return response;
}

namespace {

// A folder as native text without a trailing separator.
std::string folder_text(const fs::path& folder) {
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == fs::path::preferred_separator)
        text.pop_back();
    return text;
}

}  // namespace

// `path` stays the default storage folder; `logDirectory` is where the logs really go.
Response Root::_log_path(const std::string&, unsigned version) const {
    const fs::path& logs = _facts.log_directory.empty() ? _facts.storage_folder : _facts.log_directory;
    return _json({{"path", folder_text(_facts.storage_folder)}, {"logDirectory", folder_text(logs)}},
                 version);
}

Response Root::_host_ip(const std::string&, unsigned version) const {
    return _json({{"hostip", _facts.host_ip}}, version);
}

Response Root::_version_text(const std::string&, unsigned version) const {
    return _json({{"version", fmt::format(RESPONSE_VERSION, _facts.version, _facts.build_version)}}, version);
}

Response Root::_health(const std::string&, unsigned version) const {
    return _json({{"success", true}}, version);
}

Response Root::serve_docs(const std::string& path, unsigned version) const {
    const auto target = http::resolve_inside(_static_directory, path);
    if (!target) return _json("Not Found", version, 404);
    std::error_code ec;
    fs::path file = *target;
    if (fs::is_directory(file, ec)) {
        file /= "index.html";
        if (!fs::is_regular_file(file, ec)) return _json("Not Found", version, 404);
    } else if (!fs::is_regular_file(file, ec)) {
        return _json(nullptr, version);
    }
    const auto content = http::read_whole_file(file);
    if (!content) return _json("Not Found", version, 404);
    return http::body_response(*content, http::content_type_for(file), 200, version);
}

void Root::shutdown() {
    try {
        _stop();
    } catch (const std::exception& error) {
        util::log_with_details(*_logger, fmt::format(LOG_EXCEPTION_SHUTTING_DOWN, error.what()));
    } catch (...) {
        util::log_with_details(*_logger, fmt::format(LOG_EXCEPTION_SHUTTING_DOWN, "unknown error"));
    }
    _terminate();
}

void Root::terminate_own_process() {
    // The server catches SIGTERM to stop gracefully; the stop has run already, so the signal
    // must now end the process the ordinary way.
    std::signal(SIGTERM, SIG_DFL);
    ::kill(::getpid(), SIGTERM);
    for (;;)
        ::pause();
}

}  // namespace telvane::rest
