// How the remote command server logs what it refuses: the first refusal of a burst from one peer
// address in full, the burst's further ones as one count, so that a client that sends refused
// requests as fast as it can fills no more of the log than one line now and then.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "remote_command/constants.hpp"

namespace telvane::remote_command {

// Thread-safe: the serving thread logs the refusals of unreadable and misdirected requests, the
// command thread those of the commands.
//
// A burst of a peer begins with a refusal that is logged; the peer's further refusals within
// `window` of that one are counted, not logged. The count is logged as one line when the burst
// ends: at the peer's first refusal after the window (which is logged in full and begins the next
// burst), when a command of the peer runs, or at `flush`. At most REFUSAL_LOG_MAX_PEERS bursts are
// open at once; a new peer beyond them ends the oldest burst first.
class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RefusalLog(std::shared_ptr<spdlog::logger> logger,
                        Clock::duration window = std::chrono::seconds(REFUSAL_LOG_WINDOW));
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // Logs `message` at `level`, or counts it when a burst of `peer` is open.
    void refused(const std::string& peer, spdlog::level::level_enum level, std::string_view message);
    // A command of `peer` runs: its burst, if one is open, ends.
    void served(const std::string& peer);
    // Ends every open burst (the server stops).
    void flush();

  private:
    struct Burst {
        Clock::time_point started;
        std::size_t more = 0;  // refusals counted since the logged one
    };
    // Under _mutex.
    void _end(const std::string& peer, const Burst& burst, Clock::time_point now);

    std::shared_ptr<spdlog::logger> _logger;
    Clock::duration _window;
    std::mutex _mutex;
    std::map<std::string, Burst> _bursts;  // under _mutex
};

// `text` cut to at most `limit` characters (UTF-8 code points; a stray byte counts as one with
// up to three continuation bytes after it, so the cut keeps at most 4 x `limit` bytes), followed
// by a mark that says how long it was; unchanged when it is not longer.
// For the remote command server's log lines, which carry what a client sent.
std::string cut_for_log(std::string_view text, std::size_t limit = LOGGED_COMMAND_LIMIT);

}  // namespace telvane::remote_command
