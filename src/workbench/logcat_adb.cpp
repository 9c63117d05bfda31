/*
 * Builds the opener that starts a phone's log stream: it asks the adb server for the phone's
 * features, then opens the command as a shell stream in the matching protocol.
 */
#include "workbench/logcat_adb.hpp"

#include <algorithm>
#include <vector>

#include "adb/server_client.hpp"
#include "workbench/constants.hpp"

namespace telvane::workbench {

namespace asio = boost::asio;

LogcatFanout::Opener adb_logcat_opener(std::string command) {
    // The coroutine reads `command` from the closure, not from its own frame, so the opener must
    // outlive each opening it began.
    return [command = std::move(command)](
               std::string serial) -> asio::awaitable<std::unique_ptr<adb::ShellStream>> {
        const adb::ServerClient client(adb::server_port_from_environment(), LOGCAT_OPEN_LIMIT);
        const std::vector<std::string> features = co_await client.features(serial);
        const bool shell_v2 = std::find(features.begin(), features.end(), "shell_v2") != features.end();
        adb::ShellStream stream = co_await client.open_shell_stream(serial, command, shell_v2);
        co_return std::make_unique<adb::ShellStream>(std::move(stream));
    };
}

}  // namespace telvane::workbench
