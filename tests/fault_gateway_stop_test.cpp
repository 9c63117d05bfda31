// The gateway's stop while two phones are under automation, by each way a gateway is told to
// end: Ctrl+C, SIGTERM and POST /shutdown. The real program, the real adb, simulated phones.
#include "gateway/device_gateway.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "automation/constants.hpp"
#include "gateway/constants.hpp"
#include "support/gateway_lab.hpp"
#include "support/proc_table.hpp"

namespace telvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The gateway waits at most STOP_TIMEOUT for the devices' stops, which run one after another (six
// adb runs each): two phones fit into it with room to spare on a busy machine, where five took
// about 2.5 s each and did not.
constexpr int DEVICES = 2;
const std::string PACKAGE = automation::ZENTRIE_VNC_SERVER_PACKAGE_NAME;
// The stop waits twice at most STOP_TIMEOUT; the rest is the process's own exit.
constexpr auto STOP_BOUND = 2 * gateway::STOP_TIMEOUT + 2s;

struct StopCase {
    const char* name;
    int signal;  // sent to the gateway; 0: POST /shutdown instead
    // How the process ends: the status of an ordinary exit, or the signal it ends by.
    bool by_signal;
    int code;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

// POST /shutdown as a newer gateway sends it: the gateway stops and ends its process without an
// answer, so the request ends at the transport level once the process is gone.
void post_shutdown(int port) {
    http::HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = "http://127.0.0.1:" + std::to_string(port) + "/shutdown";
    spec.headers = {{"Content-Type", "application/json"}};
    spec.body = "\"\"";
    spec.timeout = STOP_BOUND + 5s;
    try {
        const http::HttpResponse answer = http::http_request(spec);
        ADD_FAILURE() << "the shutdown was answered with status " << answer.status;
    } catch (const boost::system::system_error& error) {
        EXPECT_NE(error.code(), boost::asio::error::timed_out) << error.what();
    }
}

class GatewayStopFaultTest : public test::GatewayLabTest, public ::testing::WithParamInterface<StopCase> {
  protected:
    int port_of(const std::string& serial, const char* key) { return visible(serial)[key].get<int>(); }
};

// Beside them a phone that stays off: it has nothing to stop, and its stop is not tried (it would
// only fail and log so).
TEST_P(GatewayStopFaultTest, EveryDeviceIsStoppedAndNothingIsLeftRunningOrListening) {
    const std::vector<std::string> serials = add_phones(DEVICES);
    const std::string idle = add_phones(1).front();
    ASSERT_TRUE(initialised(idle)) << gateway_log();
    for (const std::string& serial : serials) {
        ASSERT_TRUE(initialised(serial)) << gateway_log();
        give_own_ports(serial);
        post_action(serial, "start");
    }
    std::set<int> ports{port()};
    for (const std::string& serial : serials) {
        ASSERT_TRUE(reaches(serial, "on")) << consumer_log(serial) << gateway_log();
        ports.insert(port_of(serial, "vnc_port"));
        ports.insert(port_of(serial, "remote_adb_port"));
    }
    ASSERT_EQ(ports.size(), 1u + 2 * DEVICES) << "each device has ports of its own";
    const std::vector<pid_t> started = marked_processes();
    ASSERT_FALSE(started.empty()) << "the adb server the gateway started carries the gateway's mark";

    const auto told = std::chrono::steady_clock::now();
    // A signal is sent from here; the POST, which is answered while the gateway stops, from a
    // thread of its own (the program's handle is for one thread only).
    std::thread teller;
    if (GetParam().signal != 0)
        gateway_program().signal(GetParam().signal);
    else
        teller = std::thread([&] { post_shutdown(port()); });
    const std::optional<int> ended = gateway_program().wait_for_exit(STOP_BOUND + 10s);
    const auto took = std::chrono::steady_clock::now() - told;
    if (teller.joinable()) teller.join();

    ASSERT_TRUE(ended.has_value()) << "still running\n" << gateway_log();
    EXPECT_LE(took, STOP_BOUND) << gateway_log();
    if (GetParam().by_signal) {
        EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == GetParam().code)
            << test::describe_wait_status(ended) << "\n"
            << gateway_console();
    } else {
        EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == GetParam().code)
            << test::describe_wait_status(ended) << "\n"
            << gateway_console();
    }

    // The stop sequence ran in order, and each device's stop ran to its end within it.
    const std::string log = gateway_log();
    const auto stopping = log.find("(INFO) - Shutting down device manager");
    const auto port_manager = log.find("(INFO) - Shutting down port manager");
    ASSERT_NE(stopping, std::string::npos) << log;
    EXPECT_LT(log.find("(INFO) - Starting to stop Telvane"), stopping);
    for (const std::string& serial : serials) {
        const auto shut_down = log.find("(INFO) - Device daemon shut down for device " + serial, stopping);
        EXPECT_LT(shut_down, port_manager) << serial << "\n" << log;
    }
    EXPECT_LT(port_manager, log.find("(INFO) - Stopping ADB server listener"));
    EXPECT_EQ(log.find("Error occurred shutting down devices"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to stop automation"), std::string::npos) << log;
    for (const std::string& serial : serials) {
        const Json phone = simulator("GET", "/devices/" + serial);
        EXPECT_FALSE(phone["running"].contains(PACKAGE)) << serial;
        EXPECT_FALSE(phone["packages"].contains(PACKAGE)) << serial;
    }

    // Every process the gateway started has ended, the adb server included (the gateway kills it
    // as it stops), and nothing listens on the REST port or on a device's ports on any address.
    EXPECT_TRUE(test::eventually([&] { return marked_processes().empty(); }, 5s))
        << test::describe_processes(marked_processes());
    std::set<int> still;
    EXPECT_TRUE(test::eventually(
        [&] {
            still.clear();
            const std::set<int> listening = test::listening_ports();
            for (const int used : ports)
                if (listening.count(used)) still.insert(used);
            return still.empty();
        },
        2s))
        << "still listening on " << ::testing::PrintToString(still);
}

INSTANTIATE_TEST_SUITE_P(Ends, GatewayStopFaultTest,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, false, 0},
                                           StopCase{"Sigterm", SIGTERM, false, 0},
                                           // The shutdown route ends the process by the termination signal
                                           // once the stop has run.
                                           StopCase{"ShutdownRoute", 0, true, SIGTERM}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace telvane
