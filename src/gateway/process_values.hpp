// The process-wide values of the gateway: what it computes once at its start (its folder,
// version, the storage folder, the host's address), the shared event loop, the paths below its
// Resources folder and where the usage beacon and the upgrade check go.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "gateway/constants.hpp"
#include "rest/upgrade_check.hpp"

namespace telvane::gateway {

std::string usage_url();
std::string version_url();
std::filesystem::path ca_bundle();

// Where the usage beacon and the upgrade check go, from the values above and the process values.
rest::UpgradeCheckConfig upgrade_check_config();

// Values computed once when the process starts, read-only afterwards.
struct ProcessValues {
    std::filesystem::path ROOT_DIRECTORY;
    std::filesystem::path TEMP_STORAGE_PATH;
    std::string VERSION;
    std::string BUILD_VERSION;
    std::string HOST_IP;
};

// Computes the values on first use (thread-safe) and returns them.
const ProcessValues& process_values();

// The shared event loop. It is created here and run by the gateway on its own thread.
boost::asio::io_context& shared_loop();

// The process's open-file limit (RLIMIT_NOFILE) as raise_descriptor_limit found and left it.
struct DescriptorLimit {
    std::uint64_t before = 0;  // the soft limit found
    std::uint64_t soft = 0;    // the soft limit now
    std::uint64_t hard = 0;
};

// Raises the soft open-file limit to the hard one: every REST connection, relayed connection and
// adb socket holds a descriptor, and a host's usual soft limit (1024) is soon reached. Children
// inherit it (adb and what it runs use poll/epoll, not select, so large descriptors are safe).
DescriptorLimit raise_descriptor_limit();

// The platform's system name: "Linux", "Darwin" or "Windows".
std::string system_name();

std::filesystem::path storage_path();
std::pair<std::string, std::string> get_build_version(const std::filesystem::path& root_directory);
std::string get_host_ip();
std::string get_adb_command();
std::filesystem::path resources_directory();
std::filesystem::path template_directory();
std::filesystem::path static_directory();
std::filesystem::path zentrie_vnc_server_dist_path();

}  // namespace telvane::gateway
