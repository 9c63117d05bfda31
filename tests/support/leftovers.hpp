// What a test that starts things must not leave behind: a process it started, a socket of this
// process still listening, a port still registered with a port registry.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace telvane::test {

// Taken when a test starts (a fixture member, or in SetUp); `expect_none_left` at its end.
// Processes and listening sockets that were there when it was taken (a simulator the whole suite
// shares, its adb server) and the processes those start are the test's surroundings, not
// leftovers.
class LeftoverCheck {
  public:
    LeftoverCheck() { retake(); }

    // Takes the picture again (after a fixture has started its own surroundings).
    void retake();

    // EXPECTs that every process this process started since the picture has ended (waiting a
    // generous while for them to go), that no socket of this process listens that did not then,
    // and that `registered` (a port registry's used_ports()) holds no port.
    void expect_none_left(const std::map<std::string, std::vector<int>>& registered = {}) const;

    // The processes below this one started since the picture, which are still there.
    std::vector<pid_t> new_processes() const;
    // The ports this process listens on that it did not at the picture.
    std::set<int> new_listening_ports() const;

  private:
    std::set<pid_t> _processes;
    std::set<int> _ports;
};

}  // namespace telvane::test
