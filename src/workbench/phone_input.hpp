// A tester's hands on a phone: its keys, text typed into it and its rotation, through adb, whether
// automation runs or not.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result_pair.hpp"

namespace telvane::device {
class DeviceManager;
}  // namespace telvane::device

namespace telvane::workbench {

// The Android key code of a key's name (back, home, recents, power, volume_up, volume_down,
// enter, delete); nothing for another name.
std::optional<int> key_code(std::string_view name);

// The body's complaint, or nothing when it is good: {"key": name}, {"text": text of at most
// MAX_TEXT_CHARACTERS}, {"rotation": 0|90|180|270} for the actions keys, text and rotation.
std::optional<std::string> body_error(std::string_view action, const nlohmann::ordered_json& body);

class PhoneInput {
  public:
    // The phones come from `devices`; adb runs on `loop`. Both must outlive the instance.
    PhoneInput(device::DeviceManager& devices, boost::asio::any_io_executor loop)
        : _devices(devices), _loop(std::move(loop)) {}

    // Whether `action` is one of this class's (keys, text, rotation).
    static bool handles(std::string_view action);

    // Runs the action on the phone of `serial` and waits for it, within the phone's shell
    // time-out: 200 when the phone took it, 400 for a bad body, 404 for an unknown serial,
    // PHONE_REFUSED_CODE with what adb or the phone said. Blocks the calling thread.
    util::ResultPair post(const std::string& serial, std::string_view action,
                          const nlohmann::ordered_json& body) const;

  private:
    device::DeviceManager& _devices;
    boost::asio::any_io_executor _loop;
};

}  // namespace telvane::workbench
