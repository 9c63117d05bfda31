#include "device/consumer_logger.hpp"

#include <utility>

namespace telvane {

void ConsumerLogger::log(std::string message) {
    std::lock_guard lock(_lock);
    _consumer_log_list.push_back(std::move(message));
}

void ConsumerLogger::clear() {
    std::vector<std::string> dropped;
    {
        std::lock_guard lock(_lock);
        dropped.swap(_consumer_log_list);
    }
    // The entries are freed here, outside the lock.
}

std::vector<std::string> ConsumerLogger::get_list() const {
    std::lock_guard lock(_lock);
    return _consumer_log_list;
}

}  // namespace telvane
