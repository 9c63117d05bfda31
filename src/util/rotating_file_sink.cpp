/*
 * Writes log records straight to a file descriptor and rolls the file over by size, carrying on
 * through failures instead of throwing at the logging code. For each record sink_it_ formats it,
 * tries a rollover if one is due, applies the hard cap and writes; _failed and _after_success then
 * track when a spell of failures starts and ends. A sink's state is guarded by its mutex_, and
 * open sinks are also listed in a process-wide vector so that their status can be read. The list's
 * lock is taken before a sink's own, not the other way round.
 */
#include "util/rotating_file_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>

#include "util/constants.hpp"
#include "util/metrics.hpp"
#include "util/strings.hpp"

namespace telvane::util {

namespace fs = std::filesystem;

namespace {

// Every open sink, for log_file_statuses and the metrics. A sink takes this lock only while it
// is made and destroyed, never while it holds its own; a reader takes it, then each sink's.
std::mutex& sinks_lock() {
    static std::mutex lock;
    return lock;
}

// Guarded by sinks_lock. The pointers do not own the sinks; each sink takes itself out in close()
// or its destructor.
std::vector<RotatingFileSink*>& open_sinks() {
    static std::vector<RotatingFileSink*> sinks;
    return sinks;
}

// The registry is searched once and the reference kept, which is sound because the registry is not
// destroyed.
Counter& write_failures() {
    static Counter& counter = MetricsRegistry::instance().counter(
        "telvane_log_write_failures_total",
        "Failed rollovers and writes of the log files, by log (gateway, device).", {"log"});
    return counter;
}

void write_failing_files(MetricsWriter& out) {
    // Both names start at 0 so that the gauge shows them even when no such file is open.
    std::map<std::string, int> failing = {{"gateway", 0}, {"device", 0}};
    for (const LogFileStatus& status : log_file_statuses())
        failing[status.log] += status.healthy ? 0 : 1;
    out.family("telvane_log_files_failing", "gauge",
               "Open log files that cannot currently roll over or be written, by log.");
    for (const auto& [log, count] : failing)
        out.sample("telvane_log_files_failing", {{"log", log}}, count);
}

std::string error_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

}  // namespace

// Holding the list's lock throughout keeps a sink from being destroyed while its status is read,
// since the destructor needs the same lock first.
std::vector<LogFileStatus> log_file_statuses() {
    std::lock_guard hold(sinks_lock());
    std::vector<LogFileStatus> statuses;
    for (RotatingFileSink* sink : open_sinks())
        statuses.push_back(sink->status());
    return statuses;
}

// O_APPEND puts each write at the current end of the file, also after it was truncated, and
// O_CLOEXEC keeps the descriptor out of programs that the process starts. The steady clock keeps
// the retry times free of changes to the system time.
RotatingFileSink::FileOperations RotatingFileSink::FileOperations::real() {
    return {
        .open =
            [](const fs::path& file) {
                return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            },
        .rename =
            [](const fs::path& from, const fs::path& to) {
                std::error_code ec;
                fs::rename(from, to, ec);
                return ec;
            },
        .write = [](int descriptor, const char* data,
                    std::size_t size) { return ::write(descriptor, data, size); },
        .now = [] { return std::chrono::steady_clock::now(); },
    };
}

RotatingFileSink::RotatingFileSink(fs::path file, std::uintmax_t max_bytes, int backup_count,
                                   FileOperations operations)
    : _file(std::move(file)),
      _max_bytes(max_bytes),
      _backup_count(backup_count),
      _hard_cap(max_bytes * LOG_FILE_HARD_CAP_FACTOR),
      _operations(std::move(operations)) {
    std::string reason;
    _descriptor = _open_descriptor(reason);
    // Thrown before the sink is listed: the destructor does not run for a failed constructor, so
    // nothing would take the pointer out again.
    if (_descriptor < 0) throw OpenError(fmt::format(LOG_FILE_OPEN_ERROR, _file.string(), reason), reason);
    _status.file = _file;
    _status.log = _log_name;
    static std::once_flag collector;
    std::call_once(collector, [] { MetricsRegistry::instance().add_collector(write_failing_files); });
    std::lock_guard hold(sinks_lock());
    open_sinks().push_back(this);
}

// Leaves the list before anything is torn down, so no reader can reach a half-destroyed sink.
// After close() both steps find nothing to do.
RotatingFileSink::~RotatingFileSink() {
    {
        std::lock_guard hold(sinks_lock());
        std::erase(open_sinks(), this);
    }
    if (_descriptor >= 0) ::close(_descriptor);
}

// The two locks are taken one after the other, not nested, because log_file_statuses holds the
// list's lock while it waits for a sink's. Records that arrive later are dropped silently; a
// second call changes nothing.
void RotatingFileSink::close() {
    {
        std::lock_guard hold(sinks_lock());
        std::erase(open_sinks(), this);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (_descriptor >= 0) ::close(_descriptor);
    _descriptor = -1;
    _closed = true;
}

// Failures counted before the change stay under the earlier label.
void RotatingFileSink::set_log_name(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    _log_name = std::move(name);
    _status.log = _log_name;
    write_failures().with({_log_name});  // shown at 0 from now on
}

LogFileStatus RotatingFileSink::status() {
    std::lock_guard<std::mutex> lock(mutex_);
    LogFileStatus status = _status;
    status.healthy = _healthy();
    status.size = _size;
    return status;
}

// On success _size becomes the size of the file found, so appending to an existing log counts what
// it already holds; anything but a regular file starts at 0. On failure the result is -1 and the
// reason is filled in.
int RotatingFileSink::_open_descriptor(std::string& reason) {
    const int descriptor = _operations.open(_file);
    if (descriptor < 0) {
        reason = error_text(errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || S_ISDIR(info.st_mode)) {
        // Read before the close, which may change errno.
        reason = error_text(S_ISDIR(info.st_mode) ? EISDIR : errno);
        ::close(descriptor);
        return -1;
    }
    _size = S_ISREG(info.st_mode) ? static_cast<std::uintmax_t>(info.st_size) : 0;
    return descriptor;
}

fs::path RotatingFileSink::_backup_name(int index) const {
    fs::path name = _file;
    name += "." + std::to_string(index);
    return name;
}

bool RotatingFileSink::_retry_due() const {
    return _operations.now() >= _next_retry;
}

// A zero delay means no retry is pending: the first wait is LOG_ROLLOVER_RETRY_FIRST, and each
// further failure doubles it up to LOG_ROLLOVER_RETRY_MAX.
void RotatingFileSink::_schedule_retry() {
    using namespace std::chrono;
    _retry_delay = _retry_delay == steady_clock::duration{}
                       ? duration_cast<steady_clock::duration>(LOG_ROLLOVER_RETRY_FIRST)
                       : std::min<steady_clock::duration>(2 * _retry_delay, LOG_ROLLOVER_RETRY_MAX);
    _next_retry = _operations.now() + _retry_delay;
}

// The file is moved to NAME.1 only once the backups made room; while the new file cannot be
// opened the records go on in the old one (now NAME.1), and the next try only opens.
void RotatingFileSink::_try_roll_over() {
    std::string reason;
    // Remembers that the move is done while opening the new file still fails. Moving again on the
    // next try would shift the backups once more.
    if (!_renamed) {
        struct stat info {};
        // A file that was deleted (its folder removed) is not moved; a new one is opened.
        const bool unlinked = ::fstat(_descriptor, &info) == 0 && info.st_nlink == 0;
        if (_backup_count > 0 && !unlinked) {
            // Goes from the oldest down so that no backup is overwritten before it has moved: with
            // 3 backups .2 becomes .3, then .1 becomes .2, then the file becomes .1. The former .3
            // is replaced.
            for (int i = _backup_count - 1; i > 0; --i) {
                std::error_code ec;
                if (fs::exists(_backup_name(i), ec)) _operations.rename(_backup_name(i), _backup_name(i + 1));
            }
            if (const std::error_code ec = _operations.rename(_file, _backup_name(1))) reason = ec.message();
        } else if (!unlinked && ::ftruncate(_descriptor, 0) != 0) {
            reason = error_text(errno);
        } else if (!unlinked) {
            // Without backups the open file is emptied and kept in use, so there is nothing to
            // reopen.
            _size = 0;
            _rollover_failing = false;
            return;
        }
        if (!reason.empty()) {
            _rollover_failing = true;
            _schedule_retry();
            _failed(fmt::format(LOG_FILE_ROLLOVER_FAILED, _file.string(), reason, _hard_cap));
            return;
        }
        _renamed = true;
    }
    // _open_descriptor sets _size for the new file. The old descriptor stays open until that has
    // worked, so after a failure records still have somewhere to go.
    const std::uintmax_t old_size = _size;
    const int descriptor = _open_descriptor(reason);
    if (descriptor < 0) {
        _size = old_size;
        _rollover_failing = true;
        _schedule_retry();
        _failed(fmt::format(LOG_FILE_ROLLOVER_FAILED, _file.string(), reason, _hard_cap));
        return;
    }
    ::close(_descriptor);
    _descriptor = descriptor;
    _renamed = false;
    _rollover_failing = false;
    _cap_noted = false;
    _retry_delay = {};
}

// Hands the record over in a single write and adds to _size only when all of it went in. An
// interrupted call is repeated.
bool RotatingFileSink::_write_whole(std::string_view record, std::string& reason) {
    ssize_t written;
    do {
        written = _operations.write(_descriptor, record.data(), record.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(record.size())) {
        _size += record.size();
        return true;
    }
    if (written < 0) {
        reason = error_text(errno);
        return false;
    }
    // A short write (the device filled up): the part that went in is cut off again, so that the
    // file never holds a torn record.
    reason = error_text(ENOSPC);
    // After the write the offset is at the end of the part that went in: 120 of 300 bytes added to
    // a file of 1000 give 1120, which is cut back to 1000. Where seeking fails, as on a pipe,
    // nothing is cut.
    const off_t end = ::lseek(_descriptor, 0, SEEK_CUR);
    if (end >= written) (void)::ftruncate(_descriptor, end - written);
    return false;
}

// Writes directly instead of through a logger, because mutex_ is already held and logging to this
// sink would wait for it forever. A failed write of the note is ignored, so it cannot lead back
// into _failed.
void RotatingFileSink::_note(const std::string& text, bool to_file) {
    const spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::warn, text);
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string_view record(formatted.data(), formatted.size());
    (void)!::write(STDERR_FILENO, record.data(), record.size());
    std::string ignored;
    if (to_file && _descriptor >= 0) _write_whole(record, ignored);
}

// Each failure is counted, but only the first of a spell sets the text and time in the status. A
// spell lasts until _after_success records the recovery.
void RotatingFileSink::_failed(const std::string& text) {
    write_failures().add({_log_name});
    ++_status.failures;
    const bool first = _status.first_failure.empty() || _status.recovered_at.has_value();
    if (!first) return;
    _status.first_failure = text;
    _status.first_failure_at = std::chrono::system_clock::now();
    _status.recovered_at.reset();
    // A file that fails and recovers over and over (a disk at its last bytes) is told of once
    // in LOG_ROLLOVER_RETRY_MAX, not once per record.
    const auto now = _operations.now();
    _spell_told = !_last_told || now - *_last_told >= LOG_ROLLOVER_RETRY_MAX;
    if (!_spell_told) return;
    _last_told = now;
    // The file gets the note only while a rollover is failing, when the old file is still being
    // written; a plain write failure is told on standard error alone.
    _note(text, _rollover_failing);
}

// Runs after each written record and does something only on the first one that ends a spell. A
// spell whose start was not told ends without a note as well.
void RotatingFileSink::_after_success() {
    if (!_healthy() || _status.first_failure.empty() || _status.recovered_at) return;
    _status.recovered_at = std::chrono::system_clock::now();
    _retry_delay = {};
    if (_spell_told)
        _note(fmt::format(LOG_FILE_RECOVERED, _file.string(), _status.failures, _status.dropped_records),
              true);
}

// The base sink holds mutex_ during this call, so the helpers used here must not lock it.
void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (_closed) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The formatted length is what counts for the limits. With a limit of 100 and 90 bytes in the
    // file, a record of 10 already rolls over, before it is written.
    const std::string_view record(formatted.data(), formatted.size());
    std::string reason;
    // An empty file is never rolled over: a record longer than the limit gets a file of its own
    // instead of pushing an empty file into the backups.
    if (_max_bytes > 0 && _size > 0 && _size + record.size() >= _max_bytes &&
        (!_rollover_failing || _retry_due()))
        _try_roll_over();
    // While rollovers fail the file may outgrow its normal limit, but only up to the cap: with a
    // cap of 400 and 390 bytes written, a record of 10 still goes in and one of 11 is dropped.
    if (_rollover_failing && _hard_cap > 0 && _size + record.size() > _hard_cap) {
        ++_status.dropped_records;
        // Each dropped record is counted, but the note and the failure count come once, until a
        // rollover succeeds and clears the flag.
        if (!std::exchange(_cap_noted, true)) {
            write_failures().add({_log_name});
            ++_status.failures;
            _note(fmt::format(LOG_FILE_CAP_REACHED, _file.string(), _size), true);
        }
        return;
    }
    // The record is lost, not queued. There is no waiting time here: the next record tries to
    // write again at once.
    if (!_write_whole(record, reason)) {
        ++_status.dropped_records;
        _write_failing = true;
        _failed(fmt::format(LOG_FILE_WRITE_FAILED, _file.string(), reason));
        return;
    }
    _write_failing = false;
    _after_success();
}

void RotatingFileSink::flush_() {
    // Every record is written as it comes; there is nothing buffered.
}

}  // namespace telvane::util
