// Times adb operations made through AdbInterface, the way the gateway makes them: prints the wall
// time of each run in milliseconds, one line per run. bench/adb.sh runs it beside the same adb
// command run directly from the shell.
//
// Usage: adb_bench <adb> <serial> <get_prop|get_devices> <runs> [log file]
// The adb server is the one adb itself finds (ANDROID_ADB_SERVER_PORT). Every run's answer is
// checked, so that a failing adb cannot pass for a fast one: get_prop must answer a non-empty
// value, get_devices must list the serial. The result lines go to the log file when one is given
// (as the gateway writes them to its own), else nowhere.
#include <sys/resource.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "adb/adb_interface.hpp"
#include "gateway/command_line.hpp"

namespace asio = boost::asio;

namespace {

struct Options {
    std::string adb;
    std::string serial;
    std::string operation;
    int runs = 0;
    std::string log_file;
};

// One operation through the interface; throws when its answer shows that adb failed.
asio::awaitable<void> run_once(telvane::adb::AdbInterface& adb, const Options& options) {
    if (options.operation == "get_prop") {
        const std::string value = co_await adb.get_prop("ro.build.version.sdk");
        if (value.empty()) throw std::runtime_error("get_prop answered nothing");
    } else {
        const std::vector<std::string> serials = co_await adb.get_devices();
        if (std::find(serials.begin(), serials.end(), options.serial) == serials.end())
            throw std::runtime_error("get_devices does not list " + options.serial);
    }
}

// User and system time of this process and of the children it has waited for, in milliseconds.
double cpu_milliseconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    }
    return total;
}

asio::awaitable<std::vector<double>> time_runs(telvane::adb::AdbInterface& adb, const Options& options) {
    std::vector<double> milliseconds;
    for (int run = 0; run < options.runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        co_await run_once(adb, options);
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    co_return milliseconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: %s <adb> <serial> <get_prop|get_devices> <runs> [log file]\n", argv[0]);
        return 2;
    }
    Options options{argv[1], argv[2], argv[3], std::atoi(argv[4]), argc == 6 ? argv[5] : ""};
    if ((options.operation != "get_prop" && options.operation != "get_devices") || options.runs <= 0) {
        std::fprintf(stderr, "adb_bench: unknown operation or bad number of runs\n");
        return 2;
    }
    try {
        spdlog::sink_ptr sink;
        if (options.log_file.empty()) {
            sink = std::make_shared<spdlog::sinks::null_sink_mt>();
        } else {
            sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(options.log_file);
        }
        auto logger = std::make_shared<spdlog::logger>("adb_bench", sink);
        logger->set_level(spdlog::level::info);  // the gateway's level without --debug
        telvane::adb::AdbInterface adb(options.serial, options.adb, logger);

        asio::io_context loop;
        auto done = asio::co_spawn(loop, time_runs(adb, options), asio::use_future);
        const double cpu_before = cpu_milliseconds();
        loop.run();
        // The operations' own CPU, the driver's start and exit left out: ADB_BENCH_CPU_FILE gets it.
        if (const char* file = std::getenv("ADB_BENCH_CPU_FILE"); file && *file) {
            if (std::FILE* out = std::fopen(file, "w")) {
                std::fprintf(out, "%.3f\n", cpu_milliseconds() - cpu_before);
                std::fclose(out);
            }
        }
        for (const double value : done.get())
            std::printf("%.3f\n", value);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "adb_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
