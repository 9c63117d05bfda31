// The real gateway program run end to end: from a root folder of its own (the program, a link to
// the real adb, a stand-in for the VNC server app's APK, a home and a log folder), on an adb
// server of its own at a free port, with the device simulator registering its phones with that
// server again whenever the server has forgotten them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_client.hpp"
#include "support/child_program.hpp"
#include "support/eventually.hpp"
#include "support/gateway_process.hpp"
#include "support/leftovers.hpp"
#include "support/simulator.hpp"
#include "support/test_support.hpp"

namespace telvane::test {

// One request with a 10-second limit, redirects not followed; throws at the transport level.
http::HttpResponse http(const std::string& method, const std::string& url, const std::string& body = {});

// The gateway in a temporary root (GatewayProcess) on an adb server of its own at a free port,
// with the device simulator (Simulator) starting without phones and registering its phones with
// that server again whenever the server has forgotten them (the gateway restarts the server as it
// starts). After each test nothing it started may be left (LeftoverCheck).
class GatewayLabTest : public ::testing::Test {
  protected:
    using Json = nlohmann::ordered_json;

    // Skips without the real adb and python; starts the gateway, then a simulator without phones.
    void SetUp() override;
    // Ends the gateway and the simulator, kills the adb server, and ends any process the gateway
    // started that is still there (all carry the lab's mark); then checks that nothing is left.
    // A failed test's gateway log is printed.
    void TearDown() override;

    // The arguments the gateway gets besides its port and log folder, e.g. {"--allowed_hosts", "x"}.
    virtual std::vector<std::string> gateway_args() const { return {}; }
    // The arguments the simulator gets besides its ports and mode, e.g. {"--knob", "name=value"}.
    virtual std::vector<std::string> simulator_args() const { return {}; }
    // Words before the gateway program, which they exec (e.g. `prlimit --nofile=1024:1024 --`).
    virtual std::vector<std::string> gateway_launcher() const { return {}; }
    // Called by SetUp once the root folder is laid out, before the gateway starts.
    virtual void before_gateway_start() {}

    int port() const { return _gateway->port(); }
    int adb_server_port() const { return std::stoi(_adb_port); }
    GatewayProcess& gateway_process() { return *_gateway; }
    ChildProgram& gateway_program() { return _gateway->child(); }
    Simulator& simulator_process() { return *_simulator; }
    std::filesystem::path root() const { return _gateway->root(); }
    std::filesystem::path logs() const { return root() / "logs"; }
    // The gateway's home; its default storage folder is .Telvane/Logs/ in it.
    std::filesystem::path home() const { return _gateway->home(); }
    std::string gateway_log() const;
    std::string gateway_console() const;

    // The entry of the gateway's environment that marks it and every process it starts.
    const std::string& mark() const { return _gateway->mark(); }
    std::vector<pid_t> marked_processes() const;

    std::string gateway_url(const std::string& path) const;
    http::HttpResponse gateway(const std::string& method, const std::string& path,
                               const std::string& body = {}) const;
    // One request to the simulator's control interface; its JSON answer. Throws for a status other than 200.
    Json simulator(const std::string& method, const std::string& path,
                   const Json& body = Json::object()) const;

    // `count` new phones, plugged in; their serials. Each is taken in by the gateway's listener.
    std::vector<std::string> add_phones(int count, const Json& knobs = Json::object());
    // True once the device is registered and its initialisation has ended.
    bool initialised(const std::string& serial,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // The device's automation status; empty when it is not registered.
    std::string status(const std::string& serial) const;
    // True once the status is `wanted`; an `error` on the way ends the wait early.
    bool reaches(const std::string& serial, const std::string& wanted,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    Json visible(const std::string& serial) const;
    std::string consumer_log(const std::string& serial) const;
    // POSTs the action; EXPECTs its 200 answer.
    void post_action(const std::string& serial, const std::string& action) const;
    // Gives the device a VNC port and a remote command port of its own outside the host's
    // ephemeral port range (test::free_loopback_port). The defaults lie in that range on Linux,
    // where a client connection of the host (the gateway's own adb commands, this test's
    // requests) may hold one unseen by the gateway's probe and keep the start from binding it,
    // and where the gateways of other tests start from the same defaults.
    void give_own_ports(const std::string& serial) const;

  private:
    LeftoverCheck _leftovers;
    std::string _adb_port = std::to_string(free_loopback_port());
    std::optional<GatewayProcess> _gateway;
    std::optional<Simulator> _simulator;
};

}  // namespace telvane::test
