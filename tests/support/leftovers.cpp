/*
 * Compares the processes below this one and its listening ports with a picture taken earlier, and
 * fails the test for what was added. retake() fills the two sets, the new_ methods subtract them
 * from the present state, and expect_none_left() polls those methods until they come back empty or
 * the limit passes.
 */
#include "support/leftovers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support/eventually.hpp"
#include "support/proc_table.hpp"

namespace telvane::test {

void LeftoverCheck::retake() {
    const std::vector<pid_t> processes = descendants_of(::getpid());
    _processes = {processes.begin(), processes.end()};
    _ports = listening_ports_of(::getpid());
}

// Spares the pictured processes and whatever runs below them now. With 50 in the picture, 60
// started later by 50, and 70 started later by the test, only 70 is returned.
std::vector<pid_t> LeftoverCheck::new_processes() const {
    std::set<pid_t> spared = _processes;
    for (const pid_t old : _processes)
        for (const pid_t below : descendants_of(old))
            spared.insert(below);
    std::vector<pid_t> left;
    for (const pid_t pid : descendants_of(::getpid()))
        if (!spared.contains(pid)) left.push_back(pid);
    return left;
}

std::set<int> LeftoverCheck::new_listening_ports() const {
    std::set<int> left;
    for (const int port : listening_ports_of(::getpid()))
        if (!_ports.contains(port)) left.insert(port);
    return left;
}

// Registered ports are checked at once, while sockets and processes get time to go. These are
// EXPECTs, so one kind of leftover does not hide the next.
void LeftoverCheck::expect_none_left(const std::map<std::string, std::vector<int>>& registered) const {
    for (const auto& [key, held] : registered)
        EXPECT_EQ(held, std::vector<int>{}) << "ports still registered under " << key;
    EXPECT_TRUE(eventually([this] { return new_listening_ports().empty(); }, WAIT_LIMIT,
                           [this] {
                               std::string ports;
                               for (const int port : new_listening_ports())
                                   ports += " " + std::to_string(port);
                               return "still listening on" + ports;
                           }))
        << "a socket the test opened still listens";
    EXPECT_TRUE(eventually([this] { return new_processes().empty(); }, WAIT_LIMIT,
                           [this] { return describe_processes(new_processes()); }))
        << "a process the test started is still there";
}

}  // namespace telvane::test
