// Turns on host files: an asynchronous lock per file path, so that coroutines that write, use and
// remove the same host file one after another never interleave, whichever object or loop runs them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace telvane::util {

// Thread-safe. A coroutine waits for its turn without blocking its thread; turns on one key are
// granted in the order they were asked for. The waiting coroutine is resumed on its own executor.
// A waiting take cannot be cancelled: it waits until the holder before it is done.
class FileTurns {
  public:
    // Holding the turn on one key; released on destruction. Move-only.
    class Turn {
      public:
        Turn() = default;
        Turn(FileTurns* owner, std::string key) : _owner(owner), _key(std::move(key)) {}
        Turn(Turn&& other) noexcept
            : _owner(std::exchange(other._owner, nullptr)), _key(std::move(other._key)) {}
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

      private:
        FileTurns* _owner = nullptr;
        std::string _key;
    };

    FileTurns();
    ~FileTurns();
    FileTurns(const FileTurns&) = delete;
    FileTurns& operator=(const FileTurns&) = delete;

    // A coroutine waiting for its turn (defined in the source file).
    struct Waiter;

    // The process-wide instance for host files.
    static FileTurns& host_files();

    // Waits until no one else holds the turn on `key`, then holds it. Never completes inline: the
    // caller is resumed through its executor.
    boost::asio::awaitable<Turn> take(std::string key);

  private:
    void _release(const std::string& key);

    std::mutex _lock;
    // A key is present while its turn is held, with those waiting for it in order.
    std::map<std::string, std::deque<std::unique_ptr<Waiter>>> _held;
};

}  // namespace telvane::util
