// One simulated phone for tests that go through the real adb: an adb server of its own on a free
// port (with a home folder of its own for its keys) and the device simulator registering one phone
// with it. Both are ended by pid on destruction, the adb server last.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/simulator.hpp"
#include "support/test_support.hpp"

namespace telvane::test {

// Sets an environment variable for its lifetime and restores the old value.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* _name;
    std::optional<std::string> _old;
};

// Points HOME and ANDROID_ADB_SERVER_PORT of this process at its own adb server while it lives,
// so adb commands of the code under test reach that server.
class SimPhone {
  public:
    // `simulator_args` are added to the simulator's command line (e.g. "--knob", "name=value").
    explicit SimPhone(const std::vector<std::string>& simulator_args = {});
    ~SimPhone();
    SimPhone(const SimPhone&) = delete;
    SimPhone& operator=(const SimPhone&) = delete;

    // True when the real adb and python are there; tests skip otherwise.
    static bool available() { return Simulator::available(); }

    // Empty when the simulator did not come up.
    const std::string& serial() const { return _serial; }
    Simulator& simulator() { return *_simulator; }

    // The control interface, for the phone (/devices/0/...).
    nlohmann::json state() const;
    // What the phone received after sequence number `since`, oldest first.
    nlohmann::json commands(long since = 0) const;
    // POST /devices/0/<path> with the body; the answer.
    nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) const;
    // Any request below /devices/0/ ("file?path=..."); `body` is sent when not empty. Throws for
    // an answer other than 200.
    nlohmann::json request(const std::string& method, const std::string& path,
                           const std::string& body = "") const;
    // Any request to the control interface ("/devices", "/devices/sim-2/knobs"); throws for an
    // answer other than 200.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const {
        return _simulator->control(method, path, body);
    }

  private:
    TempDir _dir;
    std::string _adb_port;
    ScopedEnv _home;
    ScopedEnv _server_port;
    std::optional<Simulator> _simulator;
    std::string _serial;
};

}  // namespace telvane::test
