// One remote command that reached a device's remote command server: a known app-management
// action on one device, or a raw adb command line.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb_interface.hpp"
#include "remote_command/constants.hpp"
#include "remote_command/raw_command_policy.hpp"
#include "remote_command/remote_command_handler.hpp"
#include "util/strict_ordered_dict.hpp"

namespace telvane::remote_command {

// A fresh instance serves one request on the server's thread and is dropped after it; it keeps
// nothing between requests. Every failure is logged here, and the caller sees only "no result".
//
// The request is {"command": text, "timeout": number or numeric text}. The time-out, cut to whole
// seconds (0 or less means TIMEOUT_DEFAULT_EPF) and to at most the scope's time limit, bounds each
// adb run of the request.
// A command beginning with "telvanecommand" is a known command,
// telvanecommand:<serial>:<action>:<comma-separated parameters>, run only when the serial is the
// scope's; any other is a raw command, run as adb's arguments on the scope's device unless
// check_raw_command refuses it.
class AdbRemote {
  public:
    // Without a scope (no serial) every command is refused.
    AdbRemote(RemoteCommandScope scope, std::shared_ptr<spdlog::logger> logger);

    // The result text, or nothing on failure. Known commands run their adb operations one after
    // another on a private loop on the calling thread; raw commands run adb on the calling thread.
    // Never throws. Every command that runs is logged (cut to LOGGED_COMMAND_LIMIT characters,
    // with its client's address from `context`); a request refused before anything runs (not a
    // command, a command the policy refuses, another device's) is logged through the context's
    // refusal log.
    std::optional<std::string> handle_adb_remote(const nlohmann::json& json_data,
                                                 adb::AdbInterface& adb_interface,
                                                 const CommandContext& context = {});

  private:
    using Parameters = std::vector<std::string>;
    using Action = boost::asio::awaitable<std::optional<std::string>> (AdbRemote::*)(Parameters parameters,
                                                                                     std::string serial,
                                                                                     adb::AdbInterface& adb,
                                                                                     double timeout);

    std::optional<std::string> _run_raw_command(const std::string& command, adb::AdbInterface& adb,
                                                double timeout);
    boost::asio::awaitable<std::optional<std::string>> _run_known_command(std::string command,
                                                                          adb::AdbInterface& adb,
                                                                          double timeout);

    // Logs a refusal of the request, and that a command runs.
    void _refuse(std::string_view message);
    void _log_runs(std::string_view command);

    // The one acceptable parameter of `action`; logs and answers nothing otherwise.
    std::optional<std::string> _single_parameter(const std::string& action, const Parameters& parameters,
                                                 const char* parameter_name);

    boost::asio::awaitable<std::optional<std::string>> _install_app(Parameters parameters, std::string serial,
                                                                    adb::AdbInterface& adb, double timeout);
    boost::asio::awaitable<std::optional<std::string>> _uninstall_app(Parameters parameters,
                                                                      std::string serial,
                                                                      adb::AdbInterface& adb, double timeout);
    boost::asio::awaitable<std::optional<std::string>> _kill_app(Parameters parameters, std::string serial,
                                                                 adb::AdbInterface& adb, double timeout);
    boost::asio::awaitable<std::optional<std::string>> _launch_app(Parameters parameters, std::string serial,
                                                                   adb::AdbInterface& adb, double timeout);
    boost::asio::awaitable<std::optional<std::string>> _list_apps(Parameters parameters, std::string serial,
                                                                  adb::AdbInterface& adb, double timeout);

    RemoteCommandScope _scope;
    std::shared_ptr<spdlog::logger> _logger;
    CommandContext _context;  // of the request in progress
    util::StrictOrderedDict<std::string, Action> _action_list;
    std::string _success_key = "Success";
    std::string _known_keyword = "telvanecommand";
};

// The fields of a known command, telvanecommand:<serial>:<action>:<parameters>. The serial may
// hold colons (127.0.0.1:5555, a phone on the network), the action is a plain word and the
// parameters never hold one, so the command is read from both ends: the serial runs from the
// first colon to the last colon but one. Nothing for a command with fewer than three colons.
struct KnownCommand {
    std::string serial;
    std::string action;
    std::string parameters;  // comma-separated; empty for none

    bool operator==(const KnownCommand&) const = default;
};
std::optional<KnownCommand> split_known_command(std::string_view command);

// The answer of list_apps for a device model and its package list lines
// (package:<apk path>=<package>): a JSON array with one object, written with ", " and ": "
// between items and every non-ASCII character as a \u escape.
std::string app_list_text(const std::string& device_name, const std::vector<std::string>& packages);

}  // namespace telvane::remote_command
