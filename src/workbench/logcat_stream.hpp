// The routes of the phone's log: GET /devices/<serial>/logcat, a server-sent event stream of its
// lines, and GET /devices/<serial>/logcat.txt, a download of the phone's log buffer. Both are
// taken off the request/response cycle, like the gateway's event stream, so that a long-lived
// viewer or a slow phone holds no server thread.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.hpp"
#include "http/http_types.hpp"
#include "http/request_guard.hpp"
#include "workbench/logcat_fanout.hpp"

namespace telvane::workbench {

// What the routes need of the gateway.
struct LogcatServices {
    std::shared_ptr<LogcatFanout> fanout;
    // True for a registered phone.
    std::function<bool(const std::string& serial)> registered;
    // Runs `command` on the phone and appends its output to `output` as it comes, until it ends;
    // the caller bounds its time and size by closing what it gets.
    LogcatFanout::Opener dump_opener;
    // A strand of its own for each connection (the relay threads).
    std::function<boost::asio::strand<boost::asio::io_context::executor_type>()> strand;
    std::shared_ptr<spdlog::logger> logger;
};

// The serial of a target /devices/<serial>/logcat (`download` false) or .../logcat.txt (true).
struct LogcatTarget {
    std::string serial;
    bool download = false;
};
std::optional<LogcatTarget> logcat_target(std::string_view target);

// Takes GET /devices/<serial>/logcat[.txt]: a Host the guard refuses gets 421, an Origin it
// refuses 403, an unknown serial 404, a bad query 400, a full fan-out 503. The stream writes the
// response header, then `line` events (and `missed` events with the count of lines its queue had
// no room for) as they come, a comment line after some silence, and ends when the client goes
// away, when a write is stuck for LOGCAT_WRITE_LIMIT, or when the phone's stream ends (the phone
// went away, the gateway stops). The download answers text/plain of at most LOGCAT_DUMP_BYTES,
// read within LOGCAT_DUMP_LIMIT. Other methods and paths are not taken.
http::UpgradeOutcome take_logcat(const http::Request& request, boost::asio::ip::tcp::socket& socket,
                                 const http::RequestGuard& guard, const LogcatServices& services);

// "logcat-<serial>.txt" with every byte of the serial but letters, digits, '.', '-' and '_' as '_'.
std::string logcat_file_name(std::string_view serial);

}  // namespace telvane::workbench
