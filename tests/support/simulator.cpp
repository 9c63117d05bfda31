/*
 * Runs the device simulator as a child program and talks to it over HTTP on loopback. The
 * constructor starts the adb server if asked, launches the simulator and waits for its ready file,
 * which supplies the control port and the serials. Only then can control() reach it; stop() ends
 * the simulator first and then, if asked, the adb server.
 */
#include "support/simulator.hpp"

#include <stdexcept>

#include "http/http_client.hpp"
#include "support/eventually.hpp"

namespace telvane::test {

using namespace std::chrono_literals;

bool Simulator::available() {
    return std::filesystem::exists(REAL_ADB) && std::filesystem::exists(PYTHON);
}

Simulator::Simulator(SimulatorOptions options)
    : _env(options.env ? *options.env : own_environment()),
      _adb_port(options.adb_server_port.empty() ? std::to_string(free_loopback_port())
                                                : options.adb_server_port),
      _kill_adb_server(options.kill_adb_server) {
    if (options.start_adb_server)
        run_program({REAL_ADB, "-P", _adb_port, "start-server"}, _env, _dir / "start-server.txt");
    const std::filesystem::path ready = _dir / "ready.json";
    // Launcher words come first so that they exec python with the rest; the caller's own arguments
    // go last.
    std::vector<std::string> args = options.launcher;
    args.insert(args.end(), {PYTHON, SIMULATOR, "--devices", std::to_string(options.phones),
                             "--adb-server-port", _adb_port, "--ready-file", ready.string()});
    if (options.connect) args.push_back("--connect");
    if (options.reconnect) args.insert(args.end(), {"--reconnect", std::to_string(*options.reconnect)});
    args.insert(args.end(), options.args.begin(), options.args.end());
    _program.emplace(args, _env, _dir / "simulator-console.txt");
    // The ready file is written whole, ending in a line feed, once every phone is registered.
    eventually([&] { return read_text_file(ready).ends_with("\n") || !_program->running(); });
    const std::string text = read_text_file(ready);
    // Without the final line feed the simulator ended early or the wait ran out: the control port
    // stays 0, so ready() is false, and there are no serials.
    if (!text.ends_with("\n")) return;
    const auto state = nlohmann::json::parse(text);
    for (const auto& device : state["devices"])
        _serials.push_back(device["serial"]);
    _control_port = state["control_port"];
}

nlohmann::json Simulator::control(const std::string& method, const std::string& path,
                                  const std::string& body) const {
    http::HttpRequestSpec request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(_control_port) + path;
    request.body = body;
    if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
    request.timeout = 10s;
    // A redirect is not followed, so it fails the check for status 200 below and throws.
    request.follow_redirects = false;
    const http::HttpResponse answer = http::http_request(request);
    if (answer.status != 200) throw std::runtime_error(method + " " + path + ": " + answer.body);
    return nlohmann::json::parse(answer.body);
}

void Simulator::stop() {
    // Empty after the first call, so the destructor can follow an explicit stop() without running
    // kill-server twice.
    if (!_program) return;
    _program->end();
    _program.reset();
    if (_kill_adb_server)
        run_program({REAL_ADB, "-P", _adb_port, "kill-server"}, _env, _dir / "kill-server.txt");
}

}  // namespace telvane::test
