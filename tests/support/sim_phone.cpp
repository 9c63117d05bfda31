/*
 * Gives a test one simulated phone behind its own adb server by redirecting this process's
 * environment while the object lives. Member order carries the setup: the port is picked and both
 * variables are set before the simulator starts. Requests then go to device 0.
 */
#include "support/sim_phone.hpp"

#include <cstdlib>

namespace telvane::test {

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : _name(name) {
    if (const char* old = std::getenv(name)) _old = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    // A variable that was unset before is removed again, not left empty.
    if (_old) {
        ::setenv(_name, _old->c_str(), 1);
    } else {
        ::unsetenv(_name);
    }
}

SimPhone::SimPhone(const std::vector<std::string>& simulator_args)
    : _adb_port(std::to_string(free_loopback_port())),
      _home("HOME", _dir.path().string()),
      _server_port("ANDROID_ADB_SERVER_PORT", _adb_port) {
    _simulator.emplace(SimulatorOptions{.phones = 1, .adb_server_port = _adb_port, .args = simulator_args});
    if (!_simulator->serials().empty()) _serial = _simulator->serials().front();
}

SimPhone::~SimPhone() {
    // Ends the simulator while the home folder and both variables are still in place; the members'
    // destructors undo those afterwards.
    _simulator.reset();
}

nlohmann::json SimPhone::state() const {
    return control("GET", "/devices/0");
}

nlohmann::json SimPhone::commands(long since) const {
    return control("GET", "/devices/0/commands?since=" + std::to_string(since))["commands"];
}

nlohmann::json SimPhone::request(const std::string& method, const std::string& path,
                                 const std::string& body) const {
    return _simulator->control(method, "/devices/0/" + path, body);
}

nlohmann::json SimPhone::post(const std::string& path, const nlohmann::json& body) const {
    return _simulator->control("POST", "/devices/0/" + path, body.dump());
}

}  // namespace telvane::test
