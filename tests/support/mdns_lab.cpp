/*
 * Supplies the pieces of a private mDNS setup: a probe for a Unix socket, configuration texts for
 * a bus and for avahi-daemon, a Python browser script, and a reader for what that script prints.
 * Nothing here starts a process; the caller writes the texts out, runs the programs and directs
 * the script's output to the log that is read back.
 */
#include "support/mdns_lab.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>

#include "support/test_support.hpp"

namespace telvane::test {

bool connectable(const std::filesystem::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `copy` writes no terminating zero; the zeroed `address` supplies it, and the limit of one
    // less than the array keeps that last byte free.
    socket_path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    // A socket file alone does not make this succeed: one whose listener is gone refuses the
    // connection.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The policy has to grant owning the Avahi name and sending messages, since a bus denies both
// unless a rule allows them.
std::string bus_config(const std::filesystem::path& socket_path) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
           socket_path.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="org.freedesktop.Avahi"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

// The pid keeps host names of test processes running at once apart: prefix "lab" in process 4242
// gives "lab-4242".
std::string avahi_config(const std::string& interface, const std::string& host_prefix) {
    return "[server]\nhost-name=" + host_prefix + "-" + std::to_string(::getpid()) +
           "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interface +
           "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
}

// The optional record is registered before browsing begins. An Added event waits up to 3 seconds
// for the service's details; if none come, its line carries only event, name and type, so readers
// must not rely on `server` or `port` being there. The closing loop keeps the process alive until
// it is ended from outside.
const char* const MDNS_BROWSER_SCRIPT = R"(
import json, socket, sys, threading, time
from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

address, service_type = sys.argv[1], sys.argv[2]
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
said = threading.Lock()

# Events come from zeroconf's threads too: one write per line, under a lock, so that two events
# never share a line (print writes the text and its line end apart).
def say(**event):
    with said:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()

if len(sys.argv) > 3:
    name, server, port = sys.argv[3], sys.argv[4], int(sys.argv[5])
    zc.register_service(ServiceInfo(service_type, name, port=port, server=server,
                                    addresses=[socket.inet_aton(address)]))

def on_change(zeroconf, service_type, name, state_change):
    event = {"event": state_change.name, "name": name, "type": service_type}
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info:
            event.update(server=info.server, port=info.port,
                         addresses=info.parsed_addresses(IPVersion.V4Only),
                         properties={k.decode(): v.decode() if v is not None else None
                                     for k, v in info.properties.items()})
    say(**event)

browser = ServiceBrowser(zc, service_type, handlers=[on_change])
say(event="ready")
while True:
    time.sleep(3600)
)";

std::vector<std::string> browser_event_lines(const std::filesystem::path& log) {
    std::vector<std::string> events;
    std::istringstream lines(read_text_file(log));
    std::string line;
    // Reading a last line that lacks its line end sets eof, which drops it: a log of one full line
    // followed by `{"ev` yields one event. Lines not starting with a brace, such as a Python
    // traceback, are skipped.
    while (std::getline(lines, line) && !lines.eof())
        if (line.starts_with("{")) events.push_back(line);
    return events;
}

}  // namespace telvane::test
