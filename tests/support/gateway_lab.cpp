/*
 * Builds a private installation in a temporary folder, starts the gateway and the device simulator
 * from it as child processes, and gives tests helpers that talk to both over HTTP. SetUp waits for
 * each program to report ready before going on, and stores the environment, the mark and the
 * control port that the helpers and TearDown use. Waiting throughout is done by polling with
 * eventually(), because state changes in other processes. ChildProgram owns one process each and
 * remembers how it ended, so that its pid is not signalled after it has been reaped.
 */
#include "support/gateway_lab.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "settings.hpp"
#include "support/proc_table.hpp"

namespace telvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string REAL_ADB = "/usr/lib/android-sdk/platform-tools/adb";
const std::string PYTHON = "/usr/bin/python3";
const std::string SIMULATOR = std::string(TELVANE_SOURCE_DIR) + "/tools/device-sim/device_sim.py";

}  // namespace

// The condition is checked before the deadline, so it runs at least once even with a zero timeout.
// A slow condition is not interrupted, so the wait can outlast the timeout by its duration and one
// 50 ms sleep.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

HttpResponse http(const std::string& method, const std::string& url, const std::string& body) {
    HttpRequestSpec spec;
    spec.method = method;
    spec.url = url;
    spec.body = body;
    if (!body.empty()) spec.headers = {{"Content-Type", "application/json"}};
    spec.timeout = 10s;
    spec.follow_redirects = false;
    return http_request(spec);
}

// The argument and environment arrays point into the caller's strings, which only have to live
// until posix_spawn returns. args must not be empty, and its first entry is used as a path,
// without a PATH search.
ChildProgram::ChildProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const fs::path& output) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the opening of descriptor 1, so that both outputs share one file and one write
    // position.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ignored signals and the signal mask are inherited by a new program. Without this reset a
    // SIGTERM from end() could be ignored or stay pending, and the program would be killed only
    // after the grace time.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int error = posix_spawn(&_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly; both spawn objects are already released when
    // this throws.
    if (error != 0) throw std::runtime_error("cannot start " + args.front());
}

void ChildProgram::signal(int number) const {
    // After the process has been reaped its pid may belong to another one, so nothing is sent.
    if (!_status && !_killed) ::kill(_pid, number);
}

std::optional<int> ChildProgram::wait_for_exit(std::chrono::milliseconds timeout) {
    if (_status || _killed) return _status;
    eventually(
        [this] {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the program runs. Success reaps it, so the
            // status is kept for later calls, which could not obtain it again.
            if (::waitpid(_pid, &status, WNOHANG) != _pid) return false;
            _status = status;
            return true;
        },
        timeout);
    return _status;
}

// Can be called repeatedly, as the destructor does after an explicit end: later calls return the
// stored result without signalling.
std::optional<int> ChildProgram::end(std::chrono::milliseconds grace) {
    if (_status || _killed) return _status;
    ::kill(_pid, SIGTERM);
    if (wait_for_exit(grace)) return _status;
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    // Set even if the program ended by itself just before SIGKILL; its status is discarded and the
    // result stays none.
    _killed = true;
    return std::nullopt;
}

// Decodes the raw value from waitpid: on Linux 256 reads as "exit status 1" and 15 as "signal 15".
std::string describe_wait_status(const std::optional<int>& status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
    return "wait status " + std::to_string(*status);
}

void GatewayLabTest::SetUp() {
    if (!fs::exists(REAL_ADB) || !fs::exists(PYTHON))
        GTEST_SKIP() << "needs " << REAL_ADB << " and " << PYTHON;
    std::error_code ec;
    // A hard link avoids copying the binary but cannot cross file systems, hence the copy when it
    // fails.
    fs::create_hard_link(TELVANE_BINARY, _root / "telvane", ec);
    if (ec) fs::copy_file(TELVANE_BINARY, _root / "telvane");
    fs::create_directories(_root / "Resources/adb/Linux/1.0.41");
    fs::create_symlink(REAL_ADB, _root / "Resources/adb/Linux/1.0.41/adb");
    write_text_file(
        _root / "Resources/ZentrieVncServer/app/build/outputs/apk/debug" / ZENTRIE_VNC_SERVER_APK_NAME,
        "stand-in for the VNC server app");
    fs::create_directories(_root / "home");
    fs::create_directories(logs());
    before_gateway_start();

    const std::string closed = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    // The children receive only these entries, nothing else from the test's environment. A filled
    // _env also tells TearDown that SetUp got past the skip.
    _env = {"HOME=" + (_root / "home").string(),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "ANDROID_ADB_SERVER_PORT=" + _adb_port,
            "TELVANE_USAGE_URL=" + closed + "/usage",
            "TELVANE_VERSION_URL=" + closed + "/downloads/Lumvik/Telvane.txt",
            "TELVANE_CA_BUNDLE=" + (_root / "no-bundle.pem").string()};
    add_sanitizer_options(_env);
    // Added to the gateway's environment only. _env stays unmarked, so the simulator, which is
    // started with it, is not found by marked_processes().
    _mark = "TELVANE_LAB=" + _root.path().string();
    std::vector<std::string> gateway_env = _env;
    gateway_env.push_back(_mark);
    _gateway.emplace(std::vector<std::string>{(_root / "telvane").string(), "--port", std::to_string(_port),
                                              "--logdirectory", logs().string()},
                     gateway_env, _root / "gateway-console.txt");
    // Until the gateway listens, requests throw; that counts as not ready yet. If the wait fails,
    // ASSERT leaves SetUp and TearDown still ends what was started.
    ASSERT_TRUE(eventually([this] {
        try {
            return gateway("GET", "/checkhealth").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    })) << gateway_console();

    const fs::path ready = _root / "simulator.json";
    std::vector<std::string> args{PYTHON,      SIMULATOR,           "--devices",   "0",
                                  "--connect", "--adb-server-port", _adb_port,     "--reconnect",
                                  "0.3",       "--ready-file",      ready.string()};
    const auto extra = simulator_args();
    args.insert(args.end(), extra.begin(), extra.end());
    _simulator.emplace(args, _env, _root / "simulator-console.txt");
    // The final newline is taken as the sign that the file is complete, so the parse below does
    // not meet half a document.
    ASSERT_TRUE(eventually([&] { return read_text_file(ready).ends_with("\n"); }))
        << read_text_file(_root / "simulator-console.txt");
    _control_port = nlohmann::json::parse(read_text_file(ready))["control_port"];
}

// The gateway ends first, so that it starts no further processes while the rest is cleared away.
// Either program may be absent when SetUp stopped early.
void GatewayLabTest::TearDown() {
    if (_gateway) _gateway->end();
    if (_simulator) _simulator->end();
    if (_env.empty()) return;
    ChildProgram(std::vector<std::string>{REAL_ADB, "-P", _adb_port, "kill-server"}, _env,
                 _root / "kill-server.txt")
        .end(10s);
    // Comes last, to catch processes that outlived the gateway; they are found by the mark in
    // their environment, as their pids are not known here.
    for (const pid_t pid : marked_processes())
        ::kill(pid, SIGKILL);
}

std::string GatewayLabTest::gateway_log() const {
    return read_text_file(logs() / "Telvane.log");
}

std::string GatewayLabTest::gateway_console() const {
    return read_text_file(_root / "gateway-console.txt");
}

std::vector<pid_t> GatewayLabTest::marked_processes() const {
    return processes_with_environment(_mark);
}

std::string GatewayLabTest::gateway_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
}

