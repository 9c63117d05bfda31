// A device's consumer log: the messages meant for the person using the device through the
// gateway, kept in memory, oldest first, until cleared or until the device is released.
#pragma once

#include <concepts>
#include <cstddef>
#include <deque>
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

    // Appends the message as given: no time stamp, level or prefix. A message longer than
    // MAX_LOGGED_TEXT_BYTES is cut there with a mark of what was left off (util::cut_text). Beyond
    // CONSUMER_LOG_MAX_LINES lines the oldest line is dropped.
    void log(std::string message);

    // A value that is not text is stored as its text form.
    template <typename T>
    requires(!std::convertible_to<const T&, std::string>) void log(const T& value) {
        log(util::text_form(value));
    }

    // Empties the log; it starts afresh, with no word of lines dropped before.
    void clear();

    // A copy of the entries, oldest first; later logging does not change it. Once lines were
    // dropped, the first entry says how many (CONSUMER_LOG_DROPPED_TEXT), before the lines kept.
    std::vector<std::string> get_list() const;

  private:
    const std::string _serial;
    http::EventHub* const _events;
    mutable std::mutex _lock;
    std::deque<std::string> _consumer_log_list;
    std::size_t _dropped = 0;  // the lines dropped since the log was created or cleared
};

}  // namespace telvane::device
