// A request to a device's remote command server, as any client on the network may send it: the
// HTTP request through the handler, its JSON body into the remote command, a known command split
// into serial, action and parameters, a raw one through the policy, and what reaches adb. The
// input is the bytes the client sends before it stops sending.
//
// The server belongs to the device SER1, for which the port registry holds the host ports 5900
// and 7000.
//
// adb is played twice: known commands speak to an adb server, here the tests' scripted one, whose
// phone (phone_answer below) answers like a phone that has every package, file and activity
// asked for; raw commands run the adb program, a small script (fake_adb below) that notes its
// arguments and answers with them. In both, a request's extra key "fail" holding
// "no-<step>" makes that step fail, so every step of every action is reached. What the script
// noted is checked against the command: nothing runs for a command that does not split into
// exactly four fields with SER1 as the serial, a known action and, where the action takes one,
// exactly one acceptable parameter; every run of a known command names SER1 and carries its
// parameter as one word. The raw commands are checked against the policy's promise: what runs is
// `-s SER1` and the command's words after its global options, which were only `-s SER1`; the
// command reads or writes no host file, controls no adb server and no device connection, and a
// forward or reverse uses no host side but the two ports.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adb/adb_interface.hpp"
#include "device/constants.hpp"
#include "fuzz_support.hpp"
#include "remote_command/adb_remote.hpp"
#include "remote_command/remote_command_handler.hpp"
#include "remote_command/strings.hpp"
#include "support/fake_adb_server.hpp"

using namespace telvane;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Words = std::vector<std::string>;

constexpr std::string_view OWN_SERIAL = "SER1";

// The phone's side of each adb command line the known actions run; the steps named in the marks
// file fail. Any other command line (a raw command) is answered with its words.
constexpr std::string_view FAKE_ADB_BODY = R"(
marks=$(cat "$marks_file" 2>/dev/null)
if [ "$1" = -s ]; then shift 2; fi
fails() { case "$marks" in *"no-$1"*) return 0 ;; esac; return 1; }
case "$1 $2 $3" in
"shell ls "*) if fails ls; then printf 'ls: %s: No such file or directory\n' "$3"; else printf '%s\n' "$3"; fi ;;
"shell cp "*) if fails cp; then printf 'cp: %s: Permission denied\n' "$4"; fi ;;
"shell pm install") if fails install; then echo 'Failure [INSTALL_FAILED_INVALID_APK]'; else echo Success; fi ;;
"shell pm uninstall") if fails uninstall; then echo 'Failure [DELETE_FAILED_INTERNAL_ERROR]'; else echo Success; fi ;;
"shell pm list")
  if fails packages; then :
  elif [ "$5" = -f ]; then
    printf 'package:/data/app/com.example-1/base.apk=com.example\npackage:/system/app/S/S.apk=com.android.s\n'
  else printf 'package:%s\n' "$5"; fi ;;
"shell ps -A") if ! fails ps; then printf 'u0_a1  4242  1 0 S %s\n' "$6"; fi ;;
"shell am force-stop") if fails stop; then echo 'Error: unknown package'; fi ;;
"shell cmd package") if fails activity; then echo 'No activity found'; else printf '%s/.Main\n' "$6"; fi ;;
"shell am start") if fails start; then echo 'Error: Activity not started'; else printf 'Starting: Intent { cmp=%s }\n' "$5"; fi ;;
"shell getprop ro.product.model") echo 'Model 7' ;;
*) printf '%s\n' "$*" ;;
esac
)";

// The phone's side of each command the known actions run, as the adb program's words (`-s SER1`
// first); the steps named in the marks fail.
std::mutex marks_mutex;
std::string current_marks;  // under marks_mutex

