// Ending, from another thread, the programs that one thread's runs are waiting for.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>

namespace telvane::adb {

// A run of a program that its RunCanceller ended, or that it refused to start.
class RunCancelledError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// While a RunCanceller is installed on a thread (RunCanceller::Scope), every run to the end of a
// ProcessRunner, and every adb operation of AdbInterface, that starts on that thread (sync_run_command,
// async_run_command on a loop that this thread runs) registers its program here until it has been reaped.
// `cancel`, from any thread, kills each registered program at once (SIGKILL) and wakes its run, which then
// fails with RunCancelledError; every later run under the canceller fails the same way without starting its
// program. Runs on threads without a canceller are not affected.
//
// A remote command server installs one on the thread that runs its commands, so that its stop
// ends the command in progress however long that command's own time limit is.
class RunCanceller {
  public:
    RunCanceller() = default;
    RunCanceller(const RunCanceller&) = delete;
    RunCanceller& operator=(const RunCanceller&) = delete;

    // Thread-safe; a second call does nothing more.
    void cancel();
    bool cancelled() const { return _cancelled.load(); }

    // The calling thread's canceller, or nullptr.
    static RunCanceller* current();

    // Installs a canceller on the calling thread for its own life time, then restores the one
    // that was installed before.
    class Scope {
      public:
        explicit Scope(RunCanceller& canceller);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        RunCanceller* _previous;
    };

    // One run's program, registered from its start until it has been reaped. `pid` is the
    // program's, a child of this process not yet reaped; the registration signals it through a
    // process descriptor of its own, so a process id that the system has reused is never hit. `wake` is
    // called by `cancel` (on its thread, with the canceller's lock held) after the kill, to end
    // the run's wait for the program's output; it must only hand the work to the run's own
    // thread. A registration made after `cancel` kills and wakes at once.
    class Registration {
      public:
        Registration(RunCanceller& canceller, int pid, std::function<void()> wake);
        // A run without a program of its own (a conversation with the adb server): `cancel` only
        // wakes it, and the wake must end the run.
        Registration(RunCanceller& canceller, std::function<void()> wake);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        bool cancelled() const { return _canceller.cancelled(); }

      private:
        struct Entry {
            int pidfd;
            std::function<void()> wake;
        };
        friend class RunCanceller;

        RunCanceller& _canceller;
        std::list<Entry>::iterator _entry;
    };

  private:
    static void _kill_and_wake(Registration::Entry& entry);

    std::mutex _mutex;
    std::atomic<bool> _cancelled{false};
    std::list<Registration::Entry> _entries;  // under _mutex
};

}  // namespace telvane::adb
