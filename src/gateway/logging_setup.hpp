// The process log: a console sink on standard error and the rotating file Telvane.log.
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "gateway/command_line.hpp"

namespace telvane::gateway {

// Installs the console and rotating file sinks of the process log.
void setup_logging(const Options& options);

// The process log.
std::shared_ptr<spdlog::logger> process_log();

// Flushes and closes every sink of the process log; later records are dropped.
void close_process_log();

}  // namespace telvane::gateway
