// The workbench module's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <chrono>
#include <cstddef>

namespace telvane::workbench {

// How often a registered phone's health is read.
inline constexpr std::chrono::seconds HEALTH_PERIOD{30};
// How often the health monitor looks for phones that are due (and for phones that came or went).
inline constexpr std::chrono::milliseconds HEALTH_TICK{1000};
// The time limit of one reading of a phone's health (the whole shell command line).
inline constexpr double HEALTH_READ_TIMEOUT = 10;
// The most of a health reading's output that is kept (bytes); the rest is not read.
inline constexpr std::size_t HEALTH_OUTPUT_LIMIT = std::size_t{64} * 1024;
// The status of an answer for which no reading ended in time (the gateway stops).
inline constexpr int SERVICE_UNAVAILABLE_CODE = 503;
// How many requests may wait at once for one phone's reading; more are answered the last reading.
inline constexpr std::size_t HEALTH_WAITERS_LIMIT = 32;

}  // namespace telvane::workbench
