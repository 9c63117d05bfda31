// The REST module's texts: LOG_... texts are log formats whose {} are filled by the logger; the
// other texts carry {} placeholders filled with fmt::format before use.
#pragma once

namespace telvane::rest {

// REST surface
inline constexpr const char* RESPONSE_POST_DOES_NOT_EXIST = "POST request does not exist";
inline constexpr const char* LOG_EXCEPTION_SHUTTING_DOWN = "Exception occurred shutting down Telvane: {}";
inline constexpr const char* RESPONSE_VERSION = "{} (Build: {})";
// Usage beacon and upgrade check
inline constexpr const char* LOG_BEACON_SEND_ERROR = "Error has occured sending beacon data";
inline constexpr const char* LOG_UPGRADE_CHECK_ERROR = "Error has occured checking for upgrade";

}  // namespace telvane::rest
