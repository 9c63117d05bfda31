// A log file that rolls over by size: before a record would make the file reach the size limit,
// the file becomes NAME.1, the older backups move up by one (NAME.1 -> NAME.2 ... NAME.19 ->
// NAME.20, the old NAME.20 is dropped) and a new empty file is opened. An existing file is
// continued at start; an empty file is never rolled over. Every record is flushed as it is written.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace telvane::util {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Opens the file at once in append mode; throws spdlog::spdlog_ex when it cannot be opened.
    RotatingFileSink(std::filesystem::path file, std::uintmax_t max_bytes, int backup_count);
    ~RotatingFileSink() override;

    // Closes the file; later records are dropped.
    void close();

    const std::filesystem::path& file() const { return _file; }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void _open();
    void _roll_over();
    std::filesystem::path _backup_name(int index) const;

    std::filesystem::path _file;
    std::uintmax_t _max_bytes;
    int _backup_count;
    std::FILE* _stream = nullptr;  // guarded by the sink's mutex
    std::uintmax_t _size = 0;      // guarded by the sink's mutex
    bool _closed = false;          // guarded by the sink's mutex
};

}  // namespace telvane::util