HttpResponse GatewayLabTest::gateway(const std::string& method, const std::string& path,
                                     const std::string& body) const {
    return http(method, gateway_url(path), body);
}

// The default body is sent as "{}", not as an empty string, so even a GET carries a JSON content
// type.
GatewayLabTest::Json GatewayLabTest::simulator(const std::string& method, const std::string& path,
                                               const Json& body) const {
    const HttpResponse answer =
        http(method, "http://127.0.0.1:" + std::to_string(_control_port) + path, body.dump());
    if (answer.status != 200) throw std::runtime_error(method + " " + path + ": " + answer.body);
    return Json::parse(answer.body);
}

std::vector<std::string> GatewayLabTest::add_phones(int count, const Json& knobs) {
    const Json added = simulator("POST", "/devices", {{"count", count}, {"plug", true}, {"knobs", knobs}});
    std::vector<std::string> serials;
    for (const Json& phone : added["devices"])
        serials.push_back(phone["serial"]);
    return serials;
}

bool GatewayLabTest::initialised(const std::string& serial, std::chrono::milliseconds timeout) const {
    // Compared with whole log entries, so the folder must be spelled exactly as it was passed to
    // --logdirectory. An answer other than 200 just means another try.
    const std::string last = "Log directory for device " + serial + " is stored at " + logs().string();
    return eventually(
        [&] {
            const HttpResponse answer = gateway("GET", "/devices/" + serial + "/log");
            if (answer.status != 200) return false;
            const Json log = Json::parse(answer.body);
            return std::find(log.begin(), log.end(), last) != log.end();
        },
        timeout);
}

std::string GatewayLabTest::status(const std::string& serial) const {
    const HttpResponse answer = gateway("GET", "/devices/" + serial);
    return answer.status == 200 ? Json::parse(answer.body)["automation_status"].get<std::string>() : "";
}

bool GatewayLabTest::reaches(const std::string& serial, const std::string& wanted,
                             std::chrono::milliseconds timeout) const {
    // Keeps the status that ended the wait, so the result does not depend on a second request that
    // might see a newer one. Waiting for "error" itself also works: it ends the wait and matches.
    std::string last;
    const bool ended = eventually(
        [&] {
            last = status(serial);
            return last == wanted || last == "error";
        },
        timeout);
    return ended && last == wanted;
}

GatewayLabTest::Json GatewayLabTest::visible(const std::string& serial) const {
    // The answer's status is not checked; a body that is not JSON throws from the parse.
    return Json::parse(gateway("GET", "/devices/" + serial + "/visible").body);
}

std::string GatewayLabTest::consumer_log(const std::string& serial) const {
    return gateway("GET", "/devices/" + serial + "/log").body;
}

void GatewayLabTest::post_action(const std::string& serial, const std::string& action) const {
    const HttpResponse answer = gateway("POST", "/devices/" + serial + "/" + action, "{}");
    // EXPECT records a failure without ending the test, so the caller continues after a refused
    // action.
    EXPECT_EQ(answer.status, 200) << action << " " << serial << ": " << answer.body;
}

void GatewayLabTest::give_own_ports(const std::string& serial) const {
    const Json ports{{"vnc_port", free_loopback_port()}, {"remote_adb_port", free_loopback_port()}};
    const HttpResponse answer = gateway("POST", "/devices/" + serial, ports.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
}

}  // namespace telvane::test
