#include "rest/devices_resource.hpp"

#include "device/device_manager.hpp"
#include "rest/constants.hpp"
#include "rest/strings.hpp"
#include "util/constants.hpp"
#include "util/json_nesting.hpp"
#include "util/utf8.hpp"
#include "workbench/health_monitor.hpp"

namespace telvane::rest {

util::ResultPair Devices::get(const std::optional<std::string>& serial,
                              const std::optional<std::string>& action) const {
    if (!serial) return _device_manager.get_devices();
    if (!action) return _device_manager.get_device(*serial);
    if (_health && *action == HEALTH_ACTION) return _health->read_now(*serial);
    return _device_manager.get_device_action(*serial, *action);
}

std::optional<util::ResultPair> Devices::post(const std::optional<std::string>& serial,
                                              const std::optional<std::string>& action,
                                              std::string_view body) {
    // An action takes no body: `curl -X POST .../start` without one is read as {}.
    if (serial && action && body.empty()) body = "{}";
    if (!util::is_valid_utf8(body) || util::json_nesting_depth(body) > util::MAX_BODY_NESTING)
        return std::nullopt;
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    if (!serial) return util::ResultPair{RESPONSE_POST_DOES_NOT_EXIST, util::NOT_FOUND_CODE};
    if (!action) return _device_manager.update_settings(*serial, parsed);
    return _device_manager.post_device_action(*serial, *action);
}

}  // namespace telvane::rest
