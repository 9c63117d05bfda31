// The real gateway program, started as a process: its start and stop sequences, its exit status,
// the takeover of its port by a newer instance and the shutdown route.
#include "gateway/device_gateway.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "http/http_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_adb_program.hpp"
#include "support/fake_adb_server.hpp"
#include "support/gateway_process.hpp"
#include "support/proc_table.hpp"
#include "support/test_http_server.hpp"
#include "support/test_support.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: they only decide how long a failing test takes.
constexpr auto START_TIMEOUT = 60s;
constexpr auto EXIT_TIMEOUT = 60s;

// Fails the test at the first text that does not occur in the log after the previous one.
void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
    std::size_t from = 0;
    for (const std::string& text : texts) {
        const auto at = log.find(text, from);
        // A failed ASSERT leaves just this function; the calling test carries on with its next
        // statement.
        ASSERT_NE(at, std::string::npos) << "missing in order: \"" << text << "\"\nlog:\n" << log;
        // The search goes on behind the match, so a text listed twice has to occur twice.
        from = at + text.size();
    }
}

std::string serve_line(int port) {
    return "Starting to serve at address '127.0.0.1' and port '" + std::to_string(port) + "'";
}

// Once the gateway listens, where its dashboard and API reference are.
std::string pages_line(int port) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    return "(INFO) - Dashboard: " + base + "/dashboard - API reference: " + base + "/docs/\n";
}

// Listed in the order in which the log must show them. The last line appears when a device
// listener was built, so a start that fails earlier has to be checked against a shorter list.
const std::vector<std::string> STOP_LINES{"Starting to stop Telvane", "Shutting down device manager",
                                          "Shutting down port manager", "Stopping ADB server listener"};

// The adb server of a gateway under test: a scripted one that knows no device.
struct ScriptedServerOf {
    test::ScriptedAdbServer adb_server{"none"};
};

// One gateway process run from its own root folder (test::GatewayProcess) with a fake adb program
// that records its arguments and a scripted adb server that knows no device, kept off the system
// bus.
class GatewayProcess : private ScriptedServerOf, public test::GatewayProcess {
  public:
    // `launcher` words (e.g. `prlimit --nofile=...`) come before the program, which they exec.
    GatewayProcess(int port, std::vector<std::string> extra_args = {}, std::vector<std::string> launcher = {},
                   const char* adb_script = test::FAKE_ADB_PROGRAM)
        : test::GatewayProcess(test::GatewayOptions{
              .port = port,
              .args = std::move(extra_args),
              .launcher = std::move(launcher),
              .env = {test::NO_SYSTEM_BUS, "ANDROID_ADB_SERVER_PORT=" + std::to_string(adb_server.port())},
              .adb_script = adb_script}) {
        start();
    }

    // How often the device listener asked the server to follow its devices.
    std::size_t device_polls() const {
        const auto requests = adb_server.requests();
        return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), "host:track-devices-l"));
    }
    // The words of each run of the gateway's adb program (test::FakeAdbProgram), joined by blanks;
    // the doctor's `adb version` at the start left out.
    std::vector<std::string> adb_calls() const {
        std::vector<std::string> calls;
        for (const auto& words : test::FakeAdbProgram::runs_in(root() / "Resources/adb/Linux/1.0.41")) {
            if (words == std::vector<std::string>{"version"}) continue;
            std::string call;
            for (const auto& word : words)
                call += (call.empty() ? "" : " ") + word;
            calls.push_back(call);
        }
        return calls;
    }

    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = EXIT_TIMEOUT) {
        return test::GatewayProcess::wait_for_exit(timeout);
    }

    bool wait_for_adb_calls(std::size_t count, std::chrono::milliseconds timeout = START_TIMEOUT) const {
        return test::eventually([&] { return adb_calls().size() >= count; }, timeout);
    }

    // True once the serve line is logged and a health check is answered with success.
    ::testing::AssertionResult wait_until_serving() {
        if (auto logged = wait_for_log(serve_line(port()), START_TIMEOUT); !logged) return logged;
        return test::GatewayProcess::wait_until_serving(START_TIMEOUT);
    }
};