std::optional<test::ScriptedAdbServer::Reply> phone_answer(const Words& call) {
    Words w(call.begin() + (call.size() > 2 && call[0] == "-s" ? 2 : 0), call.end());
    std::string marks;
    {
        std::lock_guard lock(marks_mutex);
        marks = current_marks;
    }
    const auto fails = [&](std::string_view step) {
        return marks.find("no-" + std::string(step)) != std::string::npos;
    };
    const auto at = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
    std::string out;
    const std::string head = at(0) + " " + at(1) + " " + at(2);
    if (at(0) == "shell" && at(1) == "ls") {
        out = fails("ls") ? "ls: " + at(2) + ": No such file or directory\n" : at(2) + "\n";
    } else if (at(0) == "shell" && at(1) == "cp") {
        if (fails("cp")) out = "cp: " + at(3) + ": Permission denied\n";
    } else if (head == "shell pm install") {
        out = fails("install") ? "Failure [INSTALL_FAILED_INVALID_APK]\n" : "Success\n";
    } else if (head == "shell pm uninstall") {
        out = fails("uninstall") ? "Failure [DELETE_FAILED_INTERNAL_ERROR]\n" : "Success\n";
    } else if (head == "shell pm list") {
        if (fails("packages")) {
        } else if (at(4) == "-f") {
            out =
                "package:/data/app/com.example-1/base.apk=com.example\npackage:/system/app/S/"
                "S.apk=com.android.s\n";
        } else {
            out = "package:" + at(4) + "\n";
        }
    } else if (head == "shell ps -A") {
        if (!fails("ps")) out = "u0_a1  4242  1 0 S " + at(5) + "\n";
    } else if (head == "shell am force-stop") {
        if (fails("stop")) out = "Error: unknown package\n";
    } else if (head == "shell cmd package") {
        out = fails("activity") ? "No activity found\n" : at(5) + "/.Main\n";
    } else if (head == "shell am start") {
        out = fails("start") ? "Error: Activity not started\n" : "Starting: Intent { cmp=" + at(4) + " }\n";
    } else if (head == "shell getprop ro.product.model") {
        out = "Model 7\n";
    }
    return test::ScriptedAdbServer::Reply{out, false, std::nullopt};
}

// The adb server of the known commands, made at the first use; ANDROID_ADB_SERVER_PORT points at
// it from then on.
test::ScriptedAdbServer& phone() {
    static test::ScriptedAdbServer* const made = [] {
        auto* server = new test::ScriptedAdbServer(std::string(OWN_SERIAL));  // lives until exit
        server->respond(phone_answer);
        return server;
    }();
    return *made;
}

// A private folder holding the script, the file where it notes each run (its argument count and
// its arguments, each ended by a NUL byte) and the file of the steps that fail. Made at the first
// use, removed at exit.
struct FakeAdb {
    std::string folder;
    std::string program;
    std::string runs;
    std::string marks;
};

const FakeAdb& fake_adb() {
    static const FakeAdb made = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "telvane-fuzz-XXXXXX").string();
        if (!::mkdtemp(folder.data())) std::abort();
        FakeAdb fake{folder, folder + "/adb", folder + "/runs", folder + "/marks"};
        std::ofstream script(fake.program, std::ios::binary);
        script << "#!/bin/sh\n{ printf '%s\\0' \"$#\"; printf '%s\\0' \"$@\"; } >> '" << fake.runs << "'\n"
               << "marks_file='" << fake.marks << "'\n"
               << FAKE_ADB_BODY;
        script.close();
        if (!script || ::chmod(fake.program.c_str(), 0700) != 0) std::abort();
        return fake;
    }();
    static const int removal = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(fake_adb().folder, ignored);
    });
    static_cast<void>(removal);
    return made;
}

// The argument lists of the runs noted since the last call, which forgets them.
std::vector<Words> take_runs() {
    const std::string& file = fake_adb().runs;
    std::ifstream in(file, std::ios::binary);
    const std::string noted{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    std::filesystem::remove(file);
    std::vector<std::string> fields;
    for (std::size_t start = 0; start < noted.size();) {
        const std::size_t end = noted.find('\0', start);
        FUZZ_CHECK(end != std::string::npos);
        fields.push_back(noted.substr(start, end - start));
        start = end + 1;
    }
    std::vector<Words> runs = phone().calls();
    phone().forget();
    for (std::size_t i = 0; i < fields.size();) {
        std::size_t count = 0;
        const std::string& count_text = fields[i];
        const auto parsed = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
        FUZZ_CHECK(parsed.ec == std::errc() && i + 1 + count <= fields.size());
        runs.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i + 1),
                          fields.begin() + static_cast<std::ptrdiff_t>(i + 1 + count));
        i += 1 + count;
    }
    return runs;
}

// What the command of the server was called with and answered, for the one request.
struct Call {
    nlohmann::json request;
    std::optional<std::string> result;
};
std::vector<Call> calls;

constexpr std::array<std::string_view, 2> HELD_PORTS = {"tcp:5900", "tcp:7000"};

