#include "support/sim_phone.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "http/http_client.hpp"

extern char** environ;

namespace telvane::test {

namespace {

using namespace std::chrono_literals;

const std::string SIMULATOR = std::string(TELVANE_SOURCE_DIR) + "/tools/device-sim/device_sim.py";

// Starts a program with its output thrown away; returns its pid.
pid_t spawn_quietly(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const auto& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + words.front());
    return pid;
}

void run_quietly(const std::vector<std::string>& words) {
    const pid_t pid = spawn_quietly(words);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : _name(name) {
    if (const char* old = std::getenv(name)) _old = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (_old) {
        ::setenv(_name, _old->c_str(), 1);
    } else {
        ::unsetenv(_name);
    }
}

bool SimPhone::available() {
    return std::filesystem::exists(REAL_ADB) && std::filesystem::exists(PYTHON);
}

SimPhone::SimPhone(const std::vector<std::string>& simulator_args)
    : _adb_port(std::to_string(free_loopback_port())),
      _home("HOME", _dir.path().string()),
      _server_port("ANDROID_ADB_SERVER_PORT", _adb_port) {
    run_quietly({REAL_ADB, "-P", _adb_port, "start-server"});
    const std::filesystem::path ready = _dir / "ready.json";
    std::vector<std::string> words = {PYTHON,      SIMULATOR,           "--devices",
                                      "1",         "--adb-server-port", _adb_port,
                                      "--connect", "--ready-file",      ready.string()};
    words.insert(words.end(), simulator_args.begin(), simulator_args.end());
    _simulator = spawn_quietly(words);
    for (int attempt = 0; attempt < 300 && _serial.empty(); ++attempt) {
        std::this_thread::sleep_for(20ms);
        const std::string text = read_text_file(ready);
        if (text.empty() || text.back() != '\n') continue;
        const auto json = nlohmann::json::parse(text);
        _control_port = json["control_port"];
        _serial = json["devices"][0]["serial"];
    }
}

SimPhone::~SimPhone() {
    ::kill(_simulator, SIGTERM);
    ::waitpid(_simulator, nullptr, 0);
    run_quietly({REAL_ADB, "-P", _adb_port, "kill-server"});
}

nlohmann::json SimPhone::_request(const std::string& method, const std::string& path,
                                  const std::string& body) const {
    HttpRequestSpec request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(_control_port) + path;
    request.body = body;
    if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
    request.timeout = 10s;
    const HttpResponse answer = http_request(request);
    if (answer.status != 200) throw std::runtime_error(method + " " + path + ": " + answer.body);
    return nlohmann::json::parse(answer.body);
}

nlohmann::json SimPhone::state() const {
    return _request("GET", "/devices/0", "");
}

nlohmann::json SimPhone::commands(long since) const {
    return _request("GET", "/devices/0/commands?since=" + std::to_string(since), "")["commands"];
}

nlohmann::json SimPhone::request(const std::string& method, const std::string& path,
                                 const std::string& body) const {
    return _request(method, "/devices/0/" + path, body);
}

nlohmann::json SimPhone::post(const std::string& path, const nlohmann::json& body) const {
    return _request("POST", "/devices/0/" + path, body.dump());
}

}  // namespace telvane::test
