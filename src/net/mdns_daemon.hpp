// Whether the host's multicast DNS daemon (avahi-daemon) can be reached over D-Bus.
#pragma once

#include <string>

namespace telvane::net {

struct MdnsDaemonStatus {
    bool reachable = false;
    std::string detail;  // the daemon's version text when reachable, else why not
};

// Asks once, with a client of its own that is freed before it returns. Blocks for the D-Bus round
// trips (short; a bus that does not exist fails at once).
MdnsDaemonStatus mdns_daemon_status();

}  // namespace telvane::net