bool exited_with(const std::optional<int>& status, int code) {
    // WEXITSTATUS has a meaning only for a normal exit, so WIFEXITED is asked first. A missing
    // status, which stands for a time-out, gives false.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Tells a process that died of SIGTERM from one that caught the signal and exited. A gateway sent
// SIGTERM from the console is expected to exit with 0, while one stopped through its shutdown
// route is expected to end by the signal.
bool ended_by_sigterm(const std::optional<int>& status) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM;
}

// A start on a free port, then an ordinary end from the console, with and without debug.
struct ConsoleEnd {
    // Becomes part of the test's name, so it may hold letters, digits and underscores but no
    // spaces or dashes.
    const char* name;
    int signal;
    std::vector<std::string> args;
};

class GatewayConsoleEndTest : public ::testing::TestWithParam<ConsoleEnd> {};

TEST_P(GatewayConsoleEndTest, StartsInOrderServesThenStopsInOrderAndExitsZero) {
    GatewayProcess gateway(test::free_loopback_port(), GetParam().args);
    ASSERT_TRUE(gateway.wait_until_serving()) << gateway.console();
    expect_in_order(gateway.log(), {"(INFO) - Starting Telvane with version '", "' and build version '",
                                    "(INFO) - Sending beacon data...", "(INFO) - Checking for new version...",
                                    "(INFO) - Newest version released was: True", serve_line(gateway.port()),
                                    pages_line(gateway.port())});
    // `make run` shows the console: the addresses to open are on it.
    EXPECT_NE(gateway.console().find(pages_line(gateway.port())), std::string::npos) << gateway.console();
    ASSERT_TRUE(gateway.wait_for_adb_calls(2));
    EXPECT_EQ(gateway.adb_calls(), (std::vector<std::string>{"kill-server", "start-server"}));
    test::eventually([&] { return gateway.device_polls() > 0; }, START_TIMEOUT);
    EXPECT_GE(gateway.device_polls(), 1u) << "the device listener never asked the adb server for its devices";

    gateway.signal(GetParam().signal);
    const auto status = gateway.wait_for_exit();
    EXPECT_TRUE(exited_with(status, 0)) << test::describe_wait_status(status) << "\n" << gateway.console();
    std::vector<std::string> after_serving{serve_line(gateway.port())};
    after_serving.insert(after_serving.end(), STOP_LINES.begin(), STOP_LINES.end());
    expect_in_order(gateway.log(), after_serving);
    EXPECT_EQ(gateway.log().find("Error occurred"), std::string::npos) << gateway.log();
    EXPECT_EQ(gateway.adb_calls(), (std::vector<std::string>{"kill-server", "start-server", "kill-server"}));
}

// The address printed for the dashboard is one a browser on this host can open.
TEST(GatewayPagesAddress, IsTheListeningAddressOrLoopbackForOneThatListensEverywhere) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "http://127.0.0.1:32000"},
        {"10.1.2.3", "http://10.1.2.3:32000"},
        {"0.0.0.0", "http://127.0.0.1:32000"},
        {"::1", "http://[::1]:32000"},
        {"::", "http://[::1]:32000"},
        {"fd00::7", "http://[fd00::7]:32000"},
    };
    for (const auto& [address, url] : cases)
        EXPECT_EQ(gateway::browse_url(address, 32000), url) << address;
}

INSTANTIATE_TEST_SUITE_P(Ends, GatewayConsoleEndTest,
                         ::testing::Values(ConsoleEnd{"CtrlC", SIGINT, {}},
                                           ConsoleEnd{"Sigterm", SIGTERM, {}},
                                           ConsoleEnd{"CtrlCInDebug", SIGINT, {"--debug", "true"}},
                                           ConsoleEnd{"SigtermInDebug", SIGTERM, {"--debug", "true"}}),
                         [](const ::testing::TestParamInfo<ConsoleEnd>& info) { return info.param.name; });

