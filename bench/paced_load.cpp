// A paced HTTP load: GET requests at a fixed total rate over keep-alive connections, the latency of
// each measured from the moment it was due (not from when it was sent), so that a stalled server
// cannot hide its stall by slowing the load down (what a closed-loop load like wrk does).
//
// Usage: paced_load <host> <port> <path> <rate per s> <connections> <seconds>
// Prints "start_epoch <seconds since 1970 of the first due request>", then one line per whole second, "slice
// <n> requests <k> errors <e> p99_ms <x> max_ms <y>", then "total requests <k> errors <e> p99_ms <x> max_ms
// <y>". A request is an error when the connection fails or the status is not 200; the connection is then
// opened again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Set by SIGTERM or SIGINT: no further request is sent, and the figures so far are printed.
std::atomic<bool> halted = false;

void halt(int) {
    halted = true;
}

struct Sample {
    double due_s;       // seconds since the start at which the request was due
    double latency_ms;  // from due to the end of the answer
    bool error;
};

int open_connection(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends one request and reads its whole answer; true for a 200 with its body read.
bool exchange(int fd, const std::string& request, std::string& buffer) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    buffer.clear();
    size_t header_end = std::string::npos;
    size_t wanted = 0;
    char chunk[16384];
    for (;;) {
        if (header_end != std::string::npos && buffer.size() >= wanted) break;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(got));
        if (header_end == std::string::npos) {
            header_end = buffer.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            const size_t at = buffer.find("Content-Length:");
            const size_t at_lower = buffer.find("content-length:");
            const size_t field = at != std::string::npos ? at : at_lower;
            if (field == std::string::npos || field > header_end) return false;
            wanted = header_end + 4 + std::strtoul(buffer.c_str() + field + 15, nullptr, 10);
        }
    }
    return buffer.compare(0, 12, "HTTP/1.1 200") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <host> <port> <path> <rate per s> <connections> <seconds>\n",
                     argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string path = argv[3];
    const double rate = std::atof(argv[4]);
    const int connections = std::max(1, std::atoi(argv[5]));
    const double seconds = std::atof(argv[6]);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    const long total = static_cast<long>(rate * seconds);

    std::signal(SIGTERM, halt);
    std::signal(SIGINT, halt);
    std::mutex samples_lock;
    std::vector<Sample> samples;
    samples.reserve(static_cast<size_t>(total));
    const auto start = Clock::now() + std::chrono::milliseconds(100);
    const double start_epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 0.1;

    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            int fd = open_connection(host, port);
            std::string buffer;
            std::vector<Sample> mine;
            for (long i = c; i < total; i += connections) {
                const double due_s = static_cast<double>(i) / rate;
                const auto due =
                    start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due_s));
                while (!halted && Clock::now() < due)
                    std::this_thread::sleep_for(
                        std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
                if (halted) break;
                bool ok = fd >= 0 && exchange(fd, request, buffer);
                if (!ok) {
                    if (fd >= 0) ::close(fd);
                    fd = open_connection(host, port);
                }
                const double latency = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
                mine.push_back({due_s, latency, !ok});
            }
            if (fd >= 0) ::close(fd);
            std::lock_guard lock(samples_lock);
            samples.insert(samples.end(), mine.begin(), mine.end());
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto report = [](const char* label, std::vector<Sample> slice) {
        if (slice.empty()) return;
        std::sort(slice.begin(), slice.end(),
                  [](const Sample& a, const Sample& b) { return a.latency_ms < b.latency_ms; });
        const size_t at =
            std::min(slice.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(slice.size())));
        const long errors =
            std::count_if(slice.begin(), slice.end(), [](const Sample& s) { return s.error; });
        std::printf("%s requests %zu errors %ld p99_ms %.2f max_ms %.2f\n", label, slice.size(), errors,
                    slice[at].latency_ms, slice.back().latency_ms);
    };
    std::printf("start_epoch %.3f\n", start_epoch);
    const int slices = static_cast<int>(seconds + 0.999);
    for (int n = 0; n < slices; ++n) {
        std::vector<Sample> slice;
        for (const auto& s : samples)
            if (s.due_s >= n && s.due_s < n + 1) slice.push_back(s);
        const std::string label = "slice " + std::to_string(n);
        report(label.c_str(), std::move(slice));
    }
    report("total", samples);
    return 0;
}
