// The base of every service that automation creates, starts together once the app runs, and
// stops together when automation stops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace telvane::device {

// Owned by the AutomationManager's list of the current run's services. Both operations run on
// the shared loop and may throw; the automation step that called them reports the error. A
// service can be stopped without having been started (a start that failed before starting its
// services), and its `stop` must accept that.
class AutomationService {
  public:
    virtual ~AutomationService() = default;

    // Both do nothing in the base.
    virtual boost::asio::awaitable<void> start();
    virtual boost::asio::awaitable<void> stop();

    // A new adb server took over from one that went away: sets up again what the old server held
    // for this service once started, unless it has been stopped. Answers why that failed (the
    // service has reported it), or none. Nothing to do in the base.
    virtual boost::asio::awaitable<std::optional<std::string>> set_up_again();
};

}  // namespace telvane::device
