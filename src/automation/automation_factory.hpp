// How the gateway's devices get their automation: the VNC server app's and the keyboard's
// provisioning and the automation manager, made from a device's parts once its log is open.
#pragma once

#include "automation/automation_manager.hpp"
#include "device/device_automation.hpp"

namespace telvane::automation {

device::AutomationFactory make_automation_factory(AutomationEnvironment environment);

}  // namespace telvane::automation
