// A log sink that keeps every record's level and message, for tests that check what was logged.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace telvane::test {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const LogRecord&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in LogRecord's namespace.
inline void PrintTo(const LogRecord& record, std::ostream* out) {
    *out << spdlog::level::to_string_view(record.level).data() << " \"" << record.text << '"';
}

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    std::vector<LogRecord> records() {
        std::lock_guard lock(mutex_);
        return _records;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        _records.clear();
    }
    bool holds(const LogRecord& record) {
        // No lock is taken here: records() takes it, and a std::mutex must not be locked twice by
        // one thread.
        const auto all = records();
        return std::find(all.begin(), all.end(), record) != all.end();
    }
    // True when some record at `level` begins with `prefix`.
    bool holds_prefix(spdlog::level::level_enum level, const std::string& prefix) {
        const auto all = records();
        return std::any_of(all.begin(), all.end(), [&](const LogRecord& record) {
            return record.level == level && record.text.starts_with(prefix);
        });
    }

  protected:
    // The base class calls this with mutex_ held. The payload is the message without the pattern's
    // decoration, and it is copied because the view may not outlive the call.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        _records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogRecord> _records;
};

}  // namespace telvane::test
