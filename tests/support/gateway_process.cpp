/*
 * Prepares a throwaway root folder, an argument list and an environment for the program, then
 * starts it and watches it through HTTP requests and its log file. The constructor does the
 * preparation and launches nothing; start() has to come before either wait, because both ask the
 * child whether it still runs. The waits poll and stop early once the program has ended, so a
 * crash is reported without sitting out the limit. The port settled at construction goes into the
 * command line and into url() alike, which keeps requests and program together.
 */
#include "support/gateway_process.hpp"

#include <cstdlib>

#include "automation/constants.hpp"
#include "support/eventually.hpp"
#include "support/simulator.hpp"

namespace telvane::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

GatewayProcess::GatewayProcess(GatewayOptions options)
    : _port(options.port ? options.port : free_loopback_port()),
      _log_directory(_root / "home/.Telvane/Logs") {
    std::error_code ec;
    // A hard link cannot cross file systems, so a failure here lands in `ec` instead of throwing,
    // and the next line copies the binary. A failure of that copy does throw.
    fs::create_hard_link(TELVANE_BINARY, program(), ec);  // a link is a copy that costs nothing
    if (ec) fs::copy_file(TELVANE_BINARY, program());
    const fs::path adb = _root / "Resources/adb/Linux/1.0.41/adb";
    fs::create_directories(adb.parent_path());
    if (options.adb_script.empty()) {
        fs::create_symlink(REAL_ADB, adb);
    } else {
        write_text_file(adb, options.adb_script);
        // The script has to be executable to be run as adb. This replaces the file's whole mode:
        // everything for the owner, read and execute for the group, nothing for others.
        fs::permissions(adb, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    write_text_file(_root / "Resources/ZentrieVncServer/app/build/outputs/apk/debug" /
                        automation::ZENTRIE_VNC_SERVER_APK_NAME,
                    "stand-in for the VNC server app");
    fs::create_directories(home());

    _args = std::move(options.launcher);
    _args.insert(_args.end(), {program().string(), "--port", std::to_string(_port)});
    // `_args.back()` is still the previous word when it is compared, so the word after
    // "--logdirectory" becomes the log folder that log() reads. The prefix "{root}/" is 7
    // characters long: "{root}/logs" becomes `logs` under the root, and this happens first, so
    // `_log_directory` gets the full path.
    for (std::string& arg : options.args) {
        if (arg.starts_with("{root}/")) arg = (_root.path() / arg.substr(7)).string();
        if (_args.back() == "--logdirectory") _log_directory = arg;
        _args.push_back(arg);
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    _env = {"HOME=" + home().string(),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "TELVANE_USAGE_URL=" + closed + "/usage",
            "TELVANE_VERSION_URL=" + closed + "/downloads/Lumvik/Telvane.txt",
            "TELVANE_CA_BUNDLE=" + (_root / "no-bundle.pem").string()};
    // The adb server this process points at (a test's own, or none): never the host's.
    if (const char* port = std::getenv("ANDROID_ADB_SERVER_PORT"))
        _env.push_back(std::string("ANDROID_ADB_SERVER_PORT=") + port);
    add_sanitizer_options(_env);
    // Applied after the entries above, so a test's own value wins over a default of the same name.
    _env = with_entries(std::move(_env), options.env);
    // Holds this root's path, which ties the mark to one instance. It stays out of `_env` and is
    // added only when the program is launched.
    _mark = "TELVANE_LAB=" + _root.path().string();
}

void GatewayProcess::start(const std::vector<std::string>& more_args,
                           const std::vector<std::string>& more_env) {
    // The extra words go into a copy, so `_args` stays as the constructor built it; `more_env`, in
    // contrast, is merged into `_env` and shows up in env() afterwards.
    std::vector<std::string> args = _args;
    for (const std::string& arg : more_args) {
        if (args.back() == "--logdirectory") _log_directory = arg;
        args.push_back(arg);
    }
    _env = with_entries(std::move(_env), more_env);
    _program.emplace(args, with_entries(_env, {_mark}), _root / "console.txt");
}

::testing::AssertionResult GatewayProcess::wait_until_serving(std::chrono::milliseconds limit) {
    std::string last = "no answer";
    const bool serving = eventually(
        [&] {
            // An ended program counts as done here only to stop the polling; the running() test
            // after the wait turns that case into a failure.
            if (!running()) return true;
            try {
                const http::HttpResponse answer = request("GET", "/checkhealth");
                last = std::to_string(answer.status) + " " + answer.body;
                // Status 200 alone is not enough: the body must also contain the word success in
                // double quotes. Any other answer is kept in `last` for the failure message.
                return answer.status == 200 && answer.body.find("\"success\"") != std::string::npos;
            } catch (const std::exception& error) {
                last = error.what();  // the server may not listen quite yet
                return false;
            }
        },
        limit);
    if (serving && running()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the gateway does not serve (" << (running() ? "last answer: " + last : "it ended") << ")\n"
           << console();
}

::testing::AssertionResult GatewayProcess::wait_for_log(const std::string& text,
                                                        std::chrono::milliseconds limit) {
    eventually([&] { return log().find(text) != std::string::npos || !running(); }, limit);
    // The log is searched again because the wait also stops when the program ends. Text written
    // just before the exit still counts as found.
    if (log().find(text) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the log lacks \"" << text << "\"" << (running() ? "" : " and the gateway ended");
}

std::string GatewayProcess::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
}

http::HttpResponse GatewayProcess::request(const std::string& method, const std::string& path,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::string body) const {
    http::HttpRequestSpec spec;
    spec.method = method;
    spec.url = url(path);
    spec.headers = std::move(headers);
    spec.body = std::move(body);
    spec.timeout = 10s;
    spec.follow_redirects = false;
    return http::http_request(spec);
}

std::optional<int> GatewayProcess::end(std::chrono::milliseconds grace) {
    // Without an earlier start() there is nothing to end, and the answer is empty.
    return _program ? _program->end(grace) : std::nullopt;
}

}  // namespace telvane::test
