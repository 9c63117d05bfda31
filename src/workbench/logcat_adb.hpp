// The phone's log over the adb server's socket.
#pragma once

#include <string>

#include "workbench/logcat_fanout.hpp"

namespace telvane::workbench {

// Opens `command` on the phone as a shell stream (shell protocol when the phone speaks it) over
// the adb server of ANDROID_ADB_SERVER_PORT; the opening is bound by LOGCAT_OPEN_LIMIT. Failures
// throw (the fan-out and the download take a throw as a stream that could not be opened).
LogcatFanout::Opener adb_logcat_opener(std::string command);

}  // namespace telvane::workbench
