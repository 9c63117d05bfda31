// What the kernel shows of processes and sockets (Linux /proc), for tests that check what a
// program left behind: processes it started, sockets still listening.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace telvane::test {

// The whole of a file under /proc; what could be read, possibly nothing, when the process it
// describes ends meanwhile.
std::string read_proc_file(const std::string& file);

// The ports on which some TCP socket of this network namespace listens, on any address, IPv4
// or IPv6.
std::set<int> listening_ports();

// The processes holding a TCP socket that listens on `port`, on any address.
std::vector<pid_t> listening_pids(int port);

// The ports on which sockets held by `pid` listen.
std::set<int> listening_ports_of(pid_t pid);

// The processes whose environment holds the entry `name=value` exactly. Every process a program
// starts inherits its environment, so an entry given to that program alone marks all of them,
// also those that left its process tree (daemons).
std::vector<pid_t> processes_with_environment(const std::string& entry);

// The processes whose parent chain leads to `ancestor`, without `ancestor` itself.
std::vector<pid_t> descendants_of(pid_t ancestor);

// The parent of `pid`; 0 when it is gone.
pid_t parent_of(pid_t pid);

// The descriptor numbers `pid` holds open.
std::set<int> open_descriptors(pid_t pid);

// Sets the soft open-file limit of `pid` for the object's life just above its standard streams
// (3): then it can open no descriptor at all, whatever it closes meanwhile (a new descriptor takes
// the lowest free number, which must lie below the limit; a limit at the lowest free number would
// let in one new descriptor for each one the process closes below it, such as an adb connection
// that ends). The limit it had comes back with the object's end, or with restore().
class DescriptorsExhausted {
  public:
    explicit DescriptorsExhausted(pid_t pid);
    ~DescriptorsExhausted() { restore(); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
    // True when the limit was lowered (and not yet restored).
    bool active() const { return _active; }
    void restore();

  private:
    pid_t _pid;
    bool _active = false;
    unsigned long _soft = 0;
    unsigned long _hard = 0;
};

// "pid: word word …" for messages; "pid: (gone)" for a process that has ended.
std::string describe_process(pid_t pid);
std::string describe_processes(const std::vector<pid_t>& pids);

}  // namespace telvane::test
