#include "device/automation_service.hpp"

namespace telvane::device {

boost::asio::awaitable<void> AutomationService::start() {
    co_return;
}

boost::asio::awaitable<void> AutomationService::stop() {
    co_return;
}

boost::asio::awaitable<std::optional<std::string>> AutomationService::set_up_again() {
    co_return std::nullopt;
}

}  // namespace telvane::device
