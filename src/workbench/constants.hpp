// The workbench's constants. Times are in seconds unless the name says otherwise.
#pragma once

#include <chrono>
#include <cstddef>

namespace telvane::workbench {

// The phone's log, live.
inline constexpr std::size_t LOGCAT_RING_LINES = 5000;                          // lines kept for a backlog
inline constexpr std::size_t LOGCAT_RING_BYTES = std::size_t{8} * 1024 * 1024;  // ... and their text
inline constexpr std::size_t LOGCAT_MAX_BACKLOG = LOGCAT_RING_LINES;     // the most a viewer may ask for
inline constexpr std::size_t LOGCAT_LINE_LIMIT = std::size_t{8} * 1024;  // a longer line is cut
inline constexpr std::size_t LOGCAT_MAX_TAG = 128;                       // the tag filter's length
inline constexpr std::size_t LOGCAT_MAX_GREP = 256;                      // the grep filter's length
inline constexpr std::size_t LOGCAT_VIEWERS_PER_PHONE = 16;
inline constexpr std::size_t LOGCAT_VIEWERS = 64;                                // in all
inline constexpr std::size_t LOGCAT_QUEUE_LINES = 2000;                          // a viewer's queue ...
inline constexpr std::size_t LOGCAT_QUEUE_BYTES = std::size_t{1} * 1024 * 1024;  // ... beyond: missed
inline constexpr std::chrono::seconds LOGCAT_IDLE_END{30};     // the stream after the last viewer
inline constexpr std::chrono::seconds LOGCAT_WRITE_LIMIT{60};  // a write stuck this long drops the viewer
inline constexpr std::chrono::seconds LOGCAT_KEEP_ALIVE{15};
inline constexpr std::chrono::milliseconds LOGCAT_WRITE_GAP{
    5};                                                       // the least time between two writes to a viewer
inline constexpr std::chrono::seconds LOGCAT_OPEN_LIMIT{10};  // opening the phone's log stream
// The download of the phone's log buffer.
inline constexpr std::size_t LOGCAT_DUMP_BYTES = std::size_t{16} * 1024 * 1024;
inline constexpr std::chrono::seconds LOGCAT_DUMP_LIMIT{20};

}  // namespace telvane::workbench
