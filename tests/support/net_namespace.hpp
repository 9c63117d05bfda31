// Network namespaces for tests that need an address other than loopback: a namespace of the
// test's own, veth pairs to the host or to another namespace, addresses, and programs or
// sockets inside it. Tests take their addresses from 10.213.0.0/16 and fd00:7e1::/64 only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace telvane::test {

// Why network namespaces cannot be made here (not root, no `ip`, refused by the kernel), or
// nothing when they can. Probes once per process by adding and deleting a namespace; tests
// GTEST_SKIP with the reason.
std::optional<std::string> net_namespace_unavailable();

// Two addresses of one subnet, in CIDR form, that no interface of the host has at the moment of
// the call: an IPv4 /30 in 10.213.0.0/16, or an IPv6 /126 in fd00:7e1::/64. Tests running at once
// start their search at different places (by pid), so they rarely meet.
struct AddressPair {
    std::string outer;  // for the outer end of a link (the host's side)
    std::string inner;  // for the end inside the namespace
};
AddressPair free_ipv4_pair();
AddressPair free_ipv6_pair();

// "10.213.4.1/30" -> "10.213.4.1".
std::string without_prefix(const std::string& cidr);

// The output of a program run to its end.
struct RunResult {
    int status = -1;     // exit status; -1 when it did not exit normally
    std::string output;  // standard output and standard error, merged
};

// Runs a program (looked up on PATH) in the caller's namespace and waits for it.
RunResult run_program(const std::vector<std::string>& argv);

// One namespace named `tv-<purpose>-<pid>-<n>`, with its loopback up. The destructor removes what
// was made through it, last made first: programs started inside (SIGTERM, SIGKILL after 2 s,
// reaped), veth pairs, then the namespace. It also deletes, at construction,
// namespaces of the same purpose left by test processes that no longer run.
// Every operation throws std::runtime_error with `ip`'s output when a step fails.
class NetNamespace {
  public:
    explicit NetNamespace(const std::string& purpose);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return _name; }

    struct Veth {
        std::string outer;  // interface name in the outer namespace (the host's or the peer's)
        std::string inner;  // interface name inside this namespace
    };
    // A veth pair from this namespace to the host's namespace (`peer` null) or to `peer`; both ends
    // up, with the given CIDR addresses. IPv6 addresses skip duplicate address detection, so they
    // can be used at once.
    Veth add_veth(const std::vector<std::string>& outer_addresses,
                  const std::vector<std::string>& inner_addresses, const NetNamespace* peer = nullptr);

    // Adds CIDR addresses to an interface inside the namespace. On "lo" they make local addresses
    // that are not loopback ones, without a link (some kernels have no dummy interfaces).
    void add_addresses(const std::string& interface, const std::vector<std::string>& addresses);

    // Runs a program inside the namespace and waits for it.
    RunResult run(const std::vector<std::string>& argv) const;

    // Starts a program inside the namespace with its output appended to `output_file`; answers
    // its pid. The destructor ends it unless `stop` has.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& output_file = "/dev/null");

    // Ends a program started by `spawn`: SIGTERM, SIGKILL after `grace`, reaped. Answers the
    // wait status.
    int stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2));

    // Calls `f` on a thread of its own that has joined the namespace and answers its result (or
    // rethrows its error). Sockets made in `f` belong to the namespace and may be used from any
    // thread afterwards.
    template <typename F>
    std::invoke_result_t<F> enter(F f) const {
        using Result = std::invoke_result_t<F>;
        std::promise<Result> promise;
        auto future = promise.get_future();
        std::thread worker([&] {
            try {
                _join();
                if constexpr (std::is_void_v<Result>) {
                    f();
                    promise.set_value();
                } else {
                    promise.set_value(f());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        worker.join();
        return future.get();
    }

  private:
    // Moves the calling thread into the namespace.
    void _join() const;
    std::string _interface_name(char side);

    std::string _name;
    int _interfaces = 0;
    // Inner ends of the veth pairs: deleting one deletes its outer end too, even while a socket
    // still holds the namespace.
    std::vector<std::string> _veths;
    std::vector<pid_t> _programs;
};

}  // namespace telvane::test