// The start restarts the adb server (kill-server, start-server); the device listener first asks
// the server once that has ended. Had it asked before, on a host where no server ran yet, its own
// start of the server would have been ended by the restart's kill-server under it, and the start
// would log an error.
TEST(GatewayLifecycle, TheDeviceListenerFirstAsksTheAdbServerOnceItsRestartHasEnded) {
    // Every run of the adb program notes its beginning and its end, half a second apart.
    constexpr const char* SLOW_ADB_PROGRAM = R"sh(#!/bin/sh
d="$(dirname "$0")"
echo "$* begun" >> "$d/calls"
sleep 0.5
echo "$* ended" >> "$d/calls"
)sh";
    GatewayProcess gateway(test::free_loopback_port(), {}, {}, SLOW_ADB_PROGRAM);
    ASSERT_TRUE(gateway.wait_until_serving()) << gateway.console();
    ASSERT_TRUE(test::eventually([&] { return gateway.device_polls() > 0; }, START_TIMEOUT)) << gateway.log();
    // Read after the first request of the listener: what the program had noted by then (the
    // doctor's `adb version`, which follows the restart too, left out).
    std::string calls;
    std::istringstream noted(test::read_text_file(gateway.root() / "Resources/adb/Linux/1.0.41/calls"));
    for (std::string line; std::getline(noted, line);)
        if (!line.starts_with("version ")) calls += line + "\n";
    EXPECT_EQ(calls, "kill-server begun\nkill-server ended\nstart-server begun\nstart-server ended\n");

    gateway.signal(SIGTERM);
    EXPECT_TRUE(exited_with(gateway.wait_for_exit(), 0)) << gateway.console();
    EXPECT_EQ(gateway.log().find("Error occurred"), std::string::npos) << gateway.log();
}

TEST(GatewayLifecycle, NewerInstanceTakesThePortOverAndTheEarlierOneStopsAndEnds) {
    const int port = test::free_loopback_port();
    GatewayProcess earlier(port);
    ASSERT_TRUE(earlier.wait_until_serving()) << earlier.console();

    GatewayProcess newer(port);
    const auto earlier_status = earlier.wait_for_exit();
    EXPECT_TRUE(ended_by_sigterm(earlier_status)) << test::describe_wait_status(earlier_status) << "\n"
                                                  << earlier.console();
    std::vector<std::string> after_serving{serve_line(port)};
    after_serving.insert(after_serving.end(), STOP_LINES.begin(), STOP_LINES.end());
    expect_in_order(earlier.log(), after_serving);
    EXPECT_EQ(earlier.adb_calls().back(), "kill-server");

    ASSERT_TRUE(newer.wait_until_serving()) << newer.console();
    EXPECT_EQ(newer.log().find("Error occurred starting Telvane"), std::string::npos) << newer.log();
    newer.signal(SIGINT);
    EXPECT_TRUE(exited_with(newer.wait_for_exit(), 0));
}

