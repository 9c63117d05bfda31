// The usage beacon and the upgrade check that the gateway runs once at every start.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rest/constants.hpp"

namespace telvane::rest {

// What the upgrade check found: `new_version` as check_for_upgrade answers it (true also when the
// check failed), and whether the version file was read at all.
struct UpgradeCheckResult {
    bool new_version = true;
    bool answered = false;
};

// Where the beacon and the version file go, and what they tell: the system's name ("Linux",
// "Darwin", "Windows"), the version for the beacon and the build the version file is compared with.
struct UpgradeCheckConfig {
    std::string usage_url;
    std::string version_url;
    std::filesystem::path ca_bundle;  // the trusted roots for the version download
    std::string system_name;
    std::string version;
    std::string build_version;
};

class UpgradeCheck {
  public:
    UpgradeCheck(UpgradeCheckConfig config, std::shared_ptr<spdlog::logger> logger);

    // Schedules the beacon POST on the loop and returns at once. Its failure is logged from the
    // loop's thread; an HTTP answer of any status ends it silently. Never throws. The scheduled
    // exchange holds nothing of this object, which may be dropped right after the call.
    // `done`, when given, is called on the loop's thread with the exchange's outcome: the empty
    // text when an HTTP answer came, else what failed.
    void send_beacon_data(boost::asio::io_context& loop,
                          const std::function<void(const std::string& failure)>& done = {});

    // Downloads the version file on the loop and waits for it at most BEACON_TIMEOUT. True when
    // the file names another build than BUILD_VERSION for this system, and when the check fails
    // (logged with details). Call it from a thread other than the loop's. Never throws.
    bool check_for_upgrade(boost::asio::io_context& loop);
    // The same check, with whether it got an answer: `answered` is false when the version file
    // could not be downloaded or read.
    UpgradeCheckResult check(boost::asio::io_context& loop);

    // The trusted roots for the version download: the bundle the program ships, never the
    // operating system's store.
    std::filesystem::path ssl_context_path();

    // The beacon's JSON text: fixed key order, ", " and ": " separators, non-ASCII as \u escapes.
    static std::string beacon_payload(const std::string& operating_system, const std::string& os_version,
                                      const std::string& version);
    static std::vector<std::pair<std::string, std::string>> beacon_headers(const std::string& payload);

    // The operating system's name and version as the beacon reports them for a system name
    // ("Linux", "Darwin", "Windows").
    static std::pair<std::string, std::string> operating_system(const std::string& system);

    // The value of KEY in an os-release style text (KEY=value lines, values optionally quoted);
    // empty when missing.
    static std::string release_value(std::string_view text, std::string_view key);

    // Maps each system of a version file to its build; the last line for a system wins. Throws
    // std::runtime_error for a non-empty line without a space.
    static std::map<std::string, std::string> parse_version_file(std::string_view text);

    // True when the version file names a build other than build_version for system. Throws
    // std::runtime_error when the file is malformed or has no line for the system.
    static bool upgrade_available(std::string_view text, const std::string& system,
                                  const std::string& build_version);

  private:
    const UpgradeCheckConfig _config;
    std::shared_ptr<spdlog::logger> _logger;
};

}  // namespace telvane::rest
