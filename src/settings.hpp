// Constants, process-wide values, paths, the command line and logging set-up of the gateway.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace telvane {

inline constexpr const char* API_TITLE = "Telvane";

inline constexpr int STOP_TIMEOUT = 10;
// How long a takeover request waits for the earlier gateway: it answers only when its own stop
// has ended, which takes at most its two bounded waits.
inline constexpr int TAKEOVER_TIMEOUT = 30;
// How long, after a takeover, the earlier gateway may take to let go of the port: its process
// ends the takeover connection a moment before its listening socket is gone.
inline constexpr int TAKEOVER_RELEASE_TIMEOUT = 2;
inline constexpr double BEACON_TIMEOUT = 5.0;
inline constexpr int TIMEOUT_DEFAULT_EPF = 4;
// The remote command server: the time a client has to deliver its request (and to take the
// answer), and the largest request body it accepts, in bytes.
inline constexpr int REMOTE_REQUEST_TIMEOUT = 30;
inline constexpr std::size_t REMOTE_REQUEST_BODY_LIMIT = 1048576;
// The most connections the remote command server holds open from one peer address, and from all
// peers together; a connection beyond either is closed as it arrives. A loopback peer is bound by
// the total only: clients on other hosts arrive through the port relay (which bounds each of them,
// see RELAY_MAX_CONNECTIONS_PER_PEER), and so all from a loopback address of the host, as do the
// phone's own through adb reverse.
inline constexpr std::size_t REMOTE_MAX_CONNECTIONS_PER_PEER = 8;
inline constexpr std::size_t REMOTE_MAX_CONNECTIONS = 64;
inline constexpr int LOG_TIME_LIMIT = 30;
inline constexpr const char* ADB_VERSION = "1.0.41";

// The gateway's own key in the port registry.
inline constexpr const char* TELVANE_GATEWAY = "TELVANE_GATEWAY";

// Where the usage beacon and the version file live. The environment variables
// TELVANE_USAGE_URL, TELVANE_VERSION_URL and TELVANE_CA_BUNDLE override them and the
// trusted-root bundle (deployments and tests point them elsewhere).
inline constexpr const char* DEFAULT_USAGE_URL = "http://usage.telvane.dev/usage";
inline constexpr const char* DEFAULT_VERSION_URL =
    "https://downloads.telvane.dev/downloads/Lumvik/Telvane.txt";
std::string usage_url();
std::string version_url();
std::filesystem::path ca_bundle();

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

std::vector<std::string> get_device_routes();
std::vector<std::string> get_gateway_routes();

struct Options {
    int port = 32000;
    std::string ip_address = "127.0.0.1";
    bool debug = false;
    int loglimit = 7;
    std::filesystem::path logdirectory;
    bool dev = false;
    bool production = false;
    // More web origins that may act on the REST API from a browser, serialised
    // ("http://host:port"), and more host names the REST API answers to, lower case.
    std::vector<std::string> allowed_origins;
    std::vector<std::string> allowed_hosts;
};

// The outcome of reading the command line without acting on it.
struct ParseOutcome {
    enum class Kind { options, help, error } kind = Kind::options;
    Options options;
    std::string text;  // the help, or the usage summary and error line
};

// Reads the command-line words after the program name; creates the log directory as its
// validator does. Never exits.
ParseOutcome read_args(const std::vector<std::string>& args);

// Reads the command line, sets up logging and returns the options. Prints the help and exits
// with status 0 on -h/--help; prints the usage and an error line and exits with status 2 on a
// rejected option.
Options parse_args(const std::vector<std::string>& args);

// Installs the console and rotating file sinks of the process log.
void setup_logging(const Options& options);

// The process log.
std::shared_ptr<spdlog::logger> process_log();

// Flushes and closes every sink of the process log; later records are dropped.
void close_process_log();

}  // namespace telvane