TEST(GatewayLifecycle, PortHeldByAForeignHttpServerFailsTheStartWithStatusOneAfterStop) {
    for (const int answer_status : {200, 404, 503}) {
        SCOPED_TRACE(answer_status);
        test::TestHttpServer foreign(
            [&](const test::ReceivedRequest&) { return test::answer(answer_status, "no"); });
        GatewayProcess gateway(foreign.port());
        const auto status = gateway.wait_for_exit();
        EXPECT_TRUE(exited_with(status, 1)) << test::describe_wait_status(status) << "\n"
                                            << gateway.console();

        const std::string log = gateway.log();
        expect_in_order(log,
                        {"Newest version released was: True", "(ERROR) - Error occurred starting Telvane\n",
                         "Gateway port " + std::to_string(foreign.port()) + " is not available",
                         "Starting to stop Telvane", "Shutting down port manager"});
        EXPECT_EQ(log.find("Starting to serve"), std::string::npos);
        EXPECT_EQ(log.find("Stopping ADB server listener"), std::string::npos) << "no listener was built";
        EXPECT_EQ(gateway.adb_calls(), std::vector<std::string>{"kill-server"});
        EXPECT_EQ(gateway.device_polls(), 0u);

        const auto requests = foreign.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/shutdown");
        EXPECT_EQ(requests[0].body, "\"\"");
        EXPECT_NE(requests[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
    }
}

TEST(GatewayLifecycle, PortHeldByAServerThatHangsUpLetsTheStartGoOnUntilTheBindFails) {
    test::TestHttpServer foreign([](const test::ReceivedRequest&) { return test::hang_up(); });
    GatewayProcess gateway(foreign.port());
    const auto status = gateway.wait_for_exit();
    EXPECT_TRUE(exited_with(status, 1)) << test::describe_wait_status(status) << "\n" << gateway.console();

    const std::string log = gateway.log();
    std::vector<std::string> expected{serve_line(foreign.port()),
                                      "(ERROR) - Error occurred starting Telvane\n"};
    expected.insert(expected.end(), STOP_LINES.begin(), STOP_LINES.end());
    expect_in_order(log, expected);
    EXPECT_NE(log.find("Address already in use"), std::string::npos) << log;
    EXPECT_EQ(log.find("is not available"), std::string::npos) << log;
    EXPECT_EQ(gateway.adb_calls().back(), "kill-server");
    EXPECT_EQ(foreign.requests().size(), 1u);
}

TEST(GatewayLifecycle, AddressThePortCheckCannotProbeFailsTheStartWithStatusOne) {
    GatewayProcess gateway(test::free_loopback_port(), {"--ip_address", "::1"});
    const auto status = gateway.wait_for_exit();
    EXPECT_TRUE(exited_with(status, 1)) << test::describe_wait_status(status) << "\n" << gateway.console();
    expect_in_order(gateway.log(),
                    {"(ERROR) - Error occurred starting Telvane\n", "Starting to stop Telvane"});
    EXPECT_EQ(gateway.log().find("Starting to serve"), std::string::npos);
    EXPECT_EQ(gateway.adb_calls(), std::vector<std::string>{"kill-server"});
}

TEST(GatewayLifecycle, ShutdownFromThisHostEndsTheProcessWithoutAnAnswer) {
    GatewayProcess gateway(test::free_loopback_port());
    ASSERT_TRUE(gateway.wait_until_serving()) << gateway.console();
    ASSERT_TRUE(gateway.wait_for_adb_calls(2));

    try {
        const http::HttpResponse answer =
            gateway.request("POST", "/shutdown", {{"Content-Type", "application/json"}}, "\"\"");
        ADD_FAILURE() << "the shutdown was answered with status " << answer.status;
    } catch (const boost::system::system_error& error) {
        EXPECT_NE(error.code(), boost::asio::error::timed_out) << error.what();
    }
    const auto status = gateway.wait_for_exit();
    EXPECT_TRUE(ended_by_sigterm(status)) << test::describe_wait_status(status) << "\n" << gateway.console();
    std::vector<std::string> after_serving{serve_line(gateway.port())};
    after_serving.insert(after_serving.end(), STOP_LINES.begin(), STOP_LINES.end());
    expect_in_order(gateway.log(), after_serving);
    EXPECT_EQ(gateway.adb_calls(), (std::vector<std::string>{"kill-server", "start-server", "kill-server"}));
}

TEST(GatewayLifecycle, ShutdownWithAnOriginIsRefusedAndServingGoesOn) {
    GatewayProcess gateway(test::free_loopback_port());
    ASSERT_TRUE(gateway.wait_until_serving()) << gateway.console();

    const http::HttpResponse refused = gateway.request(
        "POST", "/shutdown", {{"Origin", "http://page.test"}, {"Content-Type", "application/json"}}, "\"\"");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(gateway.request("GET", "/checkhealth").status, 200);
    EXPECT_TRUE(gateway.running());
    EXPECT_EQ(gateway.log().find("Starting to stop Telvane"), std::string::npos);

    gateway.signal(SIGTERM);
    EXPECT_TRUE(exited_with(gateway.wait_for_exit(), 0));
}

TEST(GatewayLifecycle, CustomLogDirectoryTakesTheLogWhileLogpathAndVersionAnswerTheDefaults) {
    GatewayProcess gateway(test::free_loopback_port(), {"--logdirectory", "{root}/custom logs"});
    ASSERT_TRUE(gateway.wait_until_serving()) << gateway.console();
    EXPECT_TRUE(gateway.log_file().string().ends_with("/custom logs/Telvane.log"));
    EXPECT_NE(gateway.log().find("Starting Telvane with version 'DEV' and build version 'DEV'"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(gateway.home() / ".Telvane/Logs/Telvane.log"));

    // `path` is the default folder; `logDirectory` where the logs go (the dashboard's header).
    EXPECT_EQ(gateway.request("GET", "/logpath").body,
              "{\"path\":\"" + (gateway.home() / ".Telvane/Logs").string() + "\",\"logDirectory\":\"" +
                  (gateway.root() / "custom logs").string() + "\"}\n");
    EXPECT_EQ(gateway.request("GET", "/version").body, "{\"version\":\"DEV (Build: DEV)\"}\n");
    gateway.signal(SIGINT);
    EXPECT_TRUE(exited_with(gateway.wait_for_exit(), 0));
}

// Plain client connections that send nothing; closed with the object.
class IdleConnections {
  public:
    // Opens up to `count`; stops early when this process is out of descriptors.
    IdleConnections(int port, int count) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port and address go into the structure in network byte order.
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            // With SOCK_CLOEXEC a program started meanwhile does not inherit the socket; an
            // inherited copy would keep the connection open after this object has closed its own.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            // The kernel completes a connection once it is in the listen queue, so connect
            // succeeds even when the server has not accepted it yet.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                break;
            }
            _fds.push_back(fd);
        }
    }
    ~IdleConnections() {
        for (int fd : _fds)
            ::close(fd);
    }
    // May be less than the count asked for, so the tests compare it before relying on the load.
    std::size_t size() const { return _fds.size(); }

  private:
    std::vector<int> _fds;
};

