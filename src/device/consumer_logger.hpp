// A device's consumer log: the messages meant for the person using the device through the
// gateway, kept in memory, oldest first, until cleared or until the device is released.
#pragma once

#include <concepts>
#include <mutex>
#include <string>
#include <vector>

#include "util/text_form.hpp"

namespace telvane::http {
class EventHub;
}  // namespace telvane::http

namespace telvane::device {

// Owned by its Device and shared with the device's settings, automation manager, provisioners
// and port forwarders. Written from the shared loop and from REST request threads; one lock
// guards the list and is held only to append, empty or copy it. Never writes to the process log:
// a caller that wants a message in both places writes it to both, with the same text.
class ConsumerLogger {
  public:
    // With a serial and an event hub, each line appended and each clearing is published there as an
    // event of that device.
    explicit ConsumerLogger(std::string serial = {}, http::EventHub* events = nullptr)
        : _serial(std::move(serial)), _events(events) {}

    // Appends the message exactly as given: no time stamp, level or prefix.
    void log(std::string message);

    // A value that is not text is stored as its text form.
    template <typename T>
    requires(!std::convertible_to<const T&, std::string>) void log(const T& value) {
        log(util::text_form(value));
    }

    void clear();

    // A copy of the entries, oldest first; later logging does not change it.
    std::vector<std::string> get_list() const;

  private:
    const std::string _serial;
    http::EventHub* const _events;
    mutable std::mutex _lock;
    std::vector<std::string> _consumer_log_list;
};

}  // namespace telvane::device
