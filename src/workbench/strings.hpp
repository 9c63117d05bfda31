// The workbench module's texts: LOG_... texts are log formats whose {} are filled by the logger;
// the other texts carry {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::workbench {

inline constexpr const char* LOG_HEALTH_READ_ERROR = "Error reading the health of device {}";
inline constexpr const char* LOG_HEALTH_TASK_ERROR = "Error in the health monitor";
inline constexpr const char* RESPONSE_HEALTH_NOT_FOUND = "Device {} not found";
inline constexpr const char* RESPONSE_HEALTH_NOT_READ = "The health of device {} could not be read in time";

}  // namespace telvane::workbench
