// A log file that rolls over by size: before a record would make the file reach the size limit,
// the file becomes NAME.1, the older backups move up by one (NAME.1 -> NAME.2 ... NAME.19 ->
// NAME.20, the old NAME.20 is dropped) and a new empty file is opened. An existing file is
// continued at start; an empty file is never rolled over. Every record is written with one write
// of its own, so it reaches the file whole or, when the write fails, not at all.
//
// A folder that turns read-only or full while the file is open does not stop the logging: a
// rollover that fails leaves the records going to the open file, which then grows past the size
// limit up to LOG_FILE_HARD_CAP_FACTOR times it (later records are dropped, after one note in the
// file), and is retried at a later record after a back-off (LOG_ROLLOVER_RETRY_FIRST doubling up
// to LOG_ROLLOVER_RETRY_MAX); when the new file cannot be opened after the move, the records go
// on in the moved file and the next try only opens. A record whose write fails is dropped. The
// first failure of a spell is reported once on standard error, and so is the recovery (at most
// one spell in LOG_ROLLOVER_RETRY_MAX is told); each failure counts in
// telvane_log_write_failures_total, and `status` (or log_file_statuses for every open log file)
// tells the state and the first failure's text and time.
#pragma once

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace telvane::util {

// The state of one log file, for a health check.
struct LogFileStatus {
    std::filesystem::path file;
    std::string log;  // which log: "gateway", "device" or "file" (not named)
    // False from a failed rollover or write until the file rolls over and is written again.
    bool healthy = true;
    // The first failure of the current spell, or of the last one once healthy again; empty
    // when the file never failed.
    std::string first_failure;
    std::chrono::system_clock::time_point first_failure_at{};
    std::optional<std::chrono::system_clock::time_point> recovered_at;  // the end of the last spell
    std::uint64_t failures = 0;         // failed rollovers and writes since the file opened
    std::uint64_t dropped_records = 0;  // records that did not reach the file
    std::uintmax_t size = 0;            // the open file's size as written by this sink
};

// The status of every rotating log file that is open in the process (the gateway's log and each
// device's), in the order they were opened.
std::vector<LogFileStatus> log_file_statuses();

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // What the sink asks of the file system and the clock; a test replaces parts of it to make
    // them fail.
    struct FileOperations {
        // A descriptor open for appending (created when missing), or -1 with errno set.
        std::function<int(const std::filesystem::path&)> open;
        std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
            rename;
        // As write(2).
        std::function<ssize_t(int descriptor, const char* data, std::size_t size)> write;
        std::function<std::chrono::steady_clock::time_point()> now;

        static FileOperations real();
    };

    // The file could not be opened; `reason` is the system's description of the error.
    class OpenError : public spdlog::spdlog_ex {
      public:
        OpenError(const std::string& message, std::string reason)
            : spdlog::spdlog_ex(message), _reason(std::move(reason)) {}
        const std::string& reason() const { return _reason; }

      private:
        std::string _reason;
    };

    // Opens the file at once in append mode; throws OpenError when it cannot be opened.
    RotatingFileSink(std::filesystem::path file, std::uintmax_t max_bytes, int backup_count,
                     FileOperations operations = FileOperations::real());
    ~RotatingFileSink() override;

    // Closes the file; later records are dropped.
    void close();

    // Names the log in the metrics and the status ("gateway", "device"); "file" until then.
    void set_log_name(std::string name);

    LogFileStatus status();

    const std::filesystem::path& file() const { return _file; }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    int _open_descriptor(std::string& reason);
    void _try_roll_over();
    bool _write_whole(std::string_view record, std::string& reason);
    // A failure of the current spell: counted, and reported on standard error when it is the first.
    void _failed(const std::string& text);
    void _after_success();
    bool _retry_due() const;
    void _schedule_retry();
    // A warning record in the sink's format, written to standard error and, if `to_file`, to the file.
    void _note(const std::string& text, bool to_file);
    bool _healthy() const { return !_rollover_failing && !_write_failing; }
    std::filesystem::path _backup_name(int index) const;

    const std::filesystem::path _file;
    const std::uintmax_t _max_bytes;
    const int _backup_count;
    const std::uintmax_t _hard_cap;  // 0: none
    const FileOperations _operations;

    // All guarded by the sink's mutex.
    int _descriptor = -1;
    std::uintmax_t _size = 0;
    bool _closed = false;
    std::string _log_name = "file";
    bool _rollover_failing = false;  // a rollover is due and failed
    bool _renamed = false;           // the file was moved to NAME.1 but no new one could be opened
    bool _write_failing = false;
    bool _cap_noted = false;
    bool _spell_told = false;  // the current spell's failure went to standard error
    std::optional<std::chrono::steady_clock::time_point> _last_told;
    std::chrono::steady_clock::time_point _next_retry{};
    std::chrono::steady_clock::duration _retry_delay{};
    LogFileStatus _status;
};

}  // namespace telvane::util