// Sets this process's soft descriptor limit for the scope (children spawned meanwhile inherit it).
class SoftDescriptorLimit {
  public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &_saved);
        rlimit wanted = _saved;
        // A soft limit may not exceed the hard one: asking for 4200 under a hard limit of 4096
        // sets 4096.
        wanted.rlim_cur = std::min(soft, _saved.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &wanted);
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &_saved); }
    static rlim_t hard() {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return limit.rlim_max;
    }

  private:
    rlimit _saved{};
};

TEST(GatewayLoad, TwoThousandIdleConnectionsLeaveTheApiAnswering) {
    constexpr int IDLE = 2000;
    // With IDLE at 2000 the bound is 4200, the soft limit that this process asks for below; a
    // lower hard limit would cut it short.
    if (SoftDescriptorLimit::hard() < 2 * IDLE + 200)
        GTEST_SKIP() << "the hard descriptor limit is below " << 2 * IDLE + 200;
    // Started with the common default soft limit, which the gateway must lift itself.
    std::optional<GatewayProcess> started;
    {
        SoftDescriptorLimit usual(1024);
        // Built inside the scope so that the child inherits the limit of 1024, and in place
        // because the process object cannot be copied. When the scope ends, this process has its
        // old limit back and the child is not affected.
        started.emplace(test::free_loopback_port());
    }
    GatewayProcess& gateway = *started;
    ASSERT_TRUE(gateway.wait_until_serving()) << gateway.console();
    // The client ends of the connections are descriptors of this process, so its own limit has to
    // rise too, after the gateway was started.
    SoftDescriptorLimit plenty(2 * IDLE + 200);
    IdleConnections idle(gateway.port(), IDLE);
    ASSERT_EQ(idle.size(), static_cast<std::size_t>(IDLE));
    // The last of them has been accepted once a later request is answered in turn.
    EXPECT_EQ(gateway.request("GET", "/checkhealth").status, 200);
    // The fake adb lists no device, so the list is empty.
    EXPECT_EQ(gateway.request("GET", "/devices/").body, "[]\n");
    EXPECT_EQ(gateway.log().find("Error occurred"), std::string::npos) << gateway.log();
    gateway.signal(SIGTERM);
    EXPECT_TRUE(exited_with(gateway.wait_for_exit(), 0));
}

