// Program entry: read the command line (which sets up logging), run the gateway, exit.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "gateway/command_line.hpp"
#include "gateway/device_gateway.hpp"
#include "gateway/doctor.hpp"
#include "gateway/process_values.hpp"

namespace {

// Every REST connection, relayed connection and adb pipe holds a descriptor, and a lab host's
// default soft limit (often 1024) is reached by a few hundred idle browser tabs and relays. The
// hard limit is what the administrator allows; take all of it. (Children inherit it; adb and the
// programs it runs use poll/epoll, not select, so large descriptor numbers are safe for them.)
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    raise_descriptor_limit();
    try {
        telvane::gateway::process_values();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    telvane::gateway::Options options;
    try {
        options = telvane::gateway::parse_args(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "telvane: cannot set up logging: %s\n", error.what());
        return 1;
    }
    if (options.check) return telvane::gateway::run_check(options);
    // The gateway is deliberately never destroyed: the event loop's thread is not waited for
    // at exit and may still hold references to it.
    auto* gateway = new telvane::gateway::DeviceGateway(options);
    const int status = gateway->start();
    std::fflush(nullptr);
    std::_Exit(status);
}
