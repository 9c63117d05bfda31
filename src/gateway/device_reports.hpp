// How the device listener's updates reach the device registry: through the gateway's own REST
// API, exactly as any other client's requests do.
#pragma once

#include <chrono>
#include <string>

#include "adb/adb_listener.hpp"

namespace telvane::gateway {

// POSTs `<base_path>/devices/<serial>/<action>` with the JSON body {} on a fresh connection; the
// serial is escaped where it would change the route. Any HTTP answer, whatever its status,
// counts as delivered (true); no answer within `timeout` throws (the listener logs it and tries
// again later).
adb::AdbListener::Report post_device_updates(std::string base_path, std::chrono::milliseconds timeout);

}  // namespace telvane::gateway
