// A multicast DNS lab for tests: a private system bus for an avahi-daemon of the test's own, and
// an independent mDNS browser (python-zeroconf) whose events the test reads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace telvane::test {

// True when something accepts connections at the Unix socket.
bool connectable(const std::filesystem::path& socket_path);

// A private system bus listening at `socket_path` that lets avahi-daemon own its name; nothing
// else of the host's.
std::string bus_config(const std::filesystem::path& socket_path);

// An avahi-daemon limited to `interface`, its host name `<host_prefix>-<pid>`.
std::string avahi_config(const std::string& interface, const std::string& host_prefix);

// An independent mDNS browser (python-zeroconf) that prints one JSON line per event: "ready",
// then Added (resolved: server, port, addresses, text properties) and Removed. Arguments: the
// address to browse on and the service type; with a name, server and port after the type, it
// first registers that record itself (a rival responder).
extern const char* const MDNS_BROWSER_SCRIPT;

// The browser's events written to `log` so far, one JSON text each; only whole lines count (the
// browser may be writing its last line right now).
std::vector<std::string> browser_event_lines(const std::filesystem::path& log);

}  // namespace telvane::test
