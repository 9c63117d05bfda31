#include "http/connection_table.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "http/constants.hpp"

namespace telvane::http {

ConnectionLimits connection_limits_for(std::uint64_t descriptors) {
    const std::uint64_t share = descriptors / CONNECTIONS_SHARE_OF_DESCRIPTORS;
    const auto total =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(share, MIN_CONNECTIONS, MAX_CONNECTIONS_CAP));
    return {total, std::min(MAX_CONNECTIONS_PER_ADDRESS, total / 2)};
}

std::uint64_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur;
}

ConnectionTable::Place::~Place() {
    _table._leave(*this);
}

void ConnectionTable::Place::idle() {
    _table._set_idle(*this, true);
}

bool ConnectionTable::Place::busy() {
    std::lock_guard hold(_table._lock);
    if (_shut) return false;
    if (_idle) {
        _table._by_address[_address].idle.erase(_in_idle);
        _idle = false;
    }
    return true;
}

void ConnectionTable::_set_idle(Place& place, bool idle) {
    std::lock_guard hold(_lock);
    if (place._shut || place._idle == idle) return;
    auto& list = _by_address[place._address].idle;
    if (idle) {
        place._in_idle = list.insert(list.end(), &place);
    } else {
        list.erase(place._in_idle);
    }
    place._idle = idle;
}

void ConnectionTable::_uncount(const boost::asio::ip::address& address) {
    --_total;
    const auto found = _by_address.find(address);
    if (found == _by_address.end()) return;
    if (--found->second.count == 0 && found->second.idle.empty()) _by_address.erase(found);
}

void ConnectionTable::_leave(Place& place) {
    std::lock_guard hold(_lock);
    if (place._shut) return;  // uncounted when it was chosen
    if (place._idle) _by_address[place._address].idle.erase(place._in_idle);
    _uncount(place._address);
}

bool ConnectionTable::_shut_oldest_idle(PerAddress& entry) {
    if (entry.idle.empty()) return false;
    Place& oldest = *entry.idle.front();
    entry.idle.pop_front();
    oldest._idle = false;
    oldest._shut = true;
    // Its session waits in a read on another thread, which now ends; the socket is still open,
    // since its place lives.
    ::shutdown(oldest._socket, SHUT_RDWR);
    _uncount(oldest._address);
    return true;
}

ConnectionTable::Admission ConnectionTable::enter(const boost::asio::ip::address& address, int socket) {
    std::lock_guard hold(_lock);
    Admission admission;
    PerAddress& own = _by_address[address];
    if (own.count >= _limits.per_address) {
        if (!_shut_oldest_idle(own)) {
            if (own.count == 0 && own.idle.empty()) _by_address.erase(address);
            return admission;
        }
        admission.closed_idle = true;
    } else if (_total >= _limits.total) {
        // The address that holds the most connections gives one up.
        PerAddress* largest = nullptr;
        for (auto& [peer, entry] : _by_address) {
            if (!entry.idle.empty() && (!largest || entry.count > largest->count)) largest = &entry;
        }
        if (!largest || !_shut_oldest_idle(*largest)) {
            if (own.count == 0 && own.idle.empty()) _by_address.erase(address);
            return admission;
        }
        admission.closed_idle = true;
    }
    // `own` may have been erased by the shutdown above (when it gave up its last): look it up again.
    PerAddress& entry = _by_address[address];
    ++entry.count;
    ++_total;
    admission.place.reset(new Place(*this, address, socket));
    // Idle from the start: it waits for its first request, and the accept may outrun the session
    // that will read it.
    admission.place->_idle = true;
    admission.place->_in_idle = entry.idle.insert(entry.idle.end(), admission.place.get());
    return admission;
}

std::size_t ConnectionTable::size() const {
    std::lock_guard hold(_lock);
    return _total;
}

std::size_t ConnectionTable::size(const boost::asio::ip::address& address) const {
    std::lock_guard hold(_lock);
    const auto found = _by_address.find(address);
    return found == _by_address.end() ? 0 : found->second.count;
}

}  // namespace telvane::http

namespace telvane::http {

std::size_t ConnectionTable::idle_size() const {
    std::lock_guard hold(_lock);
    std::size_t idle = 0;
    for (const auto& [address, entry] : _by_address)
        idle += entry.idle.size();
    return idle;
}

}  // namespace telvane::http
