// Runs one remote command server, as automation runs it for a device, until SIGINT or SIGTERM;
// bench/remote.sh loads it. The commands run the given adb; their log lines go nowhere.
//
// Usage: remote_server <adb> <port-file>
// Binds a free loopback port and writes it, with a line feed, to <port-file> once it serves.
#include <signal.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "adb/adb_interface.hpp"
#include "remote_command/adb_remote.hpp"
#include "remote_command/remote_command_server.hpp"

namespace asio = boost::asio;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <adb> <port-file>\n", argv[0]);
        return 2;
    }
    const std::string adb = argv[1];
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits the mask

    try {
        auto logger =
            std::make_shared<spdlog::logger>("remote_bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        const auto command = [adb, logger](const nlohmann::json& request,
                                           const telvane::remote_command::CommandContext& context) {
            telvane::remote_command::AdbRemote remote({"SER1", nullptr, 30}, logger);  // a device of its own
            telvane::adb::AdbInterface adb_interface(std::nullopt, adb, logger);
            return remote.handle_adb_remote(request, adb_interface, context);
        };
        asio::io_context loop;
        auto work = asio::make_work_guard(loop);
        std::thread loop_thread([&loop] { loop.run(); });

        telvane::remote_command::RemoteCommandServer server(
            {"localhost", 0},
            telvane::remote_command::handler_factory(command, std::chrono::seconds(30), logger), logger);
        asio::co_spawn(loop, server.start(), asio::use_future).get();
        std::ofstream(argv[2]) << server.port() << '\n';

        int signal = 0;
        sigwait(&signals, &signal);
        asio::co_spawn(loop, server.stop(), asio::use_future).get();
        work.reset();
        loop_thread.join();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "remote_server: %s\n", error.what());
        return 1;
    }
    return 0;
}
