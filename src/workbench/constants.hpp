// The workbench's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <chrono>
#include <cstddef>

namespace telvane::workbench {

// The phone's log, live.
// Lines kept for a backlog, and at most this much of their text.
inline constexpr std::size_t LOGCAT_RING_LINES = 5000;
inline constexpr std::size_t LOGCAT_RING_BYTES = std::size_t{8} * 1024 * 1024;
// The most a viewer may ask for.
inline constexpr std::size_t LOGCAT_MAX_BACKLOG = LOGCAT_RING_LINES;
// A longer line is cut.
inline constexpr std::size_t LOGCAT_LINE_LIMIT = std::size_t{8} * 1024;
// The lengths of the tag and grep filters.
inline constexpr std::size_t LOGCAT_MAX_TAG = 128;
inline constexpr std::size_t LOGCAT_MAX_GREP = 256;
// Viewers of one phone, and in all.
inline constexpr std::size_t LOGCAT_VIEWERS_PER_PHONE = 16;
inline constexpr std::size_t LOGCAT_VIEWERS = 64;
// A viewer's queue; lines beyond it are counted as missed.
inline constexpr std::size_t LOGCAT_QUEUE_LINES = 2000;
inline constexpr std::size_t LOGCAT_QUEUE_BYTES = std::size_t{1} * 1024 * 1024;
// A phone's stream after its last viewer left.
inline constexpr std::chrono::seconds LOGCAT_IDLE_END{30};
// How often a phone's stream asks whether the phone is still registered.
inline constexpr std::chrono::seconds LOGCAT_REGISTERED_CHECK{1};
// A write stuck this long drops the viewer.
inline constexpr std::chrono::seconds LOGCAT_WRITE_LIMIT{60};
// A comment line after this long without a line.
inline constexpr std::chrono::seconds LOGCAT_KEEP_ALIVE{15};
// The least time between two writes to a viewer: lines close together leave in one write.
inline constexpr std::chrono::milliseconds LOGCAT_WRITE_GAP{5};
// Opening the phone's log stream.
inline constexpr std::chrono::seconds LOGCAT_OPEN_LIMIT{10};
// The download of the phone's log buffer.
inline constexpr std::size_t LOGCAT_DUMP_BYTES = std::size_t{16} * 1024 * 1024;
inline constexpr std::chrono::seconds LOGCAT_DUMP_LIMIT{20};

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

// Keys, text, rotation, screenshot.
// The longest text typed into the phone at once, in characters (code points).
inline constexpr std::size_t MAX_TEXT_CHARACTERS = 1000;
// The largest screenshot read from the phone; a phone's PNG is a few MiB at most.
inline constexpr std::size_t MAX_SCREENSHOT_BYTES = std::size_t{32} * 1024 * 1024;
// How much longer than the phone's shell time-out a request waits for the loop's answer.
inline constexpr std::chrono::seconds ANSWER_GRACE{5};
// HTTP status of a phone (or its adb) that refused or did not answer.
inline constexpr int PHONE_REFUSED_CODE = 502;

}  // namespace telvane::workbench
