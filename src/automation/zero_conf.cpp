#include "automation/zero_conf.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "automation/constants.hpp"

namespace telvane::automation {

namespace {

net::ServiceInfo make_service_info(const std::string& serial, const std::string& ip_address, int port) {
    net::ServiceInfo info;
    info.type = ZERO_CONF_SERVICE_TYPE;
    info.name = ZERO_CONF_INSTANCE_PREFIX + serial + "." + ZERO_CONF_SERVICE_TYPE;
    info.server = serial + ZERO_CONF_HOST_DOMAIN;
    info.address = boost::asio::ip::make_address_v4(ip_address);
    info.port = port;
    return info;
}

}  // namespace

ZeroConf::ZeroConf(std::string serial, std::string ip_address, int port)
    : _serial(std::move(serial)),
      _port(port),
      _ip_address(std::move(ip_address)),
      _service_info(make_service_info(_serial, _ip_address, _port)),
      _zero_conf(std::make_unique<net::MdnsResponder>()) {}

boost::asio::awaitable<void> ZeroConf::start() {
    try {
        co_await _zero_conf->register_service(_service_info,
                                              std::chrono::seconds(ZERO_CONF_REGISTRATION_WAIT));
    } catch (const std::exception&) {
        // Not announced; the automation goes on without it.
    }
}

boost::asio::awaitable<void> ZeroConf::stop() {
    std::exception_ptr failure;
    try {
        _zero_conf->unregister_service(_service_info);
    } catch (...) {
        failure = std::current_exception();
    }
    _zero_conf->close();
    if (failure) std::rethrow_exception(failure);
    co_return;
}

}  // namespace telvane::automation
