/*
 * Answers which processes listen on a TCP port, descend from another process, carry an environment
 * entry or hold descriptors, by reading /proc afresh on each call. Ports and processes are joined
 * through socket inodes: the kernel's TCP tables pair inode with port, and the links in a
 * process's fd folder name the inodes it holds. Processes may end between two steps, so text that
 * cannot be read counts as empty. Apart from these snapshots, one class changes a process's
 * open-file limit and puts it back.
 */
#include "support/proc_table.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

namespace telvane::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* TCP_LISTEN = "0A";

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

// Listening sockets: inode -> port, from the kernel's tables of this network namespace.
std::map<std::string, int> listening_inodes() {
    std::map<std::string, int> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_proc_file(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream words(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            if (state != TCP_LISTEN) continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The port is hexadecimal: 0100007F:1F90 gives 0x1F90, port 8080.
            inodes[inode] = std::stoi(local.substr(colon + 1), nullptr, 16);
        }
    }
    return inodes;
}

}  // namespace

std::string read_proc_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string text;
    // A text of 5000 bytes takes two rounds, 4096 and then 904: the second read fails for being
    // short, yet gcount still counts its bytes.
    char chunk[4096];
    // Read through the stream, not its buffer: a process that ends between the open and the read
    // makes read(2) fail with ESRCH, which the buffer throws and the stream turns into badbit.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    return text;
}

std::set<int> listening_ports() {
    std::set<int> ports;
    for (const auto& [inode, port] : listening_inodes())
        ports.insert(port);
    return ports;
}

std::vector<pid_t> listening_pids(int port) {
    std::set<std::string> wanted;
    for (const auto& [inode, listening_port] : listening_inodes())
        if (listening_port == port) wanted.insert("socket:[" + inode + "]");
    std::vector<pid_t> pids;
    if (wanted.empty()) return pids;
    for (const pid_t pid : all_pids()) {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code link_ec;
            const fs::path target = fs::read_symlink(fd.path(), link_ec);
            if (!link_ec && wanted.count(target.string())) {
                pids.push_back(pid);
                break;
            }
        }
    }
    return pids;
}

std::set<int> listening_ports_of(pid_t pid) {
    const std::map<std::string, int> listening = listening_inodes();
    std::set<int> ports;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(fd.path(), link_ec).string();
        if (link_ec || !target.starts_with("socket:[")) continue;
        // Cuts the inode out of the link text: socket:[4711] has 13 characters, 8 before the
        // number and one after, so substr(8, 4) gives 4711.
        const auto found = listening.find(target.substr(8, target.size() - 9));
        if (found != listening.end()) ports.insert(found->second);
    }
    return ports;
}

std::vector<pid_t> processes_with_environment(const std::string& entry) {
    // Entries in environ end with a zero byte. With one on both sides, A=1 matches neither BA=1
    // nor A=12; the zero byte put before the text below lets the first entry match too.
    const std::string needle = std::string(1, '\0') + entry + '\0';
    std::vector<pid_t> found;
    for (const pid_t pid : all_pids()) {
        const std::string environment = '\0' + read_proc_file("/proc/" + std::to_string(pid) + "/environ");
        if (environment.find(needle) != std::string::npos) found.push_back(pid);
    }
    return found;
}

pid_t parent_of(pid_t pid) {
    // The command name in parentheses may hold blanks and parentheses: the fields follow the last ')'.
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // In "42 (a) b) S 7" the text after the last parenthesis is " S 7", which gives the parent 7.
    const auto end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

std::vector<pid_t> descendants_of(pid_t ancestor) {
    std::vector<pid_t> found;
    for (const pid_t pid : all_pids()) {
        if (pid == ancestor) continue;
        // Climbs from parent to parent until it meets the ancestor, pid 1, or the 0 that stands
        // for a process that is gone.
        for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
            if (up == ancestor) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

std::string describe_process(pid_t pid) {
    std::string words = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (words.empty()) return std::to_string(pid) + ": (gone)";
    std::replace(words.begin(), words.end(), '\0', ' ');
    return std::to_string(pid) + ": " + words;
}

std::string describe_processes(const std::vector<pid_t>& pids) {
    std::string text;
    for (const pid_t pid : pids)
        text += "\n  " + describe_process(pid);
    return text;
}

std::set<int> open_descriptors(pid_t pid) {
    std::set<int> open;
    std::error_code ec;
    // A failed increment(ec) sets ec instead of throwing, so a process ending midway leaves the
    // numbers gathered so far. Asked about the calling process, the set also holds the descriptor
    // this iterator has open.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        open.insert(std::stoi(it->path().filename().string()));
    }
    return open;
}

DescriptorsExhausted::DescriptorsExhausted(pid_t pid) : _pid(pid) {
    rlimit limit{};
    // Reads the old limits first; if that fails, the object stays inactive and restore() does
    // nothing.
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return;
    _soft = limit.rlim_cur;
    _hard = limit.rlim_max;
    // Only the soft limit moves. The hard one stays, so raising the soft limit again needs no
    // privilege.
    limit.rlim_cur = STDERR_FILENO + 1;
    _active = ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

void DescriptorsExhausted::restore() {
    if (!_active) return;
    const rlimit limit{_soft, _hard};
    ::prlimit(_pid, RLIMIT_NOFILE, &limit, nullptr);
    // Makes a later call, such as the destructor's, do nothing.
    _active = false;
}

}  // namespace telvane::test
