// The registry of open screen bridges (browser viewers of a phone's VNC server), by serial: it
// bounds the viewers of a device and lets automation stop and gateway stop close them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace telvane::screen {

// Process-wide. Safe from any thread. A bridge holds a Ticket while it lives; closing calls the
// ticket's close function, which must not block (it posts the close to the bridge's own strand).
class ScreenBridges {
  public:
    static constexpr std::size_t MAX_VIEWERS_PER_DEVICE = 4;

    class Ticket {
      public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

      private:
        friend class ScreenBridges;
        Ticket(ScreenBridges& owner, std::string serial, std::size_t id)
            : _owner(owner), _serial(std::move(serial)), _id(id) {}
        ScreenBridges& _owner;
        const std::string _serial;
        const std::size_t _id;
    };

    static ScreenBridges& instance();

    // A place among the device's viewers, or nullptr when it already has MAX_VIEWERS_PER_DEVICE.
    // `close` is called at most once, from `close` or `close_all`, while the ticket lives.
    std::unique_ptr<Ticket> enter(const std::string& serial, std::function<void()> close);

    // Asks every bridge of the device (or of every device) to close; does not wait for them.
    void close(const std::string& serial);
    void close_all();

    std::size_t count(const std::string& serial) const;
    // The viewers of every device.
    std::size_t total() const;

    ScreenBridges() = default;
    ScreenBridges(const ScreenBridges&) = delete;
    ScreenBridges& operator=(const ScreenBridges&) = delete;

  private:
    void _leave(const std::string& serial, std::size_t id);

    mutable std::mutex _lock;
    std::size_t _next_id = 0;                                                      // guarded by _lock
    std::map<std::string, std::map<std::size_t, std::function<void()>>> _bridges;  // guarded by _lock
};

}  // namespace telvane::screen
