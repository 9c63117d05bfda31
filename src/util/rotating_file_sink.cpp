#include "util/rotating_file_sink.hpp"

#include <spdlog/common.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace telvane::util {

namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(fs::path file, std::uintmax_t max_bytes, int backup_count)
    : _file(std::move(file)), _max_bytes(max_bytes), _backup_count(backup_count) {
    _open();
}

RotatingFileSink::~RotatingFileSink() {
    if (_stream) std::fclose(_stream);
}

void RotatingFileSink::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (_stream) {
        std::fflush(_stream);
        std::fclose(_stream);
        _stream = nullptr;
    }
    _closed = true;
}

void RotatingFileSink::_open() {
    _stream = std::fopen(_file.c_str(), "ab");
    if (!_stream) {
        throw spdlog::spdlog_ex("Failed opening log file " + _file.string() + ": " + std::strerror(errno));
    }
    std::error_code ec;
    const auto size = fs::file_size(_file, ec);
    _size = ec ? 0 : size;
}

fs::path RotatingFileSink::_backup_name(int index) const {
    fs::path name = _file;
    name += "." + std::to_string(index);
    return name;
}

void RotatingFileSink::_roll_over() {
    std::fclose(_stream);
    _stream = nullptr;
    std::error_code ec;
    if (_backup_count > 0) {
        for (int i = _backup_count - 1; i > 0; --i) {
            if (fs::exists(_backup_name(i), ec)) fs::rename(_backup_name(i), _backup_name(i + 1), ec);
        }
        fs::rename(_file, _backup_name(1), ec);
    } else {
        fs::resize_file(_file, 0, ec);
    }
    _open();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (_closed) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // A reopen that failed at the last rollover (the folder was removed, no descriptors left) is
    // retried with each record rather than rolling the backups over again.
    if (!_stream) _open();
    // An empty file is never rolled over: a record longer than the limit gets a file of its own
    // instead of pushing an empty file into the backups.
    if (_max_bytes > 0 && _size > 0 && _size + formatted.size() >= _max_bytes) _roll_over();
    const std::size_t written = std::fwrite(formatted.data(), 1, formatted.size(), _stream);
    _size += written;
    std::fflush(_stream);
}

void RotatingFileSink::flush_() {
    if (_stream) std::fflush(_stream);
}

}  // namespace telvane::util
