// The REST server's open connections, by peer address. It bounds them in all and per address, so
// that a flood of connections cannot take the descriptors that device work needs. A connection
// that arrives over a bound takes the place of an idle one (one waiting for its next or first
// request, the one idle longest): of its own address at the per-address bound, else of the address that
// holds the most connections. When no such connection is idle, the new one is refused.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace telvane::http {

struct ConnectionLimits {
    std::size_t total = 0;
    std::size_t per_address = 0;
};

// The bounds for a process that may hold `descriptors` at once (see http/constants.hpp).
ConnectionLimits connection_limits_for(std::uint64_t descriptors);

// The process's soft descriptor limit (RLIMIT_NOFILE); a large number when it has none.
std::uint64_t descriptor_limit();

// Safe from any thread.
class ConnectionTable {
  public:
    // One open connection's entry; leaving it (destroying it) frees its place. It must be
    // destroyed before the connection's socket is closed or handed elsewhere: while it lives,
    // the table may shut the socket down from another thread.
    class Place {
      public:
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // The connection waits for its next request: it may be shut down to make room.
        void idle();
        // A request has begun to arrive. False when the connection was shut down to make room
        // meanwhile: it must end without handling the request.
        bool busy();

      private:
        friend class ConnectionTable;
        Place(ConnectionTable& table, boost::asio::ip::address address, int socket)
            : _table(table), _address(std::move(address)), _socket(socket) {}
        ConnectionTable& _table;
        const boost::asio::ip::address _address;
        const int _socket;
        // Guarded by the table's lock.
        bool _idle = false;
        bool _shut = false;  // chosen to make room: no longer counted
        std::list<Place*>::iterator _in_idle;
    };

    // What enter() did to make room, for the server's log.
    struct Admission {
        std::unique_ptr<Place> place;  // nullptr: refused
        bool closed_idle = false;      // an idle connection was shut down for it
    };

    explicit ConnectionTable(ConnectionLimits limits) : _limits(limits) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // A place for a new connection from `address` on the socket descriptor `socket`, making room
    // as the bounds require; the place starts idle (its first request has not come). A refused
    // connection is the caller's to close.
    Admission enter(const boost::asio::ip::address& address, int socket);

    const ConnectionLimits& limits() const { return _limits; }
    // Connections counted now, in all and from one address.
    std::size_t size() const;
    std::size_t size(const boost::asio::ip::address& address) const;
    // Of them, those waiting for their next request.
    std::size_t idle_size() const;

  private:
    struct PerAddress {
        std::size_t count = 0;
        std::list<Place*> idle;  // oldest first
    };
    void _leave(Place& place);
    void _set_idle(Place& place, bool idle);
    // Shuts down the oldest idle connection of `entry`; false when none is idle. Lock held.
    bool _shut_oldest_idle(PerAddress& entry);
    void _uncount(const boost::asio::ip::address& address);

    const ConnectionLimits _limits;
    mutable std::mutex _lock;
    std::size_t _total = 0;                                      // guarded by _lock
    std::map<boost::asio::ip::address, PerAddress> _by_address;  // guarded by _lock
};

}  // namespace telvane::http
