#include "remote_command/refusal_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "remote_command/strings.hpp"

namespace telvane::remote_command {

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

RefusalLog::RefusalLog(std::shared_ptr<spdlog::logger> logger, Clock::duration window)
    : _logger(std::move(logger)), _window(window) {}

RefusalLog::~RefusalLog() {
    flush();
}

void RefusalLog::refused(const std::string& peer, spdlog::level::level_enum level, std::string_view message) {
    const auto now = Clock::now();
    std::lock_guard lock(_mutex);
    const auto found = _bursts.find(peer);
    if (found != _bursts.end()) {
        if (now - found->second.started < _window) {
            ++found->second.more;
            return;
        }
        _end(peer, found->second, now);
        _bursts.erase(found);
    } else if (_bursts.size() >= REFUSAL_LOG_MAX_PEERS) {
        const auto oldest = std::min_element(
            _bursts.begin(), _bursts.end(),
            [](const auto& a, const auto& b) { return a.second.started < b.second.started; });
        _end(oldest->first, oldest->second, now);
        _bursts.erase(oldest);
    }
    _logger->log(level, "{}", message);
    _bursts.emplace(peer, Burst{now, 0});
}

void RefusalLog::served(const std::string& peer) {
    const auto now = Clock::now();
    std::lock_guard lock(_mutex);
    const auto found = _bursts.find(peer);
    if (found == _bursts.end()) return;
    _end(peer, found->second, now);
    _bursts.erase(found);
}

void RefusalLog::flush() {
    const auto now = Clock::now();
    std::lock_guard lock(_mutex);
    for (const auto& [peer, burst] : _bursts)
        _end(peer, burst, now);
    _bursts.clear();
}

void RefusalLog::_end(const std::string& peer, const Burst& burst, Clock::time_point now) {
    if (burst.more == 0) return;
    const double seconds = std::chrono::duration<double>(now - burst.started).count();
    _logger->warn(LOG_REMOTE_MORE_REFUSALS, burst.more, peer, fmt::format("{:.1f}", seconds));
}

std::string cut_for_log(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < text.size() && characters < limit) {
        ++end;
        // A code point has at most three continuation bytes.
        for (int i = 0; i < 3 && end < text.size() && is_continuation(text[end]); ++i)
            ++end;
        ++characters;
    }
    if (end >= text.size()) return std::string(text);
    return fmt::format(LOGGED_TEXT_CUT, text.substr(0, end), text.size());
}

}  // namespace telvane::remote_command
