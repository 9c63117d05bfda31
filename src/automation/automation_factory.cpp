#include "automation/automation_factory.hpp"

#include <memory>
#include <utility>

#include "automation/vnc_app_provisioner.hpp"
#include "automation/vnc_keyboard_provisioner.hpp"

namespace telvane::automation {

device::AutomationFactory make_automation_factory(AutomationEnvironment environment) {
    return [environment = std::move(environment)](
               const device::DeviceParts& parts) -> std::shared_ptr<device::DeviceAutomation> {
        auto keyboard = std::make_shared<VncKeyboardProvisioner>(parts.consumer_logger, parts.adb_interface,
                                                                 parts.settings, environment.logger);
        keyboard->set_retry_time_limit(environment.keyboard_retry_limit);
        auto vnc_app = std::make_shared<VncAppProvisioner>(parts.consumer_logger, parts.adb_interface,
                                                           parts.settings, environment.logger,
                                                           environment.apk_directory);
        return std::make_shared<AutomationManager>(parts.consumer_logger, parts.settings, parts.adb_interface,
                                                   parts.port_manager, parts.device_logger, std::move(keyboard),
                                                   std::move(vnc_app), environment);
    };
}

}  // namespace telvane::automation
