/*
 * Shares one log stream per phone among its viewers. `join` creates the feed of a serial or
 * attaches to the running one; `_run` reads the stream on the loop and cuts it into lines, and
 * `_line_locked` hands each line to the viewers whose filter takes it and to a bounded ring that
 * serves as backlog. A viewer queues text until its owner, called through `wake`, drains it with
 * `take`. The fan-out's `_lock` is taken before a viewer's own, never while holding one. A feed
 * ends through `_stop_locked`, whatever the cause.
 */
#include "workbench/logcat_fanout.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <vector>

namespace telvane::workbench {

namespace asio = boost::asio;

std::string logcat_line_wire_text(const LogcatLine& line) {
    // Compact JSON escapes line breaks, so the data stays on one `data:` line as server-sent
    // events need. Log bytes that are not valid UTF-8 are replaced; by default `dump` would throw
    // on them.
    return fmt::format("event: line\ndata: {}\n\n",
                       to_json(line).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string logcat_missed_wire_text(std::size_t count) {
    return fmt::format("event: missed\ndata: {{\"count\":{}}}\n\n", count);
}

// The viewer

LogcatViewer::~LogcatViewer() {
    _fanout->_leave(this);
}

LogcatViewer::Batch LogcatViewer::take() {
    std::lock_guard hold(_lock);
    Batch batch;
    if (_missed > 0) batch.text = logcat_missed_wire_text(_missed);
    batch.text += _text;
    batch.closed = _closed;
    _text.clear();
    _lines = 0;
    _missed = 0;
    // Arms the next wake: the first push after this take reports one again.
    _woken = false;
    return batch;
}

bool LogcatViewer::closed() const {
    std::lock_guard hold(_lock);
    return _closed;
}

bool LogcatViewer::_push(const std::string& text, std::size_t queue_lines, std::size_t queue_bytes) {
    std::lock_guard hold(_lock);
    if (_closed) return false;
    // A full queue drops the new line and counts it, keeping the older ones. With room for 1000
    // lines, 1003 pushes between two takes give 1000 lines and a missed count of 3. A line that
    // fills `queue_bytes` exactly still fits.
    if (_lines >= queue_lines || _text.size() + text.size() > queue_bytes) {
        ++_missed;
    } else {
        _text += text;
        ++_lines;
    }
    // True is returned once per `take`, so a burst of lines costs the owner one wake; the rest are
    // picked up by the same batch.
    if (_woken) return false;
    _woken = true;
    return true;
}

bool LogcatViewer::_close() {
    std::lock_guard hold(_lock);
    if (_closed) return false;
    _closed = true;
    return true;
}

// The fan-out

std::shared_ptr<LogcatFanout> LogcatFanout::make(asio::any_io_executor loop, Opener opener,
                                                 Registered registered, LogcatLimits limits) {
    return std::shared_ptr<LogcatFanout>(
        new LogcatFanout(std::move(loop), std::move(opener), std::move(registered), limits));
}

std::shared_ptr<LogcatViewer> LogcatFanout::join(const std::string& serial, const LogcatFilter& filter,
                                                 std::size_t backlog, std::function<void()> wake) {
    std::shared_ptr<LogcatViewer> viewer;
    bool woken = false;
    {
        std::lock_guard hold(_lock);
        // `_viewers` falls when a viewer is destroyed, not when its stream ends, so a closed
        // viewer still held by its owner counts against the limit.
        if (_closed || _viewers >= _limits.viewers) return nullptr;
        auto& feed = _feeds[serial];
        const bool start = !feed;
        if (start) {
            feed = std::make_shared<Feed>();
            feed->serial = serial;
        }
        if (feed->viewers.size() >= _limits.viewers_per_phone) return nullptr;
        viewer.reset(new LogcatViewer(shared_from_this(), serial, filter, std::move(wake)));
        // The last `backlog` lines the filter takes, oldest first.
        std::vector<const Kept*> chosen;
        // Walks from the newest line and stops at `backlog` matches. With a backlog of 2, a ring
        // of A B C D and a filter that takes A, C and D, it picks D and C, which the loop below
        // pushes as C, D. The pointers into the ring hold because `_lock` does.
        for (auto kept = feed->ring.rbegin(); kept != feed->ring.rend() && chosen.size() < backlog; ++kept) {
            if (filter.accepts(kept->line)) chosen.push_back(&*kept);
        }
        for (auto kept = chosen.rbegin(); kept != chosen.rend(); ++kept)
            woken = viewer->_push((*kept)->text, _limits.queue_lines, _limits.queue_bytes) || woken;
        // Added under the same lock as the backlog was copied, so no line falls between the two or
        // comes twice.
        feed->viewers.push_back(viewer.get());
        ++feed->idle_generation;
        ++_viewers;
        if (start) {
            asio::co_spawn(_loop, _run(feed), asio::detached);
            asio::co_spawn(_loop, _watch(feed), asio::detached);
        }
    }
    if (woken) viewer->_wake();
    return viewer;
}

void LogcatFanout::_leave(LogcatViewer* viewer) {
    std::lock_guard hold(_lock);
    // Comes before the lookup, because the feed may have ended already while the viewer still
    // counts.
    --_viewers;
    const auto found = _feeds.find(viewer->_serial);
    if (found == _feeds.end()) return;
    const std::shared_ptr<Feed> feed = found->second;
    feed->viewers.remove(viewer);
    if (feed->viewers.empty()) _arm_idle_end(feed, ++feed->idle_generation);
}

void LogcatFanout::_arm_idle_end(const std::shared_ptr<Feed>& feed, std::uint64_t generation) {
    // The handler holds a reference to its own timer; without it the timer would be destroyed on
    // return and the wait cancelled.
    auto timer = std::make_shared<asio::steady_timer>(_loop, _limits.idle_end);
    timer->async_wait([self = shared_from_this(), feed, generation, timer](const boost::system::error_code&) {
        std::lock_guard hold(self->_lock);
        // The generation tells a stale timer from the current one. A leave arms timer 2, a join
        // makes the generation 3 and the next leave arms timer 4; when timer 2 fires, the feed is
        // empty but 2 is not 4, so the feed keeps its full idle time from the last leave.
        if (feed->viewers.empty() && feed->idle_generation == generation) self->_stop_locked(feed);
    });
}

void LogcatFanout::_stop_locked(const std::shared_ptr<Feed>& feed) {
    const auto found = _feeds.find(feed->serial);
    // A newer feed may run under the same serial by now, so the entry is erased only when it is
    // this very feed.
    if (found != _feeds.end() && found->second == feed) _feeds.erase(found);
    if (feed->stopping) return;
    feed->stopping = true;
    // The stream is used on the loop only, so the close is posted there. When the stream is not
    // open yet the handler finds null, and `_run` sees `stopping` once the opening is done.
    asio::post(_loop, [feed] {
        if (feed->stream) feed->stream->close();
    });
}

void LogcatFanout::_line_locked(Feed& feed, std::string_view text, std::vector<LogcatViewer*>& wake) {
    Kept kept{parse_threadtime(text.substr(0, LOGCAT_LINE_LIMIT)), {}};
    // Formatted once here; the viewers and the ring use the same text, and its size is what
    // `ring_bytes` counts.
    kept.text = logcat_line_wire_text(kept.line);
    for (LogcatViewer* viewer : feed.viewers) {
        if (viewer->_filter.accepts(kept.line) &&
            viewer->_push(kept.text, _limits.queue_lines, _limits.queue_bytes))
            wake.push_back(viewer);
    }
    feed.ring_bytes += kept.text.size();
    feed.ring.push_back(std::move(kept));
    // Drops the oldest lines until both bounds hold. A single line larger than `ring_bytes`
    // empties the ring, itself included.
    while (!feed.ring.empty() &&
           (feed.ring.size() > _limits.ring_lines || feed.ring_bytes > _limits.ring_bytes)) {
        feed.ring_bytes -= feed.ring.front().text.size();
        feed.ring.pop_front();
    }
}

asio::awaitable<void> LogcatFanout::_run(std::shared_ptr<Feed> feed) {
    std::unique_ptr<adb::ShellStream> stream;
    try {
        stream = co_await _opener(feed->serial);
    } catch (const std::exception&) {
        // A failed opening goes on to the end of this function, where the viewers are told that
        // the stream is closed.
        stream.reset();
    }
    bool stopping = false;
    {
        std::lock_guard hold(_lock);
        stopping = feed->stopping;
    }
    if (stream && !stopping) {
        feed->stream = stream.get();
        for (;;) {
            std::optional<std::string> bytes;
            try {
                bytes = co_await stream->read_some();
            } catch (const std::exception&) {
                bytes.reset();
            }
            if (!bytes) break;
            std::vector<LogcatViewer*> wake;
            {
                std::lock_guard hold(_lock);
                // The end of a chunk need not be the end of a line. With "ab" left over and
                // "c\nde\nf" read, the lines are "abc" and "de", and "f" waits for the next chunk.
                feed->partial += *bytes;
                std::size_t at = 0;
                for (;;) {
                    const auto end = feed->partial.find('\n', at);
                    if (end == std::string::npos) break;
                    _line_locked(*feed, std::string_view(feed->partial).substr(at, end - at), wake);
                    at = end + 1;
                }
                feed->partial.erase(0, at);
                // A line without an end that grows past the bound is taken as it is.
                if (feed->partial.size() > LOGCAT_LINE_LIMIT) {
                    _line_locked(*feed, feed->partial, wake);
                    feed->partial.clear();
                }
                if (feed->stopping) wake.clear();
                // A wake only posts to the viewer's strand: safe under the lock, which keeps the
                // viewers from leaving meanwhile.
                for (LogcatViewer* viewer : wake)
                    viewer->_wake();
            }
        }
        // Cleared before the stream is destroyed with this coroutine, since a close posted by
        // `_stop_locked` may still run later and look at the pointer.
        feed->stream = nullptr;
        stream->close();
    }
    // The stream ended (the phone went away, the gateway stops, or no viewer is left): every
    // viewer still there is told so.
    std::lock_guard hold(_lock);
    _stop_locked(feed);
    for (LogcatViewer* viewer : feed->viewers) {
        if (viewer->_close()) viewer->_wake();
    }
    // The feed holds bare pointers; it must let go of them here, as `_leave` no longer finds this
    // feed to remove them.
    feed->viewers.clear();
}

asio::awaitable<void> LogcatFanout::_watch(std::shared_ptr<Feed> feed) {
    asio::steady_timer timer(_loop);
    for (;;) {
        timer.expires_after(_limits.registered_check);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard hold(_lock);
            if (feed->stopping) co_return;
        }
        // Asked without `_lock`, so the callback may take its own locks. Stopping closes the
        // stream, which ends the read in `_run`, and that tells the viewers.
        if (_registered && !_registered(feed->serial)) {
            std::lock_guard hold(_lock);
            _stop_locked(feed);
            co_return;
        }
    }
}

void LogcatFanout::close_all() {
    std::lock_guard hold(_lock);
    _closed = true;
    // Copied first because `_stop_locked` erases from `_feeds`, which would break a loop over the
    // map itself.
    std::vector<std::shared_ptr<Feed>> feeds;
    for (auto& [serial, feed] : _feeds)
        feeds.push_back(feed);
    for (auto& feed : feeds) {
        _stop_locked(feed);
        for (LogcatViewer* viewer : feed->viewers) {
            if (viewer->_close()) viewer->_wake();
        }
        feed->viewers.clear();
    }
}

std::size_t LogcatFanout::viewer_count() const {
    std::lock_guard hold(_lock);
    return _viewers;
}

std::size_t LogcatFanout::stream_count() const {
    std::lock_guard hold(_lock);
    return _feeds.size();
}

}  // namespace telvane::workbench
