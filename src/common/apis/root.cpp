#include "common/apis/root.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>

#include "common/http/json_response.hpp"
#include "common/http/static_files.hpp"
#include "common/log_details.hpp"
#include "strings.hpp"

namespace telvane {

namespace fs = std::filesystem;
using web::Response;

Root::Root(std::function<void()> stop, bool upgrade_flag, bool debug, std::function<void()> terminate,
           std::shared_ptr<spdlog::logger> logger, std::filesystem::path static_directory,
           std::filesystem::path template_directory)
    : _stop(std::move(stop)),
      _upgrade_flag(upgrade_flag),
      _debug(debug),
      _terminate(std::move(terminate)),
      _logger(std::move(logger)),
      _static_directory(std::move(static_directory)),
      _template_directory(std::move(template_directory)) {}

Response Root::json(const nlohmann::ordered_json& body, unsigned version, int status) const {
    return web::json_response(body, status, _debug, version);
}

Response Root::get(const std::string& path, unsigned version) const {
    const ProcessValues& values = process_values();
    if (path == "dashboard") {
        const auto page = web::read_whole_file(_template_directory / "index.html");
        if (!page)
            return web::body_response("Internal Server Error\n", "text/plain; charset=utf-8", 500, version);
        return web::body_response(*page, "text/html; charset=utf-8", 200, version);
    }
    if (path.starts_with("docs")) return serve_docs(path, version);
    if (path == "check-for-upgrade") return json({{"newVersion", _upgrade_flag}}, version);
    if (path == "logpath") {
        std::string folder = values.TEMP_STORAGE_PATH.string();
        while (folder.size() > 1 && folder.back() == fs::path::preferred_separator)
            folder.pop_back();
        return json({{"path", folder}}, version);
    }
    if (path == "hostip") return json({{"hostip", values.HOST_IP}}, version);
    if (path == "version") {
        return json({{"version", fmt::format(RESPONSE_VERSION, values.VERSION, values.BUILD_VERSION)}},
                    version);
    }
    if (path == "checkhealth") return json({{"success", true}}, version);
    return json(nullptr, version);
}

Response Root::post(const std::string& path, unsigned version) {
    if (path == "shutdown") shutdown();
    return json(nullptr, version);
}

Response Root::serve_docs(const std::string& path, unsigned version) const {
    const auto target = web::resolve_inside(_static_directory, path);
    if (!target) return json("Not Found", version, 404);
    std::error_code ec;
    fs::path file = *target;
    // The error_code overloads report a failed lookup as false instead of throwing, so a missing
    // path goes on to the next test.
    if (fs::is_directory(file, ec)) {
        file /= "index.html";
        if (!fs::is_regular_file(file, ec)) return json("Not Found", version, 404);
    } else if (!fs::is_regular_file(file, ec)) {
        // Neither a directory nor a regular file: null with status 200, like an unknown GET path.
        // A directory without index.html answers 404 instead.
        return json(nullptr, version);
    }
    const auto content = web::read_whole_file(file);
    if (!content) return json("Not Found", version, 404);
    return web::body_response(*content, web::content_type_for(file), 200, version);
}

void Root::shutdown() {
    // Whatever _stop throws is logged and goes no further, so that _terminate still runs after a
    // failed stop.
    try {
        _stop();
    } catch (const std::exception& error) {
        log_with_details(*_logger, fmt::format(LOG_EXCEPTION_SHUTTING_DOWN, error.what()));
    } catch (...) {
        log_with_details(*_logger, fmt::format(LOG_EXCEPTION_SHUTTING_DOWN, "unknown error"));
    }
    _terminate();
}

void Root::terminate_own_process() {
    // The server catches SIGTERM to stop gracefully; the stop has run already, so the signal
    // must now end the process the ordinary way.
    std::signal(SIGTERM, SIG_DFL);
    ::kill(::getpid(), SIGTERM);
    // The signal may be delivered on another thread, so this one waits here and never returns to
    // post(), which would build an answer.
    for (;;)
        ::pause();
}

}  // namespace telvane
