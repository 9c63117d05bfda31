#include "workbench/phone_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <utility>

#include "adb/adb_interface.hpp"
#include "device/device_manager.hpp"
#include "workbench/constants.hpp"
#include "workbench/strings.hpp"

namespace telvane::workbench {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

struct Key {
    std::string_view name;
    int code;
};

// Android's KEYCODE_* values.
constexpr std::array<Key, 8> KEYS{{{"back", 4},
                                   {"home", 3},
                                   {"recents", 187},
                                   {"power", 26},
                                   {"volume_up", 24},
                                   {"volume_down", 25},
                                   {"enter", 66},
                                   {"delete", 67}}};

constexpr std::array<std::string_view, 3> ACTIONS{"keys", "text", "rotation"};

// Code points of a text that is valid UTF-8 (nlohmann's strings are).
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++count;
    }
    return count;
}

// What input can type: no control characters (a NUL would also end the device's command line).
bool typable(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20U || c == 0x7F) return false;
    }
    return true;
}

// What the phone did with one action: nothing when it took it, else what adb or the phone said.
asio::awaitable<std::optional<std::string>> run(std::shared_ptr<device::Device> device, std::string action,
                                                Json body, double timeout) {
    adb::AdbInterface& adb = device->adb_interface();
    std::string cause;
    bool ok = false;
    if (action == "keys") {
        const int code = key_code(body["key"].get<std::string>()).value_or(0);
        ok = co_await adb.press_key(code, timeout, &cause);
    } else if (action == "text") {
        ok = co_await adb.input_text(body["text"].get<std::string>(), timeout, &cause);
    } else {
        const int quarter = body["rotation"].get<int>() / 90;
        ok = co_await adb.put_setting("system", "accelerometer_rotation", "0", timeout, &cause) &&
             co_await adb.put_setting("system", "user_rotation", std::to_string(quarter), timeout, &cause);
    }
    if (ok) co_return std::nullopt;
    co_return cause.empty() ? std::string("no answer") : cause;
}

}  // namespace

std::optional<int> key_code(std::string_view name) {
    for (const Key& key : KEYS) {
        if (key.name == name) return key.code;
    }
    return std::nullopt;
}

std::optional<std::string> body_error(std::string_view action, const Json& body) {
    if (!body.is_object()) return std::string(ERROR_NOT_JSON_OBJECT);
    if (action == "keys") {
        const auto key = body.find("key");
        if (key == body.end() || !key->is_string() || !key_code(key->get<std::string>()))
            return std::string(ERROR_UNKNOWN_KEY);
        return std::nullopt;
    }
    if (action == "text") {
        const auto text = body.find("text");
        if (text == body.end() || !text->is_string() || text->get<std::string>().empty() ||
            characters(text->get<std::string>()) > MAX_TEXT_CHARACTERS || !typable(text->get<std::string>()))
            return fmt::format(ERROR_BAD_TEXT, MAX_TEXT_CHARACTERS);
        return std::nullopt;
    }
    const auto rotation = body.find("rotation");
    if (rotation == body.end() || !rotation->is_number_integer()) return std::string(ERROR_BAD_ROTATION);
    const auto degrees = rotation->get<std::int64_t>();
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270)
        return std::string(ERROR_BAD_ROTATION);
    return std::nullopt;
}

bool PhoneInput::handles(std::string_view action) {
    for (const std::string_view known : ACTIONS) {
        if (known == action) return true;
    }
    return false;
}

util::ResultPair PhoneInput::post(const std::string& serial, std::string_view action,
                                  const Json& body) const {
    const std::shared_ptr<device::Device> device = _devices.find_device(serial);
    if (!device) return {fmt::format(ERROR_DEVICE_NOT_FOUND, serial), util::NOT_FOUND_CODE};
    if (const auto error = body_error(action, body)) return {*error, util::FAIL_CODE};
    const auto timeout = static_cast<double>(device->settings().shell_timeout());
    auto answer = asio::co_spawn(_loop, run(device, std::string(action), body, timeout), asio::use_future);
    // Each adb command ends within the time-out; rotation runs two.
    const auto limit = std::chrono::duration<double>(2 * std::max(timeout, 0.0)) + ANSWER_GRACE;
    if (answer.wait_for(limit) != std::future_status::ready) return {ERROR_NO_ANSWER, PHONE_REFUSED_CODE};
    std::optional<std::string> refused;
    try {
        refused = answer.get();
    } catch (const std::exception& error) {
        refused = error.what();
    }
    if (refused) return {fmt::format(ERROR_PHONE_REFUSED, *refused), PHONE_REFUSED_CODE};
    return {Json{{"result", "ok"}}, util::SUCCESS_CODE};
}

}  // namespace telvane::workbench
