// A screenshot of a phone, straight from it (`screencap -p`), whether automation runs or not.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "util/result_pair.hpp"

namespace telvane::device {
class DeviceManager;
}  // namespace telvane::device

namespace telvane::workbench {

// Whether `bytes` begin with the PNG signature and an IHDR chunk.
bool looks_like_png(std::string_view bytes);

class Screenshot {
  public:
    // The phones come from `devices`; adb runs on `loop`. Both must outlive the instance.
    Screenshot(device::DeviceManager& devices, boost::asio::any_io_executor loop)
        : _devices(devices), _loop(std::move(loop)) {}

    // The PNG of the phone of `serial`, read within the phone's shell time-out and at most
    // MAX_SCREENSHOT_BYTES; else the answer to give: 404 for an unknown serial, PHONE_REFUSED_CODE
    // with the reason (adb's answer, a time-out, no PNG). Blocks the calling thread.
    std::variant<std::string, util::ResultPair> take(const std::string& serial) const;

  private:
    device::DeviceManager& _devices;
    boost::asio::any_io_executor _loop;
};

}  // namespace telvane::workbench
