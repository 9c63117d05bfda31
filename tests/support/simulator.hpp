// The project's device simulator (tools/device-sim) run for a test: phones registered with an adb
// server on a port of the test's own, and the simulator's control interface. Ended by pid, the adb
// server on its port last.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_program.hpp"
#include "support/test_support.hpp"

namespace telvane::test {

inline const std::string REAL_ADB = "/usr/lib/android-sdk/platform-tools/adb";
inline const std::string PYTHON = "/usr/bin/python3";
inline const std::string SIMULATOR = std::string(TELVANE_SOURCE_DIR) + "/tools/device-sim/device_sim.py";

struct SimulatorOptions {
    // Phones made at the start (more through the control interface).
    int phones = 1;
    // The adb server's port; empty: a free one.
    std::string adb_server_port;
    // `adb start-server` on the port before the simulator starts; off where the code under test
    // starts the server itself.
    bool start_adb_server = true;
    // The simulator registers its phones with the server (--connect).
    bool connect = true;
    // Seconds after which a phone the server has forgotten is registered again (--reconnect).
    std::optional<double> reconnect;
    // More arguments, e.g. {"--emulator"} or {"--knob", "name=value"}.
    std::vector<std::string> args;
    // The whole environment of the simulator and its adb commands; none: this process's.
    std::optional<std::vector<std::string>> env;
    // Words before python that exec it (e.g. `ip netns exec <name>`).
    std::vector<std::string> launcher;
    // `adb kill-server` on the port once the simulator has ended; off where the adb server is not
    // on this process's loopback (another network namespace), which the test ends itself.
    bool kill_adb_server = true;
};

class Simulator {
  public:
    // Starts the simulator and waits (generously) until it is ready; `ready()` tells whether it came
    // up, `console()` what it said.
    explicit Simulator(SimulatorOptions options = {});
    ~Simulator() { stop(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // True when the real adb and python are there; tests skip otherwise.
    static bool available();

    bool ready() const { return _control_port != 0; }
    const std::string& adb_server_port() const { return _adb_port; }
    int control_port() const { return _control_port; }
    // The serials of the phones made at the start.
    const std::vector<std::string>& serials() const { return _serials; }
    pid_t pid() const { return _program ? _program->pid() : 0; }
    std::string console() const { return read_text_file(_dir / "simulator-console.txt"); }

    // One request to the control interface ("/devices", "/devices/0/knobs"); `body` is sent when
    // not empty. The JSON answer; throws for a status other than 200.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const std::string& body = "") const;
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body) const {
        return control(method, path, body.is_null() ? std::string() : body.dump());
    }

    // Ends the simulator (SIGTERM, then SIGKILL), then the adb server on its port.
    void stop();

  private:
    TempDir _dir;
    std::vector<std::string> _env;
    std::string _adb_port;
    bool _kill_adb_server;
    std::optional<ChildProgram> _program;
    int _control_port = 0;
    std::vector<std::string> _serials;
};

}  // namespace telvane::test