// The steps the request asks the phone to fail ("fail", when it is text).
std::string marks_of(const nlohmann::json& request) {
    if (!request.is_object()) return {};
    const auto found = request.find("fail");
    return found != request.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::string> run_remote_command(const nlohmann::json& request,
                                              const remote_command::CommandContext& = {}) {
    {
        std::ofstream marks(fake_adb().marks, std::ios::binary | std::ios::trunc);
        marks << marks_of(request);
        std::lock_guard lock(marks_mutex);
        current_marks = marks_of(request);
    }
    remote_command::RemoteCommandScope scope;
    scope.serial = OWN_SERIAL;
    scope.holds_host_port = [](int port) { return port == 5900 || port == 7000; };
    scope.time_limit = 30;
    remote_command::AdbRemote remote(scope, fuzz::silent_logger());
    adb::AdbInterface adb(std::nullopt, fake_adb().program, fuzz::silent_logger());
    calls.push_back({request, remote.handle_adb_remote(request, adb)});
    return calls.back().result;
}

// The answer's form: a status line of one of the five codes, then Date, Content-Type and
// Content-Length in that order, and a body of that length. Answers the code and the body.
std::pair<int, std::string_view> check_answer(std::string_view answer) {
    int code = 0;
    for (const int known : {200, 400, 403, 421, 501})
        if (answer.starts_with(fmt::format("HTTP/1.0 {} ", known))) code = known;
    FUZZ_CHECK(code != 0);
    const std::size_t end = answer.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view head = answer.substr(0, end + 2);
    const std::size_t date = head.find("\r\nDate: ");
    const std::size_t type = head.find("\r\nContent-Type: text/plain\r\n");
    const std::size_t length = head.find("\r\nContent-Length: ");
    FUZZ_CHECK(date != std::string_view::npos && type != std::string_view::npos &&
               length != std::string_view::npos && date < type && type < length);
    std::size_t declared = 0;
    const char* digits = head.data() + length + 18;
    const auto parsed = std::from_chars(digits, head.data() + head.size(), declared);
    FUZZ_CHECK(parsed.ec == std::errc() && std::string_view(parsed.ptr, 2) == "\r\n");
    FUZZ_CHECK(answer.size() - end - 4 == declared);
    const std::string_view body = answer.substr(end + 4);
    // A refusal of a web page's request or of one for another host says why; other failures do not.
    if (code == 403) FUZZ_CHECK(body == remote_command::RESPONSE_REMOTE_ORIGIN_REFUSED);
    if (code == 421) FUZZ_CHECK(body == remote_command::RESPONSE_REMOTE_HOST_REFUSED);
    if (code == 400 || code == 501) FUZZ_CHECK(body.empty());
    return {code, body};
}

// The command's fields, split here on their own terms: at every separator.
Words split_all(std::string_view text, char separator) {
    Words pieces;
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(separator, start);
        pieces.emplace_back(text.substr(start, at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

// A raw command's words: what lies between runs of white space.
Words words_of(std::string_view text) {
    constexpr std::string_view white_space = " \t\n\v\f\r";
    Words words;
    for (std::size_t start = text.find_first_not_of(white_space); start != std::string_view::npos;) {
        const std::size_t end = std::min(text.find_first_of(white_space, start), text.size());
        words.emplace_back(text.substr(start, end - start));
        start = text.find_first_not_of(white_space, end);
    }
    return words;
}

bool acceptable(std::string_view parameter) {
    return !parameter.empty() && std::all_of(parameter.begin(), parameter.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._-/").find(c) != std::string_view::npos;
    });
}

std::string file_name(std::string_view path) {
    return std::string(path.substr(path.rfind('/') + 1));
}

bool has_word(const Words& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The marks in a serial that make the fake phone fail a step of `action`.
std::vector<std::string_view> failure_marks(std::string_view action) {
    if (action == "install_app") return {"no-ls", "no-cp", "no-install"};
    if (action == "uninstall_app") return {"no-packages", "no-uninstall"};
    if (action == "kill_app") return {"no-ps", "no-stop"};
    if (action == "launch_app") return {"no-activity", "no-start"};
    return {"no-packages"};
}

// A known command: what may run, with which words, and what a success answers.
void check_known(const std::string& command, const std::string& marks, const std::vector<Words>& runs,
                 const std::optional<std::string>& result) {
    const Words fields = split_all(command, ':');
    // Only the server's own device.
    const bool split = fields.size() == 4 && fields[1] == OWN_SERIAL;
    constexpr std::array<std::string_view, 5> actions = {"install_app", "uninstall_app", "kill_app",
                                                         "launch_app", "list_apps"};
    const bool known = split && std::find(actions.begin(), actions.end(), fields[2]) != actions.end();
    if (!known) {
        FUZZ_CHECK(runs.empty() && !result);
        return;
    }
    const std::string& serial = fields[1];
    const std::string& action = fields[2];
    const Words parameters = fields[3].empty() ? Words{} : split_all(fields[3], ',');
    const bool install = action == "install_app";
    const bool listing = action == "list_apps";
    const bool one_parameter = parameters.size() == 1 && acceptable(parameters[0]);
    // An install copies the file into the phone's temporary folder under its name: the path is
    // absolute and ends in a file name.
    const bool install_path = one_parameter && parameters[0].starts_with('/') &&
                              file_name(parameters[0]) != "" && file_name(parameters[0]) != "." &&
                              file_name(parameters[0]) != "..";
    if (!listing && !(install ? install_path : one_parameter)) {
        FUZZ_CHECK(runs.empty() && !result);
        return;
    }

    FUZZ_CHECK(runs.size() <= (install ? 3u : 2u));
    for (const Words& run : runs) {
        // adb is told which device.
        FUZZ_CHECK(run.size() > 2 && run[0] == "-s" && run[1] == serial);
        if (listing) continue;
        // The parameter reaches the phone as one word of its own, or as the copy it was made into
        // or, for a launch, as the activity the phone named for it.
        const std::string& parameter = parameters[0];
        const bool carried =
            has_word(run, parameter) ||
            (install && has_word(run, std::string(device::PHONE_STORAGE_PATH) + file_name(parameter))) ||
            (action == "launch_app" && run.size() > 2 && run.back().starts_with(parameter + "/"));
        FUZZ_CHECK(carried);
    }
    if (!result) return;
    // A success ran every step of the action, none of which the phone was told to fail.
    FUZZ_CHECK(runs.size() == (install ? 3u : 2u));
    for (const std::string_view step : failure_marks(action))
        FUZZ_CHECK(marks.find(step) == std::string::npos);
    if (listing) {
        const auto answer = nlohmann::json::parse(*result, nullptr, false);
        FUZZ_CHECK(answer.is_array() && answer.size() == 1 && answer[0]["devicename"] == "Model 7" &&
                   answer[0]["apps"].size() == 2);
        return;
    }
    FUZZ_CHECK(*result == "Success");
}

bool held(std::string_view spec) {
    return std::find(HELD_PORTS.begin(), HELD_PORTS.end(), spec) != HELD_PORTS.end();
}

// A raw command runs in one run or not at all, and only as the policy promises: `-s SER1`, then
// the command's words after its global options, which may only have named SER1 with `-s`; no
// command of adb that reads or writes a host file, starts a host program, reads the gateway's
// input, controls an adb server or the server's device connections, or opens the phone's adbd to
// its network; a forward or reverse only with a host side that the device holds.
void check_raw(const std::string& command, const std::vector<Words>& runs,
               const std::optional<std::string>& result) {
    FUZZ_CHECK(runs.size() <= 1 && runs.size() == (result ? 1u : 0u));
    if (runs.empty()) return;
    const Words& run = runs[0];
    const Words words = words_of(command);
    FUZZ_CHECK(run.size() >= 2 && run[0] == "-s" && run[1] == OWN_SERIAL);
    // The command's own words after its global options, which were -s SER1 (pairs) alone.
    FUZZ_CHECK(run.size() - 2 <= words.size());
    const std::size_t options = words.size() + 2 - run.size();
    FUZZ_CHECK(options % 2 == 0);
    FUZZ_CHECK(std::equal(run.begin() + 2, run.end(), words.begin() + static_cast<std::ptrdiff_t>(options)));
    for (std::size_t i = 0; i < options; i += 2)
        FUZZ_CHECK(words[i] == "-s" && words[i + 1] == OWN_SERIAL);

    std::size_t at = 2;
    if (at < run.size() && run[at].starts_with("wait-for-")) ++at;
    if (at >= run.size()) return;
    const std::string& name = run[at];
    constexpr std::array<std::string_view, 25> refused = {"push",
                                                          "pull",
                                                          "sync",
                                                          "install",
                                                          "install-multiple",
                                                          "install-multi-package",
                                                          "sideload",
                                                          "restore",
                                                          "backup",
                                                          "keygen",
                                                          "ppp",
                                                          "bugreport",
                                                          "exec-in",
                                                          "emu",
                                                          "connect",
                                                          "disconnect",
                                                          "reconnect",
                                                          "start-server",
                                                          "kill-server",
                                                          "tcpip",
                                                          "raw",
                                                          "abb",
                                                          "server",
                                                          "nodaemon",
                                                          "fork-server"};
    FUZZ_CHECK(!name.starts_with('-') && !name.starts_with("wait-for-"));
    FUZZ_CHECK(std::find(refused.begin(), refused.end(), name) == refused.end());
    if (name != "forward" && name != "reverse") return;
    const Words rest(run.begin() + static_cast<std::ptrdiff_t>(at) + 1, run.end());
    FUZZ_CHECK(!rest.empty() && rest[0] != "--remove-all");
    if (rest[0] == "--list") return;
    if (rest[0] == "--remove") {
        FUZZ_CHECK(rest.size() == 2 && (name == "reverse" || held(rest[1])));
        return;
    }
    const std::size_t first = rest[0] == "--no-rebind" ? 1 : 0;
    FUZZ_CHECK(rest.size() == first + 2);
    FUZZ_CHECK(held(name == "forward" ? rest[first] : rest[first + 1]));
}

// What ran for the request the command was called with, and what it answered.
void check_command(const Call& call, const std::vector<Words>& runs) {
    const nlohmann::json& request = call.request;
    const bool well_formed = request.is_object() && request.contains("command") &&
                             request.contains("timeout") && request["command"].is_string();
    if (!well_formed) {
        FUZZ_CHECK(runs.empty() && !call.result);
        return;
    }
    const std::string& command = request["command"].get_ref<const std::string&>();
    if (command.starts_with("telvanecommand"))
        check_known(command, marks_of(request), runs, call.result);
    else
        check_raw(command, runs, call.result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static_cast<void>(take_runs());
    calls.clear();

    // The connection is a pair of local stream sockets, its server end held as a TCP socket: the
    // handler only reads, writes, shuts down and closes it, and the run takes no TCP ports (the
    // tests beside it need them) and makes no connect that a signal could interrupt.
    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    asio::io_context loop;
    tcp::socket server(loop);
    server.assign(tcp::v4(), ends[0]);
    const int client = ends[1];
    // The client sends the whole request, then stops sending, as the handler reads it.
    std::thread sending([client, data, size] {
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the handler gave up reading
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
    });

    remote_command::RemoteCommandHandler handler(run_remote_command, std::chrono::seconds(5),
                                                 fuzz::silent_logger());
    std::exception_ptr failure;
    asio::co_spawn(loop, handler.handle(server), [&failure](std::exception_ptr error) { failure = error; });
    loop.run();
    sending.join();
    FUZZ_CHECK(!failure);  // failures of the client or the connection end in the handler

    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(client);

    // One request, at most one command; adb runs only for it.
    FUZZ_CHECK(calls.size() <= 1);
    const std::vector<Words> runs = take_runs();
    if (calls.empty()) FUZZ_CHECK(runs.empty());
    // Nothing at all is answered only to a client that sent nothing.
    if (answer.empty()) {
        FUZZ_CHECK(size == 0 && calls.empty());
        return 0;
    }
    const auto [code, body] = check_answer(answer);
    // A web page's request, or one for another host, runs nothing.
    if (code == 403 || code == 421) FUZZ_CHECK(calls.empty());
    // 200 carries the command's result; a command without one is 400.
    if (code == 200) FUZZ_CHECK(calls.size() == 1 && calls[0].result == body);
    if (calls.size() == 1) {
        FUZZ_CHECK(code == (calls[0].result ? 200 : 400));
        check_command(calls[0], runs);
    }
    return 0;
}

#ifdef TELVANE_LIBFUZZER
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// libFuzzer's own mutations, then, three times in four, the Content-Length made true again: a
// changed body keeps reaching the JSON reader and the command instead of ending as a short read.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 4 == 0) return size;
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t end = text.find("\r\n\r\n");
    constexpr std::string_view name = "\r\ncontent-length:";
    const auto head_end = text.begin() + static_cast<std::ptrdiff_t>(end == std::string::npos ? 0 : end);
    const auto header = std::search(text.begin(), head_end, name.begin(), name.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    if (header == head_end) return size;
    std::size_t value = static_cast<std::size_t>(header - text.begin()) + name.size();
    while (value < end && text[value] == ' ')
        ++value;
    std::size_t value_end = value;
    while (value_end < end &&
           (std::isdigit(static_cast<unsigned char>(text[value_end])) || text[value_end] == '-'))
        ++value_end;
    const std::size_t body = size - end - 4;
    text.replace(value, value_end - value, std::to_string(body));
    if (text.size() > max_size) return size;
    std::memcpy(data, text.data(), text.size());
    return text.size();
}
#endif
