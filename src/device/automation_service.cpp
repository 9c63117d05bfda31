#include "device/automation_service.hpp"

namespace telvane::device {

boost::asio::awaitable<void> AutomationService::start() {
    co_return;
}

boost::asio::awaitable<void> AutomationService::stop() {
    co_return;
}

}  // namespace telvane::device