// CPU time (user + system) the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
    // Fields 14 and 15 of the stat line are user and system time in clock ticks. Counting fields
    // by white space works because the program name in field 2, telvane, contains none. At 100
    // ticks a second, 30 and 20 ticks make 0.5 seconds.
    std::istringstream stat(test::read_text_file("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The pids of running processes whose program is `program` (a copy of the gateway stays one after a
// fork that did not reach exec).
std::vector<pid_t> processes_running(const fs::path& program) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; entries such as `self` or `meminfo` are
        // passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        // A process may end during the scan or belong to another user; its link then cannot be
        // read and it is skipped instead of throwing.
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        // The link holds the path the process was started from. It changes once that file is
        // deleted, so call this while the gateway's root folder still exists.
        if (!ec && exe == program) found.push_back(std::stoi(name));
    }
    return found;
}

TEST(GatewayLoad, OutOfDescriptorsTheServerNeitherSpinsNorStopsServing) {
    // UndefinedBehaviorSanitizer cannot check a program that has no descriptor left: its check of
    // an object's dynamic type probes memory through a pipe, and failing to make one it reports
    // a valid object as one of the wrong type ("invalid vptr"); its options and suppressions are
    // read from files only at its first report. The plain and ThreadSanitizer builds run this.
    if (test::SANITIZERS.find("undefined") != std::string_view::npos)
        GTEST_SKIP() << "UndefinedBehaviorSanitizer needs free descriptors to check a program";
    GatewayProcess gateway(test::free_loopback_port(), {}, {"prlimit", "--nofile=96:96", "--"});
    ASSERT_TRUE(gateway.wait_until_serving()) << gateway.console();
    {
        // The REST server's connection bounds keep it below its descriptor limit, so the limit is
        // lowered under it: not one descriptor to spare. The connections wait in the listen
        // queue while every accept fails.
        test::DescriptorsExhausted exhausted(gateway.pid());
        ASSERT_TRUE(exhausted.active());
        IdleConnections idle(gateway.port(), 200);
        ASSERT_EQ(idle.size(), 200u);
        std::this_thread::sleep_for(300ms);
        const double before = cpu_seconds(gateway.pid());
        std::this_thread::sleep_for(1s);
        EXPECT_LT(cpu_seconds(gateway.pid()) - before, 0.5) << "the accept loop spins";
        // Held past the device listener's next adb run, which must start without a descriptor
        // to spare.
        std::this_thread::sleep_for(2500ms);
    }
    // Once the idle clients are gone (the accepted ones close at once, the queued ones as they
    // are accepted), the gateway answers again.
    int status = 0;
    test::eventually([&] {
        try {
            status = gateway.request("GET", "/checkhealth").status;
        } catch (const std::exception&) {
        }
        return status == 200;
    });
    EXPECT_EQ(status, 200) << gateway.console();
    gateway.signal(SIGTERM);
    EXPECT_TRUE(exited_with(gateway.wait_for_exit(), 0));
    // Programs started while no descriptor was left (adb by the device listener) must not have
    // left a copy of the gateway behind.
    const std::vector<pid_t> copies = processes_running(gateway.program());
    for (pid_t copy : copies)
        ::kill(copy, SIGKILL);
    EXPECT_TRUE(copies.empty()) << copies.size() << " copies of the gateway were left running";
}

TEST(TakeoverRequest, AnyHttpAnswerMeansThePortIsHeldAndATransportEndMeansTheHolderIsGone) {
    for (const int status : {200, 403, 500}) {
        test::TestHttpServer holder([&](const test::ReceivedRequest&) { return test::answer(status); });
        EXPECT_FALSE(gateway::DeviceGateway::stop_processes_on_port(holder.url(""))) << status;
    }
    test::TestHttpServer hangs_up([](const test::ReceivedRequest&) { return test::hang_up(); });
    EXPECT_TRUE(gateway::DeviceGateway::stop_processes_on_port(hangs_up.url("")));
    const std::string nobody = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    EXPECT_TRUE(gateway::DeviceGateway::stop_processes_on_port(nobody));
}

}  // namespace
}  // namespace telvane
