// Logging "with details": an ERROR record whose message is followed on the next line by the
// description of the failure that was caught.
#pragma once

#include <spdlog/logger.h>

#include <exception>
#include <string>
#include <string_view>

namespace telvane {

// "<type>: <what()>" for the exception, or a fixed text for a non-standard one.
std::string describe_exception(const std::exception_ptr& error);

void log_with_details(spdlog::logger& logger, std::string_view message, const std::exception_ptr& error);

// Logs the exception currently being handled; call only inside a catch block.
void log_with_details(spdlog::logger& logger, std::string_view message);

}  // namespace telvane
