#include "gateway/process_values.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "gateway/constants.hpp"
#include "gateway/strings.hpp"

namespace telvane::gateway {

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

fs::path executable_directory() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

fs::path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return fs::current_path();
}

ProcessValues compute_process_values() {
    ProcessValues values;
    values.ROOT_DIRECTORY = executable_directory();
    values.TEMP_STORAGE_PATH = storage_path();
    std::tie(values.VERSION, values.BUILD_VERSION) = get_build_version(values.ROOT_DIRECTORY);
    values.HOST_IP = get_host_ip();
    return values;
}

}  // namespace

DescriptorLimit raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    DescriptorLimit out{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) out.soft = limit.rlim_cur;
    }
    return out;
}

std::string usage_url() {
    return env_or("TELVANE_USAGE_URL", DEFAULT_USAGE_URL);
}
std::string version_url() {
    return env_or("TELVANE_VERSION_URL", DEFAULT_VERSION_URL);
}
fs::path ca_bundle() {
    const char* value = std::getenv("TELVANE_CA_BUNDLE");
    if (value && *value) return value;
    return resources_directory() / "cacert.pem";
}

rest::UpgradeCheckConfig upgrade_check_config() {
    const ProcessValues& values = process_values();
    return {usage_url(), version_url(), ca_bundle(), system_name(), values.VERSION, values.BUILD_VERSION};
}

const ProcessValues& process_values() {
    static const ProcessValues values = compute_process_values();
    return values;
}

boost::asio::io_context& shared_loop() {
    static boost::asio::io_context loop{1};
    return loop;
}

std::string system_name() {
    utsname names{};
    if (uname(&names) != 0) return "Linux";
    return names.sysname;
}

fs::path storage_path() {
    const std::string system = system_name();
    const fs::path home = home_directory();
    if (system == "Windows") return home / "AppData" / "Telvane" / "Logs" / "";
    if (system == "Linux") return home / ".Telvane" / "Logs" / "";
    if (system == "Darwin") return home / "Library" / "Logs" / "Telvane" / "";
    throw std::runtime_error(fmt::format(UNSUPPORTED_SYSTEM_ERROR, API_TITLE));
}

std::pair<std::string, std::string> get_build_version(const fs::path& root_directory) {
    std::ifstream in(root_directory / "Resources" / "build_version.txt");
    std::string line;
    if (in && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first_space = line.find(' ');
        if (first_space != std::string::npos && first_space > 0) {
            const std::string version = line.substr(0, first_space);
            const auto second_space = line.find(' ', first_space + 1);
            const std::string build = line.substr(first_space + 1, second_space == std::string::npos
                                                                       ? std::string::npos
                                                                       : second_space - first_space - 1);
            if (!build.empty()) return {version, build};
        }
    }
    return {"DEV", "DEV"};
}

std::string get_host_ip() {
    std::string address = "127.0.0.1";
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return address;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(1);
    ::inet_pton(AF_INET, "10.255.255.255", &remote.sin_addr);
    // Connecting a UDP socket sends nothing; it only makes the system pick the outgoing interface.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
            address = text;
        }
    }
    ::close(fd);
    return address;
}

fs::path resources_directory() {
    return process_values().ROOT_DIRECTORY / "Resources";
}

std::string get_adb_command() {
    const std::string system = system_name();
    fs::path adb = resources_directory() / "adb" / system / ADB_VERSION / "adb";
    if (system == "Windows") adb += ".exe";
    return adb.string();
}

fs::path template_directory() {
    return resources_directory() / "frontend" / "templates";
}
fs::path static_directory() {
    return resources_directory() / "frontend" / "static";
}
fs::path zentrie_vnc_server_dist_path() {
    return resources_directory() / "ZentrieVncServer" / "app" / "build" / "outputs" / "apk" / "debug";
}

}  // namespace telvane::gateway
