// Program entry: read the command line (which sets up logging), run the gateway, exit.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "gateway/command_line.hpp"
#include "gateway/device_gateway.hpp"
#include "gateway/doctor.hpp"
#include "gateway/process_values.hpp"

int main(int argc, char** argv) {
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
