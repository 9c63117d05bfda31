// What the fuzz targets share. Each target defines LLVMFuzzerTestOneInput; built with clang and
// -fsanitize=fuzzer it is a libFuzzer program, built with regression_main.cpp it replays the seed
// corpus and the saved crash inputs as a test.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

// Stops the run (a crash to libFuzzer, a failed test to CTest) when what the code under test
// answered breaks one of its contracts.
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::telvane::fuzz::fail(#condition, __FILE__, __LINE__))

namespace telvane::fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A logger that formats every record, at every level, and writes none.
inline std::shared_ptr<spdlog::logger> silent_logger() {
    static const auto logger = [] {
        auto made = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
        made->set_level(spdlog::level::trace);
        return made;
    }();
    return logger;
}

}  // namespace telvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
