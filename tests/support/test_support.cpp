#include "support/test_support.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace telvane::test {

namespace {

const bool without_system_bus = [] {
    const std::string entry = NO_SYSTEM_BUS;
    const auto equals = entry.find('=');
    return ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1) == 0;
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

// The lowest port the kernel hands to outgoing connections as their local port.
int first_outgoing_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low ? low : 32768;
}

// Binds a fresh socket to the loopback port (0: one the kernel picks); answers the bound port, or
// 0 when the port is taken.
int bind_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("no socket for a free port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

}  // namespace

int free_loopback_port() {
    // Taken below the kernel's range for outgoing connections' local ports where there is room:
    // a port from that range, free now, may become the local port of any connection of the host
    // (the adb clients and servers of the tests running beside this one) before the test binds
    // it. Below it, only another test's pick can collide, and picks are random.
    constexpr int FIRST = 20000;
    const int end = first_outgoing_port();
    if (end - FIRST >= 1000) {
        static std::mutex lock;
        static std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> ports(FIRST, end - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            int port = 0;
            {
                std::lock_guard hold(lock);
                port = ports(pick);
            }
            if (bind_loopback(port) == port) return port;
        }
    }
    const int port = bind_loopback(0);
    if (port == 0) throw std::runtime_error("no free loopback port");
    return port;
}

}  // namespace telvane::test
