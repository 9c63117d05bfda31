// The multicast DNS announcement of one device's VNC server while automation runs on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "device/automation_service.hpp"
#include "net/mdns_responder.hpp"

namespace telvane::automation {

// Owned by the AutomationManager's list of the run's services; one object serves one automation
// run. Announces the DNS-SD instance "Telvane:<serial>._rfb._tcp.local." at host "<serial>.local."
// with the given IPv4 address and port and no text properties. The record is fixed at
// construction; the responder it owns is created there too and closed by `stop`.
class ZeroConf : public device::AutomationService {
  public:
    // Throws boost::system::system_error when `ip_address` is not a dotted IPv4 address.
    ZeroConf(std::string serial, std::string ip_address, int port);

    // Registers the record and ends once it is announced. Never fails: a refused registration
    // (a name conflict, a serial that is no valid name, no avahi-daemon) leaves the device
    // unannounced, silently.
    boost::asio::awaitable<void> start() override;

    // Withdraws the record (a record that was never registered is no error) and closes the
    // responder, even when the withdrawal fails; that failure is then thrown.
    boost::asio::awaitable<void> stop() override;

  private:
    std::string _serial;
    int _port;
    std::string _ip_address;
    net::ServiceInfo _service_info;
    std::unique_ptr<net::MdnsResponder> _zero_conf;
};

}  // namespace telvane::automation
