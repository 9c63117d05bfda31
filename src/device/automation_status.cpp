#include "device/automation_status.hpp"

#include <array>
#include <utility>

namespace telvane::device {

namespace {

constexpr std::array<std::pair<AutomationStatus, std::string_view>, 6> NAMES = {{
    {AutomationStatus::error, "error"},
    {AutomationStatus::on, "on"},
    {AutomationStatus::off, "off"},
    {AutomationStatus::starting, "starting"},
    {AutomationStatus::stopping, "stopping"},
    {AutomationStatus::resetting, "resetting"},
}};

}  // namespace

bool is_automation_status(AutomationStatus status) {
    for (const auto& [member, name] : NAMES)
        if (member == status) return true;
    return false;
}

std::string text_form(AutomationStatus status) {
    for (const auto& [member, name] : NAMES)
        if (member == status) return std::string(name);
    return std::to_string(static_cast<int>(status));
}

std::optional<AutomationStatus> automation_status_from_text(std::string_view text) {
    for (const auto& [member, name] : NAMES)
        if (name == text) return member;
    return std::nullopt;
}

}  // namespace telvane::device
