#include "common/log_details.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace telvane {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free; on failure the mangled name is used.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string describe_exception(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined; current_exception() gives null outside a handler.
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string what = e.what();
        // Boost's system errors append their source location; it tells a reader nothing.
        if (const auto at = what.find(" [system:"); at != std::string::npos && what.back() == ']')
            what.resize(at);
        if (const auto at = what.find(" [asio."); at != std::string::npos && what.back() == ']')
            what.resize(at);
        // typeid through the reference names the thrown type, not std::exception.
        return demangle(typeid(e).name()) + ": " + what;
    } catch (...) {
        return "unknown exception";
    }
}

void log_with_details(spdlog::logger& logger, std::string_view message, const std::exception_ptr& error) {
    logger.error("{}\n{}", message, describe_exception(error));
}

void log_with_details(spdlog::logger& logger, std::string_view message) {
    log_with_details(logger, message, std::current_exception());
}

}  // namespace telvane
