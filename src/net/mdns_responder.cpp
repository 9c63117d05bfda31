#include "net/mdns_responder.hpp"

#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <vector>

namespace telvane::net {

namespace {

// Holds the poll lock for a scope. Not for avahi's poll thread, whose callbacks already hold it.
class PollLock {
  public:
    explicit PollLock(AvahiThreadedPoll* poll) : _poll(poll) { avahi_threaded_poll_lock(_poll); }
    ~PollLock() { avahi_threaded_poll_unlock(_poll); }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

  private:
    AvahiThreadedPoll* _poll;
};

std::string error_text(int code) {
    return avahi_strerror(code);
}

// Errors that mean the daemon holds nothing of ours, so there is nothing to withdraw.
bool means_not_registered(int code) {
    return code == AVAHI_ERR_BAD_STATE || code == AVAHI_ERR_DISCONNECTED || code == AVAHI_ERR_NO_DAEMON;
}

// The labels of a dotted name (one final dot allowed), each escaped for avahi so that a backslash
// or a byte outside [A-Za-z0-9_-] of the name is taken literally. Empty when a label is empty or
// the name holds a NUL byte.
std::optional<std::string> escaped_host_name(std::string name) {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    if (!name.empty() && name.back() == '.') name.pop_back();
    std::string result;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = std::min(name.find('.', begin), name.size());
        if (end == begin) return std::nullopt;
        std::vector<char> buffer(4 * (end - begin) + 1);
        char* out = buffer.data();
        std::size_t room = buffer.size();
        if (!avahi_escape_label(name.data() + begin, end - begin, &out, &room)) return std::nullopt;
        if (!result.empty()) result += '.';
        result.append(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
        if (end == name.size()) return result;
        begin = end + 1;
    }
}

// "_rfb._tcp.local." -> {"_rfb._tcp", "local"}: the service and protocol labels, then the domain.
std::optional<std::pair<std::string, std::string>> split_type(std::string type) {
    if (!type.empty() && type.back() == '.') type.pop_back();
    const std::size_t first = type.find('.');
    if (first == std::string::npos) return std::nullopt;
    const std::size_t second = type.find('.', first + 1);
    if (second == std::string::npos) return std::nullopt;
    return std::pair{type.substr(0, second), type.substr(second + 1)};
}

}  // namespace

// The completion of one register_service, handed from the poll thread to the caller's executor.
struct MdnsResponder::Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : executor(executor), timer(executor) {}
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer timer;  // touched only on `executor`
    std::optional<int> result;
};

MdnsResponder::MdnsResponder() {
    _poll = avahi_threaded_poll_new();
    if (!_poll) throw std::bad_alloc();
    const AvahiPoll* api = avahi_threaded_poll_get(_poll);
    _reconnect = api->timeout_new(api, nullptr, &MdnsResponder::_reconnect_callback, this);
    if (!_reconnect) {
        avahi_threaded_poll_free(_poll);
        throw std::bad_alloc();
    }
    _client =
        avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &MdnsResponder::_client_callback, this, &_client_error);
    if (avahi_threaded_poll_start(_poll) < 0) {
        close();
        throw std::runtime_error("cannot start the multicast DNS poll thread");
    }
}

MdnsResponder::~MdnsResponder() {
    close();
}

boost::asio::awaitable<void> MdnsResponder::register_service(const ServiceInfo& info,
                                                             std::chrono::milliseconds wait) {
    // close(), also from a destructor, settles a pending wait; after a settled wait nothing of
    // the caller's or of this object is read, so the name is kept here.
    const std::string name = info.name;
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    waiter->timer.expires_after(wait);
    if (!_poll) throw MdnsError(AVAHI_ERR_BAD_STATE, "the multicast DNS responder is closed");
    {
        PollLock lock(_poll);
        _settle(AVAHI_ERR_NO_CHANGE);
        _drop_group();
        _record = std::make_unique<ServiceInfo>(info);
        _wanted = true;
        _pending = waiter;
        if (!_client) {
            _settle(_client_error);
        } else {
            switch (avahi_client_get_state(_client)) {
                case AVAHI_CLIENT_S_RUNNING:
                    if (const int error = _publish(_client); error != AVAHI_OK) _settle(error);
                    break;
                case AVAHI_CLIENT_S_REGISTERING:
                case AVAHI_CLIENT_S_COLLISION:
                    break;  // the daemon is settling its own host name; RUNNING publishes
                default:
                    _settle(AVAHI_ERR_NO_DAEMON);
            }
        }
    }
    co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!waiter->result) {
        if (_poll) {
            PollLock lock(_poll);
            if (_pending == waiter) _pending.reset();
        }
        throw MdnsError(AVAHI_ERR_TIMEOUT, "probing " + name + " did not end in time");
    }
    if (*waiter->result != AVAHI_OK)
        throw MdnsError(*waiter->result, "cannot register " + name + ": " + error_text(*waiter->result));
}

void MdnsResponder::unregister_service(const ServiceInfo& info) {
    if (!_poll) return;
    PollLock lock(_poll);
    if (!_record || _record->name != info.name) return;
    _wanted = false;
    _settle(AVAHI_ERR_NO_CHANGE);
    int error = AVAHI_OK;
    if (_group && _published) error = avahi_entry_group_reset(_group);
    _drop_group();
    if (error != AVAHI_OK && !means_not_registered(error))
        throw MdnsError(error, "cannot withdraw " + info.name + ": " + error_text(error));
}

