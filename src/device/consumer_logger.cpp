#include "device/consumer_logger.hpp"

#include <utility>

#include "http/event_hub.hpp"

namespace telvane::device {

void ConsumerLogger::log(std::string message) {
    std::lock_guard lock(_lock);
    // Under the lock: the events come in the order of the list.
    if (_events && !_serial.empty())
        _events->publish(http::EVENT_CONSUMER_LOG, {{"serial", _serial}, {"line", message}});
    _consumer_log_list.push_back(std::move(message));
}

void ConsumerLogger::clear() {
    std::vector<std::string> dropped;
    {
        std::lock_guard lock(_lock);
        dropped.swap(_consumer_log_list);
        if (_events && !_serial.empty())
            _events->publish(http::EVENT_CONSUMER_LOG_CLEARED, {{"serial", _serial}});
    }
    // The entries are freed here, outside the lock.
}

std::vector<std::string> ConsumerLogger::get_list() const {
    std::lock_guard lock(_lock);
    return _consumer_log_list;
}

}  // namespace telvane::device
