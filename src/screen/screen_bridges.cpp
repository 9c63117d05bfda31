#include "screen/screen_bridges.hpp"

#include <utility>
#include <vector>

namespace telvane::screen {

ScreenBridges::Ticket::~Ticket() {
    _owner._leave(_serial, _id);
}

ScreenBridges& ScreenBridges::instance() {
    static ScreenBridges bridges;
    return bridges;
}

std::unique_ptr<ScreenBridges::Ticket> ScreenBridges::enter(const std::string& serial,
                                                            std::function<void()> close) {
    std::lock_guard lock(_lock);
    auto& viewers = _bridges[serial];
    if (viewers.size() >= MAX_VIEWERS_PER_DEVICE) {
        if (viewers.empty()) _bridges.erase(serial);
        return nullptr;
    }
    const std::size_t id = _next_id++;
    viewers.emplace(id, std::move(close));
    return std::unique_ptr<Ticket>(new Ticket(*this, serial, id));
}

void ScreenBridges::_leave(const std::string& serial, std::size_t id) {
    std::lock_guard lock(_lock);
    const auto found = _bridges.find(serial);
    if (found == _bridges.end()) return;
    found->second.erase(id);
    if (found->second.empty()) _bridges.erase(found);
}

void ScreenBridges::close(const std::string& serial) {
    std::vector<std::function<void()>> closes;
    {
        std::lock_guard lock(_lock);
        const auto found = _bridges.find(serial);
        if (found == _bridges.end()) return;
        for (auto& [id, close] : found->second) {
            if (close) closes.push_back(std::exchange(close, nullptr));
        }
    }
    for (auto& close : closes)
        close();
}

void ScreenBridges::close_all() {
    std::vector<std::function<void()>> closes;
    {
        std::lock_guard lock(_lock);
        for (auto& [serial, viewers] : _bridges) {
            for (auto& [id, close] : viewers) {
                if (close) closes.push_back(std::exchange(close, nullptr));
            }
        }
    }
    for (auto& close : closes)
        close();
}

std::size_t ScreenBridges::count(const std::string& serial) const {
    std::lock_guard lock(_lock);
    const auto found = _bridges.find(serial);
    return found == _bridges.end() ? 0 : found->second.size();
}

std::size_t ScreenBridges::total() const {
    std::lock_guard lock(_lock);
    std::size_t viewers = 0;
    for (const auto& [serial, bridges] : _bridges)
        viewers += bridges.size();
    return viewers;
}

}  // namespace telvane::screen
