#include "net/mdns_daemon.hpp"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

namespace telvane::net {

MdnsDaemonStatus mdns_daemon_status() {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll) return {false, "out of memory"};
    int error = AVAHI_OK;
    // Without AVAHI_CLIENT_NO_FAIL the client fails at once when no daemon owns its bus name.
    AvahiClient* client =
        avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    MdnsDaemonStatus status;
    if (client) {
        const char* version = avahi_client_get_version_string(client);
        status = {true, version ? version : "avahi-daemon"};
        avahi_client_free(client);
    } else {
        status = {false, avahi_strerror(error)};
    }
    avahi_simple_poll_free(poll);
    return status;
}

}  // namespace telvane::net
