#include "rest/upgrade_check.hpp"

#include <sys/utsname.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "http/http_client.hpp"
#include "rest/constants.hpp"
#include "rest/strings.hpp"
#include "util/log_details.hpp"

namespace telvane::rest {

namespace {

constexpr const char* PRODUCT_IDENTIFIER = "Telvane";

// A JSON string literal with every non-ASCII character as a \u escape; invalid UTF-8 becomes U+FFFD.
std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::pair<std::string, std::string> linux_release() {
    std::string text = read_file("/etc/os-release");
    if (text.empty()) text = read_file("/usr/lib/os-release");
    std::string name = UpgradeCheck::release_value(text, "NAME");
    std::string version = UpgradeCheck::release_value(text, "VERSION_ID");
    if (name.empty() || version.empty()) {
        const std::string lsb = read_file("/etc/lsb-release");
        if (name.empty()) name = UpgradeCheck::release_value(lsb, "DISTRIB_ID");
        if (version.empty()) version = UpgradeCheck::release_value(lsb, "DISTRIB_RELEASE");
    }
    utsname names{};
    const bool have_uname = uname(&names) == 0;
    if (name.empty()) name = have_uname ? names.sysname : "Linux";
    if (version.empty() && have_uname) version = names.release;
    return {name, version};
}

std::string kernel_release() {
    utsname names{};
    return uname(&names) == 0 ? names.release : "";
}

}  // namespace

UpgradeCheck::UpgradeCheck(UpgradeCheckConfig config, std::shared_ptr<spdlog::logger> logger)
    : _config(std::move(config)), _logger(std::move(logger)) {}

void UpgradeCheck::send_beacon_data(boost::asio::io_context& loop,
                                    const std::function<void(const std::string& failure)>& done) {
    try {
        const auto [os_name, os_version] = operating_system(_config.system_name);
        http::HttpRequestSpec spec;
        spec.method = "POST";
        spec.url = _config.usage_url;
        spec.body = beacon_payload(os_name, os_version, _config.version);
        spec.headers = beacon_headers(spec.body);
        spec.timeout = BEACON_TIMEOUT;
        // The handler owns the logger, not this object: the exchange outlives the UpgradeCheck.
        boost::asio::co_spawn(
            loop, http::async_http_request(std::move(spec)),
            [logger = _logger, done](const std::exception_ptr& error, const http::HttpResponse&) {
                if (error) util::log_with_details(*logger, LOG_BEACON_SEND_ERROR, error);
                if (done) done(error ? util::describe_exception(error) : std::string());
            });
    } catch (...) {
        util::log_with_details(*_logger, LOG_BEACON_SEND_ERROR);
        if (done) done(util::describe_exception(std::current_exception()));
    }
}

bool UpgradeCheck::check_for_upgrade(boost::asio::io_context& loop) {
    return check(loop).new_version;
}

UpgradeCheckResult UpgradeCheck::check(boost::asio::io_context& loop) {
    try {
        http::HttpRequestSpec spec;
        spec.url = _config.version_url;
        spec.timeout = BEACON_TIMEOUT;
        spec.ca_bundle = ssl_context_path();
        // A download that outlives the wait ends on the loop by its own deadline; its outcome
        // goes to the abandoned future.
        auto download =
            boost::asio::co_spawn(loop, http::async_http_request(std::move(spec)), boost::asio::use_future);
        if (download.wait_for(BEACON_TIMEOUT) != std::future_status::ready) {
            throw std::runtime_error("No version file within " +
                                     std::to_string(std::chrono::milliseconds(BEACON_TIMEOUT).count()) +
                                     " ms");
        }
        const std::string text = download.get().body;
        // Decoding as UTF-8: invalid text is a failed check.
        (void)nlohmann::json(text).dump();
        return {upgrade_available(text, _config.system_name, _config.build_version), true};
    } catch (...) {
        util::log_with_details(*_logger, LOG_UPGRADE_CHECK_ERROR);
        return {true, false};
    }
}

std::filesystem::path UpgradeCheck::ssl_context_path() {
    return _config.ca_bundle;
}

std::string UpgradeCheck::beacon_payload(const std::string& operating_system, const std::string& os_version,
                                         const std::string& version) {
    const std::pair<const char*, const std::string> items[] = {
        {"productIdentifier", PRODUCT_IDENTIFIER},
        {"operatingSystem", operating_system},
        {"operatingSystemVersion", os_version},
        {"version", version},
        {"serialNumber", ""},
    };
    std::string out = "{";
    for (const auto& [key, value] : items) {
        if (out.size() > 1) out += ", ";
        out += json_string(key);
        out += ": ";
        out += json_string(value);
    }
    out += "}";
    return out;
}

std::vector<std::pair<std::string, std::string>> UpgradeCheck::beacon_headers(const std::string& payload) {
    return {
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"charset", "utf-8"},
        {"Content-Length", std::to_string(payload.size())},
    };
}

std::pair<std::string, std::string> UpgradeCheck::operating_system(const std::string& system) {
    if (system == "Linux") return linux_release();
    // Only Linux is built here; a macOS or Windows port reads the product version
    // (kern.osproductversion) or the Windows version number in its platform unit.
    if (system == "Darwin") return {"MacOS", kernel_release()};
    if (system == "Windows") return {"Windows", kernel_release()};
    return {system, kernel_release()};
}

std::string UpgradeCheck::release_value(std::string_view text, std::string_view key) {
    std::string found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
            continue;
        std::string_view raw = line.substr(key.size() + 1);
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = raw;
        }
        found = value;
    }
    return found;
}

std::map<std::string, std::string> UpgradeCheck::parse_version_file(std::string_view text) {
    std::map<std::string, std::string> builds;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const std::size_t first = line.find(' ');
        if (first == std::string_view::npos) {
            throw std::runtime_error("Version file line without a space: " + std::string(line));
        }
        const std::size_t second = line.find(' ', first + 1);
        const std::string_view build = line.substr(
            first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
        builds[std::string(line.substr(0, first))] = std::string(build);
    }
    return builds;
}

bool UpgradeCheck::upgrade_available(std::string_view text, const std::string& system,
                                     const std::string& build_version) {
    const auto builds = parse_version_file(text);
    const auto it = builds.find(system);
    if (it == builds.end()) throw std::runtime_error("Version file has no build for " + system);
    return it->second != build_version;
}

}  // namespace telvane::rest