void MdnsResponder::close() {
    if (!_poll) return;
    // After the join no callback runs, so nothing below needs the lock.
    avahi_threaded_poll_stop(_poll);
    _settle(AVAHI_ERR_BAD_STATE);
    _wanted = false;
    // Freeing the client first closes its connection: the daemon then withdraws what it held.
    if (_client) avahi_client_free(_client);
    _client = nullptr;
    _group = nullptr;
    _published = false;
    avahi_threaded_poll_free(_poll);  // frees `_reconnect` too
    _poll = nullptr;
}

void MdnsResponder::_client_callback(AvahiClient* client, AvahiClientState state, void* self) {
    auto& responder = *static_cast<MdnsResponder*>(self);
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (responder._wanted && !responder._published) {
                if (const int error = responder._publish(client); error != AVAHI_OK) responder._settle(error);
            }
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon renames itself and drops its records; ours follow once it runs again.
            if (responder._group && responder._published) avahi_entry_group_reset(responder._group);
            responder._published = false;
            break;
        case AVAHI_CLIENT_FAILURE: {
            const int error = avahi_client_errno(client);
            responder._settle(error);
            responder._published = false;
            if (error == AVAHI_ERR_DISCONNECTED) {
                // The client cannot be freed inside its own callback: a fresh one is made from the
                // poll loop right after.
                const AvahiPoll* api = avahi_threaded_poll_get(responder._poll);
                timeval now{};
                api->timeout_update(responder._reconnect, &now);
            }
            break;
        }
        case AVAHI_CLIENT_CONNECTING:
            break;
    }
}

void MdnsResponder::_group_callback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    auto& responder = *static_cast<MdnsResponder*>(self);
    if (group != responder._group) return;
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            responder._settle(AVAHI_OK);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another responder owns one of the names: withdraw and report, no new name is chosen.
            avahi_entry_group_reset(group);
            responder._published = false;
            responder._settle(AVAHI_ERR_COLLISION);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            responder._published = false;
            responder._settle(avahi_client_errno(avahi_entry_group_get_client(group)));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
    }
}

void MdnsResponder::_reconnect_callback(AvahiTimeout* timeout, void* self) {
    auto& responder = *static_cast<MdnsResponder*>(self);
    const AvahiPoll* api = avahi_threaded_poll_get(responder._poll);
    api->timeout_update(timeout, nullptr);
    if (!responder._client || avahi_client_get_state(responder._client) != AVAHI_CLIENT_FAILURE) return;
    // Entry groups belong to their client and go with it. The new client may call back before
    // it is returned, with itself as argument.
    avahi_client_free(responder._client);
    responder._client = nullptr;
    responder._group = nullptr;
    responder._published = false;
    responder._client = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &MdnsResponder::_client_callback, self,
                                         &responder._client_error);
}

int MdnsResponder::_publish(AvahiClient* client) {
    if (!_group) {
        _group = avahi_entry_group_new(client, &MdnsResponder::_group_callback, this);
        if (!_group) return avahi_client_errno(client);
    }
    int error = _add_entries();
    if (error == AVAHI_OK) error = avahi_entry_group_commit(_group);
    if (error != AVAHI_OK) {
        avahi_entry_group_reset(_group);
        return error;
    }
    _published = true;
    return AVAHI_OK;
}

int MdnsResponder::_add_entries() {
    const ServiceInfo& info = *_record;
    const auto type = split_type(info.type);
    if (!type) return AVAHI_ERR_INVALID_SERVICE_TYPE;
    const std::string suffix = "." + info.type;
    if (info.name.size() <= suffix.size() || !info.name.ends_with(suffix))
        return AVAHI_ERR_INVALID_SERVICE_NAME;
    // The instance label goes to avahi unescaped; a NUL would cut it short.
    const std::string instance = info.name.substr(0, info.name.size() - suffix.size());
    if (instance.find('\0') != std::string::npos) return AVAHI_ERR_INVALID_SERVICE_NAME;
    const auto host = escaped_host_name(info.server);
    if (!host) return AVAHI_ERR_INVALID_HOST_NAME;
    if (info.port < 0 || info.port > 65535) return AVAHI_ERR_INVALID_PORT;

    AvahiAddress address{};
    address.proto = AVAHI_PROTO_INET;
    const auto bytes = info.address.to_bytes();  // network order
    static_assert(sizeof bytes == sizeof address.data.ipv4.address);
    std::memcpy(&address.data.ipv4.address, bytes.data(), bytes.size());

    // Without NO_REVERSE the daemon refuses the address: its own host name owns the reverse name.
    int error = avahi_entry_group_add_address(_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                              AVAHI_PUBLISH_NO_REVERSE, host->c_str(), &address);
    if (error != AVAHI_OK) return error;
    return avahi_entry_group_add_service_strlst(
        _group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{}, instance.c_str(),
        type->first.c_str(), type->second.c_str(), host->c_str(), static_cast<uint16_t>(info.port), nullptr);
}

void MdnsResponder::_drop_group() {
    // Freeing a group the daemon still holds withdraws its entries there.
    if (_group) avahi_entry_group_free(_group);
    _group = nullptr;
    _published = false;
}

void MdnsResponder::_settle(int code) {
    if (!_pending) return;
    auto waiter = std::move(_pending);
    _pending.reset();
    boost::asio::post(waiter->executor, [waiter, code] {
        waiter->result = code;
        // Also completes a wait that starts after this.
        waiter->timer.expires_after(std::chrono::steady_clock::duration::zero());
    });
}

}  // namespace telvane::net
