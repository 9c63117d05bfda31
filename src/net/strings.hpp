// The net module's texts: log formats whose {} are filled by the logger.
#pragma once

namespace telvane::net {

inline constexpr const char* LOG_RELAY_LISTEN_ERROR = "Cannot relay port {} at address {}: {}";
inline constexpr const char* LOG_RELAY_ACCEPT_ERROR = "Relay of port {} at address {} cannot accept: {}";
inline constexpr const char* LOG_RELAY_PEER_LIMIT =
    "Relay of port {} closes a connection from {}: {} connections are open from there (at most {}); further "
    "ones are closed without a record until one of them ends";
inline constexpr const char* LOG_RELAY_TASK_ERROR = "Error occurred relaying port {}";
inline constexpr const char* LOG_RELAY_THREAD_ERROR = "Error occurred on a relay thread";
// Port registry
inline constexpr const char* LOG_START_GATEWAY_PORT_CONFLICT_ERROR =
    "Connection to http://{}:{} is denied. Port {} is greater than the maximum allowed {}. Unable to start "
    "the "
    "gateway.";

}  // namespace telvane::net
