#include "adb/run_canceller.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace telvane::adb {

namespace {

thread_local RunCanceller* current_canceller = nullptr;

}  // namespace

void RunCanceller::cancel() {
    std::lock_guard lock(_mutex);
    _cancelled = true;
    for (Registration::Entry& entry : _entries)
        _kill_and_wake(entry);
}

RunCanceller* RunCanceller::current() {
    return current_canceller;
}

void RunCanceller::_kill_and_wake(Registration::Entry& entry) {
    // A program that has ended (reaped or not) answers ESRCH, which changes nothing.
    if (entry.pidfd >= 0) ::syscall(SYS_pidfd_send_signal, entry.pidfd, SIGKILL, nullptr, 0);
    if (entry.wake) entry.wake();
}

RunCanceller::Scope::Scope(RunCanceller& canceller) : _previous(current_canceller) {
    current_canceller = &canceller;
}

RunCanceller::Scope::~Scope() {
    current_canceller = _previous;
}

RunCanceller::Registration::Registration(RunCanceller& canceller, int pid, std::function<void()> wake)
    : _canceller(canceller) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd == -1) throw std::system_error(errno, std::system_category(), "pidfd_open");
    std::lock_guard lock(_canceller._mutex);
    _entry = _canceller._entries.insert(_canceller._entries.end(), Entry{pidfd, std::move(wake)});
    if (_canceller._cancelled) _kill_and_wake(*_entry);
}

RunCanceller::Registration::Registration(RunCanceller& canceller, std::function<void()> wake)
    : _canceller(canceller) {
    std::lock_guard lock(_canceller._mutex);
    _entry = _canceller._entries.insert(_canceller._entries.end(), Entry{-1, std::move(wake)});
    if (_canceller._cancelled) _kill_and_wake(*_entry);
}

RunCanceller::Registration::~Registration() {
    std::lock_guard lock(_canceller._mutex);
    if (_entry->pidfd >= 0) ::close(_entry->pidfd);
    _canceller._entries.erase(_entry);
}

}  // namespace telvane::adb
