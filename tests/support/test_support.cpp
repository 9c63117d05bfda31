#include "support/test_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "gateway/process_values.hpp"
#include "net/constants.hpp"
#include "net/relay_threads.hpp"
#include "screen/screen_bridges.hpp"

namespace telvane::test {

namespace {

const bool without_system_bus = [] {
    const std::string entry = NO_SYSTEM_BUS;
    const auto equals = entry.find('=');
    return ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1) == 0;
}();

// No test reaches an adb server it did not start (the host's on 5037 least of all): code under test
// that speaks to the adb server finds nothing on this port unless a test's own server or
// simulator points ANDROID_ADB_SERVER_PORT elsewhere. The port was free a moment ago, so nothing
// listens there.
const bool away_from_the_hosts_adb_server = [] {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 9;  // discard: a fallback that nothing serves on loopback
    if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    if (probe >= 0) ::close(probe);
    return ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(port).c_str(), 1) == 0;
}();

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "telvane-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

std::filesystem::path storage_folder() {
    return gateway::process_values().TEMP_STORAGE_PATH;
}

automation::AutomationEnvironment automation_environment(std::shared_ptr<spdlog::logger> logger,
                                                         std::filesystem::path apk_directory,
                                                         automation::AutomationTimings timings,
                                                         double keyboard_retry_limit) {
    return automation::AutomationEnvironment{.logger = std::move(logger),
                                             .host_ip = gateway::get_host_ip(),
                                             .relay_threads = net::RelayThreads::instance(),
                                             .screen_bridges = screen::ScreenBridges::instance(),
                                             .apk_directory = std::move(apk_directory),
                                             .keyboard_retry_limit = keyboard_retry_limit,
                                             .timings = timings};
}

std::string read_text_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text_file(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

void add_sanitizer_options(std::vector<std::string>& environment) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
}

namespace {

// Binds a fresh socket to the port on every address (0: one the kernel picks); answers the bound
// port, or 0 when the port is taken.
int bind_everywhere(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no socket for a free port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    int bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t length = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        bound = ntohs(addr.sin_port);
    }
    ::close(fd);
    return bound;
}

// Claims the port for this process against every other test process of the host (each test runs
// in a process of its own, many at once): a lock on a file named after the port, held until the
// process ends. Without it two tests could pick the same port before either binds it, and a
// gateway that finds its port held takes it over, stopping the other test's gateway.
bool claim_for_this_process(int port) {
    static const std::filesystem::path folder = [] {
        const auto path = std::filesystem::temp_directory_path() / "telvane-test-ports";
        ::mkdir(path.c_str(), 01777);
        return path;
    }();
    const std::string file = (folder / std::to_string(port)).string();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no place to claim it: the pick alone must do
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the claim ends with the process
}

}  // namespace

int free_loopback_port() {
    // Outside the kernel's range for outgoing connections' local ports: a port from that range,
    // free now, may become the local port of any connection of the host (the adb clients and
    // servers of the tests running beside this one) before the test binds it. Outside it, only
    // another test's pick can collide: picks are random, and a process never gets a port twice
    // (two phones of one test given the same port would fight over it).
    constexpr int FIRST = 20000;
    int low = 32768;
    int high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const int below = std::max(low - FIRST, 0);
    const int above = std::max(net::PORT_MAX - high, 0);
    static std::mutex lock;
    static std::mt19937 random(std::random_device{}());
    static std::set<int> given;
    std::lock_guard hold(lock);
    if (below + above >= 1000) {
        std::uniform_int_distribution<int> pick(0, below + above - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int index = pick(random);
            const int port = index < below ? FIRST + index : high + 1 + (index - below);
            if (given.contains(port) || bind_everywhere(port) != port || !claim_for_this_process(port))
                continue;
            given.insert(port);
            return port;
        }
    }
    const int port = bind_everywhere(0);
    if (port == 0) throw std::runtime_error("no free loopback port");
    return port;
}

}  // namespace telvane::test
