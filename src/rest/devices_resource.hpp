// The device REST resource: maps the /devices routes onto the device manager.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rest/constants.hpp"
#include "util/constants.hpp"
#include "util/result_pair.hpp"

namespace telvane {
namespace device {
class DeviceManager;
}
namespace workbench {
class HealthMonitor;
}
}  // namespace telvane

namespace telvane::rest {

class Devices {
  public:
    // `health` answers GET /devices/{serial}/health; without one that route is an unknown action.
    explicit Devices(device::DeviceManager& device_manager, workbench::HealthMonitor* health = nullptr)
        : _device_manager(device_manager), _health(health) {}

    util::ResultPair get(const std::optional<std::string>& serial,
                         const std::optional<std::string>& action) const;

    // Parses the body as JSON first, for every route; nothing when it is empty, not UTF-8, not
    // JSON or nested deeper than MAX_BODY_NESTING (the caller answers 500 and the manager is not
    // called). An action (serial and action given) without a body is read as {}.
    std::optional<util::ResultPair> post(const std::optional<std::string>& serial,
                                         const std::optional<std::string>& action, std::string_view body);

  private:
    device::DeviceManager& _device_manager;
    workbench::HealthMonitor* const _health;
};

}  // namespace telvane::rest
