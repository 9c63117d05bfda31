/*
 * Grants turns per key: a key's entry in the map is the lock itself, and its queue holds the
 * coroutines in line. A take either creates the entry and wakes its own waiter at once, or queues
 * the waiter. Releasing a Turn wakes the next waiter or erases the entry. One mutex guards the
 * map, and wake is called after it has been let go.
 */
#include "util/file_turns.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace telvane::util {

namespace asio = boost::asio;

struct FileTurns::Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
};

namespace {

template <typename Handler>
class HandlerWaiter final : public FileTurns::Waiter {
  public:
    explicit HandlerWaiter(Handler handler) : _handler(std::move(handler)) {}
    // Never runs the waiter on the releasing thread: it resumes through its own executor.
    void wake() override {
        const auto executor = asio::get_associated_executor(_handler);
        asio::post(executor, std::move(_handler));
    }

  private:
    Handler _handler;
};

}  // namespace

FileTurns::FileTurns() = default;
FileTurns::~FileTurns() = default;

FileTurns::Turn& FileTurns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        // Without this release, assigning over a held Turn would leave its old key held for good.
        if (_owner) _owner->_release(_key);
        _owner = std::exchange(other._owner, nullptr);
        _key = std::move(other._key);
    }
    return *this;
}

FileTurns::Turn::~Turn() {
    if (_owner) _owner->_release(_key);
}

FileTurns& FileTurns::host_files() {
    static FileTurns turns;
    return turns;
}

asio::awaitable<FileTurns::Turn> FileTurns::take(std::string key) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &key](auto handler) {
            auto waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
            {
                std::lock_guard lock(_lock);
                auto [queue, first] = _held.try_emplace(key);
                if (!first) {
                    queue->second.push_back(std::move(waiter));
                    return;
                }
            }
            waiter->wake();
        },
        asio::use_awaitable);
    // Being resumed means the key is already held for this coroutine, so the map needs no further
    // change.
    co_return Turn(this, std::move(key));
}

void FileTurns::_release(const std::string& key) {
    std::unique_ptr<Waiter> next;
    {
        std::lock_guard lock(_lock);
        const auto queue = _held.find(key);
        if (queue == _held.end()) return;
        // With A holding and B and C queued, A's release wakes B, B's wakes C, and C's finds the
        // queue empty and erases the entry.
        if (queue->second.empty()) {
            _held.erase(queue);
            return;
        }
        // The turn passes straight to the next in line: the key stays held.
        next = std::move(queue->second.front());
        queue->second.pop_front();
    }
    next->wake();
}

}  // namespace telvane::util
