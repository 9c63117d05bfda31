#include "models/device_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "strings.hpp"

namespace telvane {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

DeviceManager::DeviceManager(std::filesystem::path logging_dir, bool debug, PortManager& port_manager,
                             std::shared_ptr<spdlog::logger> logger)
    : _logging_dir(std::move(logging_dir)), _debug(debug), _port_manager(port_manager), _logger(std::move(logger)) {}

ResultPair DeviceManager::get_devices() const { return {nlohmann::ordered_json::array(), SUCCESS_CODE}; }

ResultPair DeviceManager::get_device(const std::string& serial) const {
    _logger->info(LOG_ATTEMPTING_GET_DEVICE, serial);
    return {nlohmann::ordered_json::object(), NOT_FOUND_CODE};
}

ResultPair DeviceManager::get_device_action(const std::string& serial, const std::string& action) const {
    _logger->info(LOG_ATTEMPTING_GET_DEVICE_ACTION, serial, action);
    return {fmt::format(DEVICE_NOT_FOUND_ERROR, serial), NOT_FOUND_CODE};
}

ResultPair DeviceManager::post_device_action(const std::string& serial, const std::string& action) {
    _logger->info(LOG_ATTEMPTING_DEVICE_ACTION, serial, action);
    if (lower(action) != "add") return {fmt::format(DEVICE_NOT_FOUND_ERROR, serial), NOT_FOUND_CODE};
    return {fmt::format("Failed to take action for device {}", serial), SUCCESS_CODE};
}

ResultPair DeviceManager::update_settings(const std::string&, const nlohmann::ordered_json&) {
    return {nlohmann::ordered_json::object(), NOT_FOUND_CODE};
}

boost::asio::awaitable<void> DeviceManager::shutdown_manager() { co_return; }

}  // namespace telvane
