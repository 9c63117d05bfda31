#include "device/consumer_logger.hpp"

#include <fmt/format.h>

#include <utility>

#include "device/constants.hpp"
#include "device/strings.hpp"
#include "http/event_hub.hpp"
#include "util/log_details.hpp"

namespace telvane::device {

void ConsumerLogger::log(std::string message) {
    if (message.size() > util::MAX_LOGGED_TEXT_BYTES) message = util::cut_text(message);
    std::string dropped;  // declared before the lock: the dropped line is freed after its release
    std::lock_guard lock(_lock);
    // Under the lock: the events come in the order of the list.
    if (_events && !_serial.empty())
        _events->publish(http::EVENT_CONSUMER_LOG, {{"serial", _serial}, {"line", message}});
    _consumer_log_list.push_back(std::move(message));
    if (_consumer_log_list.size() > CONSUMER_LOG_MAX_LINES) {
        dropped.swap(_consumer_log_list.front());
        _consumer_log_list.pop_front();
        ++_dropped;
    }
}

void ConsumerLogger::clear() {
    std::deque<std::string> dropped;
    {
        std::lock_guard lock(_lock);
        dropped.swap(_consumer_log_list);
        _dropped = 0;
        if (_events && !_serial.empty())
            _events->publish(http::EVENT_CONSUMER_LOG_CLEARED, {{"serial", _serial}});
    }
    // The entries are freed here, outside the lock.
}

std::vector<std::string> ConsumerLogger::get_list() const {
    std::lock_guard lock(_lock);
    std::vector<std::string> list;
    list.reserve(_consumer_log_list.size() + 1);
    if (_dropped > 0)
        list.push_back(fmt::format(CONSUMER_LOG_DROPPED_TEXT, _dropped, CONSUMER_LOG_MAX_LINES));
    list.insert(list.end(), _consumer_log_list.begin(), _consumer_log_list.end());
    return list;
}

}  // namespace telvane::device
