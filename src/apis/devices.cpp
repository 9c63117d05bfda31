#include "apis/devices.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "models/device_manager.hpp"
#include "strings.hpp"

namespace telvane {

namespace {

// The deepest nesting of arrays and objects in a JSON text; brackets inside strings do not count.
// A text that is no JSON gets some number, and is refused by the parser anyway.
std::size_t nesting_depth(std::string_view json) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : json) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

ResultPair Devices::get(const std::optional<std::string>& serial,
                        const std::optional<std::string>& action) const {
    if (!serial) return _device_manager.get_devices();
    if (!action) return _device_manager.get_device(*serial);
    return _device_manager.get_device_action(*serial, *action);
}

std::optional<ResultPair> Devices::post(const std::optional<std::string>& serial,
                                        const std::optional<std::string>& action, std::string_view body) {
    if (!is_valid_utf8(body) || nesting_depth(body) > MAX_BODY_NESTING) return std::nullopt;
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    if (!serial) return ResultPair{RESPONSE_POST_DOES_NOT_EXIST, NOT_FOUND_CODE};
    if (!action) return _device_manager.update_settings(*serial, parsed);
    return _device_manager.post_device_action(*serial, *action);
}

}  // namespace telvane
