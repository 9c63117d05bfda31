// The automation state of one device. Only automation changes it; it is not persisted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telvane::device {

enum class AutomationStatus { error, on, off, starting, stopping, resetting };

// True for the six members; false for any other value cast to the type.
bool is_automation_status(AutomationStatus status);

// The member's text value, equal to its name, as the REST maps show it; the number of a value
// that is no member.
std::string text_form(AutomationStatus status);

// The member whose text value is `text` exactly; nothing for any other text.
std::optional<AutomationStatus> automation_status_from_text(std::string_view text);

}  // namespace telvane::device
