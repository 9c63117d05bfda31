// The phone's log, live, for any number of viewers: one log stream per phone over the adb socket,
// opened with the first viewer and closed a while after the last one left, its lines parsed, kept
// in a ring for the backlog of later viewers, and queued for every viewer whose filter takes them.
// A viewer's queue is bounded: lines beyond it are counted as missed, never kept.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "adb/shell_stream.hpp"
#include "workbench/constants.hpp"
#include "workbench/logcat_line.hpp"

namespace telvane::workbench {

struct LogcatLimits {
    std::size_t ring_lines = LOGCAT_RING_LINES;
    std::size_t ring_bytes = LOGCAT_RING_BYTES;
    std::size_t viewers_per_phone = LOGCAT_VIEWERS_PER_PHONE;
    std::size_t viewers = LOGCAT_VIEWERS;
    std::size_t queue_lines = LOGCAT_QUEUE_LINES;
    std::size_t queue_bytes = LOGCAT_QUEUE_BYTES;
    std::chrono::milliseconds idle_end = LOGCAT_IDLE_END;
    std::chrono::milliseconds registered_check = LOGCAT_REGISTERED_CHECK;
};

class LogcatFanout;

// One viewer's end. Dropping the last reference leaves the fan-out.
class LogcatViewer {
  public:
    ~LogcatViewer();
    LogcatViewer(const LogcatViewer&) = delete;
    LogcatViewer& operator=(const LogcatViewer&) = delete;

    struct Batch {
        std::string text;     // the wire text: a `missed` event first when lines were missed
        bool closed = false;  // the stream ended: nothing more will come
    };
    // Everything waiting; the next wake-up comes with the next line.
    Batch take();
    bool closed() const;

  private:
    friend class LogcatFanout;
    LogcatViewer(std::shared_ptr<LogcatFanout> fanout, std::string serial, LogcatFilter filter,
                 std::function<void()> wake)
        : _fanout(std::move(fanout)),
          _serial(std::move(serial)),
          _filter(std::move(filter)),
          _wake(std::move(wake)) {}
    // Queues the line's wire text, or counts it missed when the queue is full; answers whether
    // the viewer must be woken.
    bool _push(const std::string& text, std::size_t queue_lines, std::size_t queue_bytes);
    bool _close();

    const std::shared_ptr<LogcatFanout> _fanout;
    const std::string _serial;
    const LogcatFilter _filter;
    const std::function<void()> _wake;
    mutable std::mutex _lock;
    std::string _text;        // guarded by _lock
    std::size_t _lines = 0;   // guarded by _lock
    std::size_t _missed = 0;  // guarded by _lock
    bool _closed = false;     // guarded by _lock
    bool _woken = false;      // guarded by _lock
};

class LogcatFanout : public std::enable_shared_from_this<LogcatFanout> {
  public:
    // Opens the phone's log stream (the threadtime form); nullptr when it cannot be opened.
    using Opener =
        std::function<boost::asio::awaitable<std::unique_ptr<adb::ShellStream>>(std::string serial)>;

    // True while the phone is registered; asked on the loop.
    using Registered = std::function<bool(const std::string& serial)>;

    // The streams are opened and read on `loop`. A phone's stream ends (and its viewers with it)
    // when adb ends it (the phone went away) and, checked every registered_check, once
    // `registered` says the phone is no longer registered.
    static std::shared_ptr<LogcatFanout> make(boost::asio::any_io_executor loop, Opener opener,
                                              Registered registered, LogcatLimits limits = {});

    // A new viewer of the phone's log, its queue started with the last `backlog` lines of the
    // ring that the filter takes; the phone's stream opens when none is open. `wake` is called
    // from any thread, possibly under the fan-out's lock, when the queue gains lines or the viewer
    // is closed; it must not block nor call the fan-out or the viewer. nullptr when the phone or the gateway
    // has as many viewers as it may have, or after close_all.
    std::shared_ptr<LogcatViewer> join(const std::string& serial, const LogcatFilter& filter,
                                       std::size_t backlog, std::function<void()> wake);

    // Closes every viewer and stream and refuses new viewers (the gateway stops).
    void close_all();

    // Counts, for the tests and the metrics.
    std::size_t viewer_count() const;
    std::size_t stream_count() const;  // streams open or opening

  private:
    struct Kept {
        LogcatLine line;
        std::string text;  // its wire text
    };
    struct Feed {
        std::string serial;
        std::deque<Kept> ring;
        std::size_t ring_bytes = 0;
        std::list<LogcatViewer*> viewers;
        std::uint64_t idle_generation = 0;  // a later join or leave makes an armed idle end void
        bool stopping = false;
        adb::ShellStream* stream = nullptr;  // on the loop only, while read
        std::string partial;                 // on the loop only: a line not ended yet
    };

    LogcatFanout(boost::asio::any_io_executor loop, Opener opener, Registered registered, LogcatLimits limits)
        : _loop(std::move(loop)),
          _opener(std::move(opener)),
          _registered(std::move(registered)),
          _limits(limits) {}
    friend class LogcatViewer;
    void _leave(LogcatViewer* viewer);
    boost::asio::awaitable<void> _run(std::shared_ptr<Feed> feed);
    boost::asio::awaitable<void> _watch(std::shared_ptr<Feed> feed);
    // Parses, keeps and queues one line. Caller holds _lock; the viewers to wake are appended.
    void _line_locked(Feed& feed, std::string_view text, std::vector<LogcatViewer*>& wake);
    // Takes the feed out of the map and closes its stream on the loop. Caller holds _lock.
    void _stop_locked(const std::shared_ptr<Feed>& feed);
    void _arm_idle_end(const std::shared_ptr<Feed>& feed, std::uint64_t generation);

    const boost::asio::any_io_executor _loop;
    const Opener _opener;
    const Registered _registered;
    const LogcatLimits _limits;
    mutable std::mutex _lock;
    std::map<std::string, std::shared_ptr<Feed>> _feeds;  // guarded by _lock
    std::size_t _viewers = 0;                             // guarded by _lock
    bool _closed = false;                                 // guarded by _lock
};

// "event: line\ndata: {...}\n\n" for a line; "event: missed\ndata: {"count":N}\n\n".
std::string logcat_line_wire_text(const LogcatLine& line);
std::string logcat_missed_wire_text(std::size_t count);

}  // namespace telvane::workbench
