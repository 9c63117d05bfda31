/*
 * Fetches a phone's screen as PNG bytes for a thread that may block, while the adb work runs as a
 * coroutine on another loop. The look-up gives the device or a not-found answer; the coroutine is
 * then spawned, its future awaited for a bounded time, and the bytes checked before they are
 * handed over. The calling thread must not be the one that runs the loop, or the future could not
 * become ready while it waits.
 */
#include "workbench/screenshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "adb/adb_interface.hpp"
#include "device/device_manager.hpp"
#include "workbench/constants.hpp"
#include "workbench/strings.hpp"

namespace telvane::workbench {

namespace asio = boost::asio;

namespace {

constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

struct Capture {
    std::optional<std::string> image;
    std::string cause;
};

// Holds the device by value, so the coroutine keeps it alive even after take has given up waiting
// and returned.
asio::awaitable<Capture> capture(std::shared_ptr<device::Device> device, double timeout) {
    Capture result;
    result.image = co_await device->adb_interface().screencap(MAX_SCREENSHOT_BYTES, timeout, &result.cause);
    co_return result;
}

}  // namespace

bool looks_like_png(std::string_view bytes) {
    // The signature, then the first chunk's length (4 bytes) and its type.
    return bytes.size() >= 16 && bytes.substr(0, 8) == PNG_SIGNATURE && bytes.substr(12, 4) == "IHDR";
}

std::variant<std::string, util::ResultPair> Screenshot::take(const std::string& serial) const {
    const std::shared_ptr<device::Device> device = _devices.find_device(serial);
    if (!device) return util::ResultPair{fmt::format(ERROR_DEVICE_NOT_FOUND, serial), util::NOT_FOUND_CODE};
    const auto timeout = static_cast<double>(device->settings().shell_timeout());
    auto answer = asio::co_spawn(_loop, capture(device, timeout), asio::use_future);
    // The grace lets the coroutine's own time-out end first and give its cause; a negative
    // time-out counts as 0 here.
    const auto limit = std::chrono::duration<double>(std::max(timeout, 0.0)) + ANSWER_GRACE;
    if (answer.wait_for(limit) != std::future_status::ready)
        return util::ResultPair{ERROR_NO_ANSWER, PHONE_REFUSED_CODE};
    Capture taken;
    try {
        taken = answer.get();
    } catch (const std::exception& error) {
        taken.cause = error.what();
    }
    if (!taken.image) return util::ResultPair{fmt::format(ERROR_SCREENSHOT, taken.cause), PHONE_REFUSED_CODE};
    if (!looks_like_png(*taken.image)) return util::ResultPair{ERROR_NOT_PNG, PHONE_REFUSED_CODE};
    return std::move(*taken.image);
}

}  // namespace telvane::workbench
