// A device POST body, as any web page or client may send it, through the device resource into a
// registered device's settings: the body's checks, every setter and the answers built after it.
// The input is the body.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/device.hpp"
#include "device/device_manager.hpp"
#include "device/strings.hpp"
#include "fuzz_support.hpp"
#include "http/json_response.hpp"
#include "net/port_registry.hpp"
#include "rest/devices_resource.hpp"
#include "util/constants.hpp"
#include "util/utf8.hpp"

using namespace telvane;

namespace {

constexpr const char* SERIAL = "FUZZ0001";

net::PortRegistry& port_manager() {
    static net::PortRegistry ports("127.0.0.1", fuzz::silent_logger());
    return ports;
}

// The answer is a JSON document a client can be sent.
void check_answer(const util::ResultPair& answer) {
    FUZZ_CHECK(!http::to_wire(answer.body, true).empty());
}

// A settings map shows whether a password is set, never the password.
void check_map(const nlohmann::ordered_json& map) {
    FUZZ_CHECK(map.is_object());
    if (map.contains("vnc_password"))
        FUZZ_CHECK(map["vnc_password"] == "" || map["vnc_password"] == device::HIDDEN_PASSWORD_TEXT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::as_text(data, size);

    // Never run: the device's initialisation and the saves each update schedules stay queued
    // and are dropped with the loop, after the manager and its device.
    boost::asio::io_context loop;
    device::DeviceManager manager(
        [&loop](const std::string& serial) {
            return device::Device::create(serial, std::filesystem::temp_directory_path(), false,
                                          port_manager(),
                                          {.logger = fuzz::silent_logger(),
                                           .loop = loop.get_executor(),
                                           .adb_command = "/bin/false",
                                           .storage_folder = std::filesystem::temp_directory_path()});
        },
        fuzz::silent_logger(), loop.get_executor());
    rest::Devices devices(manager);
    FUZZ_CHECK(devices.post(SERIAL, "add", "{}")->status == util::SUCCESS_CODE);

    const std::optional<util::ResultPair> answer = devices.post(SERIAL, std::nullopt, body);
    // Refused: what is not UTF-8, not JSON or nested deeper than the limit.
    std::size_t depth = 0;
    const auto parsed = nlohmann::ordered_json::parse(
        body,
        [&depth](int level, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
            using Event = nlohmann::ordered_json::parse_event_t;
            if (event == Event::object_start || event == Event::array_start)
                depth = std::max(depth, static_cast<std::size_t>(level) + 1);
            return true;
        },
        false);
    FUZZ_CHECK(answer.has_value() ==
               (util::is_valid_utf8(body) && !parsed.is_discarded() && depth <= util::MAX_BODY_NESTING));
    if (!answer) return 0;

    FUZZ_CHECK(answer->status == util::SUCCESS_CODE && answer->body.is_object());
    check_answer(*answer);
    // One result text per key of the update, in its order; nothing for a body that is no object.
    if (parsed.is_object()) {
        FUZZ_CHECK(answer->body.size() == parsed.size());
        auto result = answer->body.items().begin();
        for (const auto& [key, value] : parsed.items()) {
            FUZZ_CHECK(result.key() == key && result.value().is_string());
            ++result;
        }
    } else {
        FUZZ_CHECK(answer->body.empty());
    }

    for (const char* action : {"visible", "editable"}) {
        const util::ResultPair map = devices.get(SERIAL, action);
        check_answer(map);
        check_map(map.body);
    }
    check_answer(devices.get(SERIAL, "log"));
    const util::ResultPair all = devices.get(std::nullopt, std::nullopt);
    check_answer(all);
    for (const auto& map : all.body)
        check_map(map);
    return 0;
}
