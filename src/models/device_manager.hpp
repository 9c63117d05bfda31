// The registry of attached devices and the one entry point through which the REST API reaches
// a device. Every operation answers at once with a result pair.
//
// This registry holds no devices yet: it answers every request as an empty registry does.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result_pair.hpp"

namespace telvane {

class PortManager;

class DeviceManager {
public:
    DeviceManager(std::filesystem::path logging_dir, bool debug, PortManager& port_manager,
                  std::shared_ptr<spdlog::logger> logger = process_log());

    ResultPair get_devices() const;
    ResultPair get_device(const std::string& serial) const;
    ResultPair get_device_action(const std::string& serial, const std::string& action) const;
    ResultPair post_device_action(const std::string& serial, const std::string& action);
    ResultPair update_settings(const std::string& serial, const nlohmann::ordered_json& settings);

    // Stops automation on every registered device, one after another.
    boost::asio::awaitable<void> shutdown_manager();

private:
    std::filesystem::path _logging_dir;
    bool _debug;
    PortManager& _port_manager;
    std::shared_ptr<spdlog::logger> _logger;
};

}  // namespace telvane
