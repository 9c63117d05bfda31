// The root REST resource: every path that is not a device route. The dashboard page, the
// documentation files, facts about the gateway, the health check and the shutdown.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http_types.hpp"

namespace telvane::rest {

// What the root resource tells about the gateway: where it keeps its host files and its logs
// (logpath), the host's address (hostip), its version and build (version).
struct GatewayFacts {
    std::filesystem::path storage_folder;
    std::filesystem::path log_directory;  // the --logdirectory folder; empty: the storage folder
    std::string host_ip;
    std::string version;
    std::string build_version;
};

class Root {
  public:
    // `stop` is the gateway's stop; `terminate` ends the process after it (the default sends the
    // termination signal to this process). The documentation files are looked up below
    // `static_directory` and the dashboard template in `template_directory`.
    Root(std::function<void()> stop, bool upgrade_flag, bool debug, GatewayFacts facts,
         std::shared_ptr<spdlog::logger> logger, std::filesystem::path static_directory,
         std::filesystem::path template_directory, std::function<void()> terminate = terminate_own_process);

    // One path that GET answers with an answer of its own: the whole path, or every path that
    // starts with it when `prefix` is set.
    struct GetRoute {
        std::string_view path;
        bool prefix;
        http::Response (Root::*answer)(const std::string& path, unsigned version) const;
    };

    // The GET routes, in the order in which a path is compared with them. This table is what GET
    // dispatches on; the API document lists the same routes, and a test holds the two together.
    static std::span<const GetRoute> get_routes();
    // The paths that POST acts on (only the shutdown).
    static std::span<const std::string_view> post_routes();

    // Whether the upgrade check got an answer (check-for-upgrade's checkAnswered); false until set.
    void set_upgrade_answered(bool answered) { _upgrade_answered = answered; }
    // Whether the upgrade check ran at all (check-for-upgrade's checkRan); true until set.
    void set_upgrade_ran(bool ran) { _upgrade_ran = ran; }
    // The doctor's report for GET /diagnostics: {"ok": ..., "checks": [...]}. Without one the
    // route answers null like an unknown path.
    void set_diagnostics(std::function<nlohmann::ordered_json()> diagnostics) {
        _diagnostics = std::move(diagnostics);
    }

    // A path that no GET route names answers null.
    http::Response get(const std::string& path, unsigned version) const;

    // Any POST but the shutdown answers null.
    http::Response post(const std::string& path, unsigned version);

    http::Response serve_docs(const std::string& path, unsigned version) const;

    // Stops the gateway on this thread, then ends the process without an answer.
    void shutdown();

    static void terminate_own_process();

  private:
    http::Response _dashboard(const std::string& path, unsigned version) const;
    http::Response _new_version(const std::string& path, unsigned version) const;
    http::Response _log_path(const std::string& path, unsigned version) const;
    http::Response _host_ip(const std::string& path, unsigned version) const;
    http::Response _version_text(const std::string& path, unsigned version) const;
    http::Response _health(const std::string& path, unsigned version) const;
    http::Response _metrics(const std::string& path, unsigned version) const;
    http::Response _events(const std::string& path, unsigned version) const;
    http::Response _diagnostics_report(const std::string& path, unsigned version) const;

    http::Response _json(const nlohmann::ordered_json& body, unsigned version, int status = 200) const;

    std::function<void()> _stop;
    bool _upgrade_flag;
    bool _upgrade_answered = false;
    bool _upgrade_ran = true;
    std::function<nlohmann::ordered_json()> _diagnostics;
    bool _debug;
    std::function<void()> _terminate;
    const GatewayFacts _facts;
    std::shared_ptr<spdlog::logger> _logger;
    std::filesystem::path _static_directory;
    std::filesystem::path _template_directory;
};

}  // namespace telvane::rest
