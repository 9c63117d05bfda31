// A multicast DNS responder for one DNS-SD service record, on the host's avahi-daemon.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace telvane::net {

// One DNS-SD service instance in its wire names, trailing dots included:
// name "Telvane:X._rfb._tcp.local." (the instance label, then the type), type "_rfb._tcp.local.",
// server "X.local.". The instance label is taken as it is, dots and all; the server's dots
// separate its labels.
struct ServiceInfo {
    std::string type;
    std::string name;
    std::string server;
    boost::asio::ip::address_v4 address;
    int port = 0;
};

// A failed registration or withdrawal; `code` is avahi's error number.
class MdnsError : public std::runtime_error {
  public:
    MdnsError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
    int code;
};

// Owns an avahi client on a poll thread of its own (avahi's threaded poll) and at most one
// registered record. The client is created with AVAHI_CLIENT_NO_FAIL: without a running daemon it
// waits for one, and without a system bus it does not exist at all; neither fails construction,
// registrations fail instead. When a daemon appears, or comes back after going away (a fresh
// client is made then, on the same bus), a record still wanted is registered with it.
//
// The operations are called from one thread at a time (the shared loop's) and never from avahi's
// poll thread. They make short D-Bus calls to the daemon under avahi's poll lock, which also
// guards every field below against the poll thread's callbacks.
class MdnsResponder {
  public:
    MdnsResponder();
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // Publishes the record (replacing an earlier one) and completes once the daemon has probed
    // that its names are unique and announced them. Throws MdnsError when the record is refused
    // (an invalid name, a name conflict, no daemon, a closed responder) or when probing has not
    // ended within `wait`; in that last case the daemon carries on and may still announce it.
    // Waits on a timer of the calling coroutine's executor, which must outlive the wait and not
    // run handlers on two threads at once.
    boost::asio::awaitable<void> register_service(const ServiceInfo& info, std::chrono::milliseconds wait);

    // Withdraws the record: the daemon announces it with a lifetime of zero. A record that is not
    // registered is no error. Throws MdnsError for any other failure.
    void unregister_service(const ServiceInfo& info);

    // Ends the poll thread and the client; a record still registered is withdrawn by the daemon
    // when the client goes. Idempotent; the destructor calls it.
    void close();

  private:
    struct Waiter;

    static void _client_callback(AvahiClient* client, AvahiClientState state, void* self);
    static void _group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
    static void _reconnect_callback(AvahiTimeout* timeout, void* self);

    // All with the poll lock held (or before the poll thread runs).
    int _publish(AvahiClient* client);
    int _add_entries();
    void _drop_group();
    void _settle(int code);

    AvahiThreadedPoll* _poll = nullptr;
    AvahiClient* _client = nullptr;
    AvahiEntryGroup* _group = nullptr;
    AvahiTimeout* _reconnect = nullptr;
    int _client_error = 0;  // why there is no client
    std::unique_ptr<ServiceInfo> _record;
    bool _wanted = false;     // registered by the caller and not withdrawn since
    bool _published = false;  // the record's entries are committed in `_group`
    std::shared_ptr<Waiter> _pending;
};

}  // namespace telvane::net
