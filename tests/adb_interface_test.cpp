/*
 * Checks AdbInterface without a phone: a scripted server answers and records its requests, a fake
 * adb program records its runs, and a ring-buffer sink keeps the log. Several tests are tables
 * whose cases arrange an answer, run one coroutine to its end on a private loop and compare the
 * result, the requests and the log lines. Each test gets a new fixture, but the cases of one test
 * share it, so they clear the earlier requests, swap the sink or bring a server of their own.
 * After each test the process must have no child left.
 */
#include "adb/adb_interface.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "adb/run_canceller.hpp"
#include "adb/strings.hpp"
#include "automation/constants.hpp"
#include "support/fake_adb_program.hpp"
#include "support/fake_adb_server.hpp"
#include "support/sim_phone.hpp"
#include "support/test_support.hpp"
#include "util/text_form.hpp"

namespace telvane {
namespace {

namespace asio = boost::asio;
using test::run_on_private_loop;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// Seconds for the operations that are meant to time out. Two tables expect the text timed out
// after 0.3 s, so they change together with this value.
constexpr double SHORT_LIMIT = 0.3;
// Stands unquoted in the expected words, so the cases hold only while the name has no character
// that the device's shell would interpret.
const std::string KEYBOARD = automation::ZENTRIE_VNC_SERVER_KEYBOARD_NAME;

using test::FakeAdbProgram;

// The host folder of the install and push cases (the table's calls capture nothing).
std::string host_dir;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// The shell service the adb program opens for `shell` words: the words after it joined by blanks.
std::string shell_service(const Words& words) {
    // The loop begins at 1 to leave out the word shell, and a blank goes only before words from
    // index 2 on: shell, ls, /x gives shell,v2,raw:ls /x. Words are joined as they stand, so the
    // quotes a word needs must already be part of it.
    std::string line;
    for (std::size_t i = 1; i < words.size(); ++i)
        line += (i > 1 ? " " : "") + words[i];
    // This is the form for a device that has the shell protocol; the test of older devices spells
    // out the plain shell: form itself.
    return "shell,v2,raw:" + line;
}

// Ties the scripted server for the serial abc, the fake program, the log and the interface
// together. The order of the fields matters: members are built in the order of their declaration,
// and _adb needs the program's path and the logger, which itself needs the sink. They are
// destroyed in reverse, so _adb goes before the things it uses.
class AdbInterfaceTest : public ::testing::Test {
  protected:
    // At spdlog's default level, info, the debug lines that some tests count and compare would be
    // dropped.
    void SetUp() override { _logger->set_level(spdlog::level::trace); }

    // No run leaves a child of ours behind, running or zombie.
    void TearDown() override {
        // Clearing errno first keeps an old ECHILD from passing the check. With WNOHANG, waitpid
        // gives 0 while a child still runs and the pid of one that has ended but was not
        // collected; only -1 with ECHILD means that there is no child at all.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    // A copy of what the tests look at, which stays valid when a test replaces the sink.
    struct Record {
        spdlog::level::level_enum level;
        std::string text;
    };
    // Gives the bare messages, oldest first, without the time and level that a formatter would put
    // before them. It reads the sink that _sink points to now, so records from before a swap are
    // not in it.
    std::vector<Record> records() {
        std::vector<Record> result;
        for (const auto& record : _sink->last_raw())
            result.push_back({record.level, std::string(record.payload.begin(), record.payload.end())});
        return result;
    }

    // The result lines' words, in order.
    std::vector<std::string> result_words() {
        // In a line such as Result of running command(abc) ['shell', 'reboot']: the search for
        // open finds the closing parenthesis, so open + 2 is the bracket after the blank. The
        // length close - open - 1 reaches up to and including the first closing bracket. A word
        // that itself held such a bracket would be cut short there.
        std::vector<std::string> found;
        for (const auto& record : records()) {
            // Passes over other records, such as those of a time-out, whose text begins
            // differently.
            if (!record.text.starts_with("Result of running command(")) continue;
            const auto open = record.text.find(") [");
            const auto close = record.text.find("]", open);
            found.push_back(record.text.substr(open + 2, close - open - 1));
        }
        return found;
    }

    test::ScriptedAdbServer _fake{"abc"};
    FakeAdbProgram _program;
    // Keeps the last 64 records and drops older ones, so a test that counts records must stay
    // below that number.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // The logger holds its own pointer to the sink. A test that gives _sink a new one must also
    // set the logger's sinks, or the new one stays empty.
    std::shared_ptr<spdlog::logger> _logger = std::make_shared<spdlog::logger>("adb_test", _sink);
    adb::AdbInterface _adb{"abc", _program.path(), _logger};
};

// Every operation's answer is compared in its text form, so one table holds them all.
template <typename T>
std::string shown(const T& answer) {
    return util::text_form(answer);
}
// Preferred over the template for a list that may be missing: no list reads None and an empty list
// reads []. list_packages gives both, the first without a serial, the second when the phone prints
// nothing.
std::string shown(const std::optional<std::vector<std::string>>& answer) {
    return answer ? util::text_form(*answer) : "None";
}
using Call = std::function<asio::awaitable<std::string>(adb::AdbInterface&)>;
// Makes a coroutine lambda that calls the operation on its parameter, so a table entry does
// nothing until it is called and the test chooses the instance, as SerialGuard does with one that
// has no serial. Nothing is captured: the arguments can be literals, constants or globals such as
// host_dir, but not ordinary local variables.
#define OP(call) \
    [](adb::AdbInterface& adb) -> asio::awaitable<std::string> { co_return shown(co_await adb.call); }

// One operation with the text the phone prints. The words serve twice, for the service that the
// server must be asked for and for the list that the result line must name; answer is the text
// form of what the operation returns.
struct OperationCase {
    const char* name;
    Call call;
    std::string output;
    Words words;  // after `-s abc`
    std::string answer;
};

// The services asked for are compared with a list of one, so an operation that asked twice would
// fail even with the right answer.
TEST_F(AdbInterfaceTest, OperationsRunTheirWordsAndReadTheirOutput) {
    // The single quotes belong to the word: they make the device's shell pass the bars on to grep
    // as part of the pattern instead of reading them as pipes.
    const std::string window_pattern = "'mCurrentFocus|mFocusedApp|mSurface'";
    // The cases pin how each output is judged. Silence is success for grant_props, set_app_ops and
    // copy_file, whose commands print only when something is wrong. move_file cannot use that
    // rule, since a device that leaves is silent too, so the phone echoes moved after a good mv
    // and nothing else counts. Bars, semicolons and && stand as words of their own without quotes,
    // because the device's shell has to act on them.
    const std::vector<OperationCase> cases = {
        // Device state and input
        {"get_prop drops line breaks",
         OP(get_prop("ro.product.model", 10)),
         "Pixel 7\r\n",
         {"shell", "getprop", "ro.product.model"},
         "Pixel 7"},
        {"check_for_wifi",
         OP(check_for_wifi(10)),
         "ident=[{type=WIFI, networkId=\"home\"}]\n",
         {"shell", "dumpsys", "netstats", "|", "grep", "wlan"},
         "True"},
        {"check_for_wifi without wlan",
         OP(check_for_wifi(10)),
         "",
         {"shell", "dumpsys", "netstats", "|", "grep", "wlan"},
         "False"},
        {"check_screen_on ignores blanks",
         OP(check_screen_on(10)),
         "  mScreenOn = true\r\n",
         {"shell", "dumpsys", "deviceidle", "|", "grep", "-i", "mScreenOn"},
         "True"},
        {"check_screen_on off",
         OP(check_screen_on(10)),
         "  mScreenOn=false\n",
         {"shell", "dumpsys", "deviceidle", "|", "grep", "-i", "mScreenOn"},
         "False"},
        {"check_screen_unlocked",
         OP(check_screen_unlocked(10)),
         "    mDreamingLockscreen=false mDreaming=false\n",
         {"shell", "dumpsys", "window", "|", "grep", "-i", "mDreamingLockscreen"},
         "True"},
        {"check_screen_unlocked locked",
         OP(check_screen_unlocked(10)),
         "    mDreamingLockscreen=true\n",
         {"shell", "dumpsys", "window", "|", "grep", "-i", "mDreamingLockscreen"},
         "False"},
        {"check_for_window",
         OP(check_for_window("InputMethod", 10)),
         "  mCurrentFocus=Window{1 u0 InputMethod}\n",
         {"shell", "dumpsys", "window", "windows", "|", "grep", "-E", window_pattern},
         "True"},
        {"check_for_window is case-sensitive",
         OP(check_for_window("InputMethod", 10)),
         "inputmethod\n",
         {"shell", "dumpsys", "window", "windows", "|", "grep", "-E", window_pattern},
         "False"},
        {"send_key_event",
         OP(send_key_event("224", 10)),
         "\r\n",
         {"shell", "input", "keyevent", "224"},
         "True"},
        {"send_key_event refused",
         OP(send_key_event("224", 10)),
         "Error: Unknown keycode\n",
         {"shell", "input", "keyevent", "224"},
         "False"},
        {"reboot_device whatever the output",
         OP(reboot_device()),
         "error: closed\n",
         {"shell", "reboot"},
         "True"},
        {"shutdown_device", OP(shutdown_device()), "", {"shell", "reboot", "-p"}, "True"},
        // Packages and apps
        {"package_exists",
         OP(package_exists("com.example", 10)),
         "package:com.example\r\n",
         {"shell", "pm", "list", "packages", "com.example"},
         "True"},
        {"package_exists with only a longer name",
         OP(package_exists("com.example", 10)),
         "package:com.example.longer\n",
         {"shell", "pm", "list", "packages", "com.example"},
         "False"},
        {"list_packages",
         OP(list_packages(10)),
         "package:/data/app/com.a-1/base.apk=com.a\r\n\r\npackage:/system/app/B/B.apk=com.b\r\n",
         {"shell", "pm", "list", "packages", "-f"},
         "['package:/data/app/com.a-1/base.apk=com.a', 'package:/system/app/B/B.apk=com.b']"},
        {"list_packages empty", OP(list_packages(10)), "", {"shell", "pm", "list", "packages", "-f"}, "[]"},
        {"install_on_device",
         OP(install_on_device("/data/local/tmp/app.apk", 10)),
         "Success\n",
         {"shell", "pm", "install", "-r", "/data/local/tmp/app.apk"},
         "True"},
        {"install_on_device failure",
         OP(install_on_device("/data/local/tmp/app.apk", 10)),
         "Failure [INSTALL_FAILED_INVALID_APK]\n",
         {"shell", "pm", "install", "-r", "/data/local/tmp/app.apk"},
         "False"},
        {"uninstall",
         OP(uninstall("com.example", 10)),
         "Success\n",
         {"shell", "pm", "uninstall", "--user", "0", "com.example"},
         "True"},
        {"uninstall failure",
         OP(uninstall("com.example", 10)),
         "Failure [DELETE_FAILED_INTERNAL_ERROR]\n",
         {"shell", "pm", "uninstall", "--user", "0", "com.example"},
         "False"},
        {"grant_props",
         OP(grant_props("com.example", "android.permission.WRITE_SETTINGS", 10)),
         "",
         {"shell", "pm", "grant", "com.example", "android.permission.WRITE_SETTINGS"},
         "True"},
        {"grant_props refused",
         OP(grant_props("com.example", "android.permission.WRITE_SETTINGS", 10)),
         "Exception occurred while executing 'grant':\n",
         {"shell", "pm", "grant", "com.example", "android.permission.WRITE_SETTINGS"},
         "False"},
        {"set_app_ops puts the package first",
         OP(set_app_ops("PROJECT_MEDIA", "com.example", "allow", 10)),
         "",
         {"shell", "cmd", "appops", "set", "com.example", "PROJECT_MEDIA", "allow"},
         "True"},
        {"set_accessibility_setting",
         OP(set_accessibility_setting(KEYBOARD, 10)),
         "",
         {"shell", "settings", "put", "secure", "enabled_accessibility_services", KEYBOARD},
         "True"},
        {"start_apk quotes the activity",
         OP(start_apk("com.x/com.x.MainActivity", "android.intent.action.Main",
                      "android.intent.category.LAUNCHER", 10)),
         "Starting: Intent { act=android.intent.action.Main cmp=com.x/.MainActivity }\n",
         {"shell", "am", "start", "-n", "\"com.x/com.x.MainActivity\"", "-a", "android.intent.action.Main",
          "-c", "android.intent.category.LAUNCHER"},
         "True"},
        {"start_apk not started",
         OP(start_apk("com.x/.Main", "a", "c", 10)),
         "Error: Activity not started\n",
         {"shell", "am", "start", "-n", "\"com.x/.Main\"", "-a", "a", "-c", "c"},
         "False"},
        {"start_apk_activity",
         OP(start_apk_activity("com.x/.Main", 10)),
         "Starting: Intent { cmp=com.x/.Main }\n",
         {"shell", "am", "start", "-n", "com.x/.Main"},
         "True"},
        {"resolve_package_activity",
         OP(resolve_package_activity("com.x", 10)),
         "com.x/.MainActivity\r\n",
         {"shell", "cmd", "package", "resolve-activity", "--brief", "com.x", "|", "tail", "-n", "1"},
         "com.x/.MainActivity"},
        {"resolve_package_activity none",
         OP(resolve_package_activity("com.x", 10)),
         "No activity found\n",
         {"shell", "cmd", "package", "resolve-activity", "--brief", "com.x", "|", "tail", "-n", "1"},
         "None"},
        {"check_apk_running",
         OP(check_apk_running("com.x", 10)),
         "u0_a80  1234  567 com.x\n",
         {"shell", "ps", "-A", "|", "grep", "com.x", ";", "ps", "|", "grep", "com.x"},
         "True"},
        {"check_apk_running not running",
         OP(check_apk_running("com.x", 10)),
         "",
         {"shell", "ps", "-A", "|", "grep", "com.x", ";", "ps", "|", "grep", "com.x"},
         "False"},
        {"disable_running_apk",
         OP(disable_running_apk("com.x", 10)),
         "",
         {"shell", "am", "force-stop", "com.x"},
         "True"},
        // Input methods
        {"enable_ime already enabled",
         OP(enable_ime(KEYBOARD, 10)),
         "Input method " + KEYBOARD + ": already enabled\n",
         {"shell", "ime", "enable", KEYBOARD},
         "True"},
        {"enable_ime now enabled",
         OP(enable_ime(KEYBOARD, 10)),
         "Input method " + KEYBOARD + ": now enabled\n",
         {"shell", "ime", "enable", KEYBOARD},
         "True"},
        {"enable_ime naming another service",
         OP(enable_ime(KEYBOARD, 10)),
         "Input method com.other/.Ime: already enabled\n",
         {"shell", "ime", "enable", KEYBOARD},
         "False"},
        {"enable_ime unknown",
         OP(enable_ime(KEYBOARD, 10)),
         "Unknown input method " + KEYBOARD + " cannot be enabled\n",
         {"shell", "ime", "enable", KEYBOARD},
         "False"},
        {"set_ime",
         OP(set_ime(KEYBOARD, 10)),
         "Input method " + KEYBOARD + " selected for user #0\n",
         {"shell", "ime", "set", KEYBOARD},
         "True"},
        {"set_ime refused",
         OP(set_ime(KEYBOARD, 10)),
         "Unknown input method " + KEYBOARD + " cannot be selected for user #0\n",
         {"shell", "ime", "set", KEYBOARD},
         "False"},
        // Files
        {"file_exists",
         OP(file_exists("/data/local/tmp/x", 10)),
         "/data/local/tmp/x\n",
         {"shell", "ls", "/data/local/tmp/x"},
         "True"},
        {"file_exists missing",
         OP(file_exists("/data/local/tmp/x", 10)),
         "ls: /data/local/tmp/x: No such file or directory\n",
         {"shell", "ls", "/data/local/tmp/x"},
         "False"},
        {"read_file",
         OP(read_file("/data/local/tmp", "telvane_config.properties", 10)),
         "[DeviceSettings]\r\n",
         {"shell", "cat", "/data/local/tmp/telvane_config.properties"},
         "[DeviceSettings]\r\n"},
        {"copy_file",
         OP(copy_file("/sdcard/Download/app.apk", "/data/local/tmp/app.apk", 10)),
         "",
         {"shell", "cp", "/sdcard/Download/app.apk", "/data/local/tmp/app.apk"},
         "True"},
        {"copy_file failure",
         OP(copy_file("/sdcard/a", "/data/local/tmp/a", 10)),
         "cp: /sdcard/a: No such file or directory\n",
         {"shell", "cp", "/sdcard/a", "/data/local/tmp/a"},
         "False"},
        {"move_file",
         OP(move_file("/data/local/tmp/a.part", "/data/local/tmp/a", 10)),
         "moved\r\n",
         {"shell", "mv", "/data/local/tmp/a.part", "/data/local/tmp/a", "&&", "echo", "moved"},
         "True"},
        {"move_file failure",
         OP(move_file("/data/local/tmp/a.part", "/data/local/tmp/a", 10)),
         "mv: bad '/data/local/tmp/a.part': No such file or directory\n",
         {"shell", "mv", "/data/local/tmp/a.part", "/data/local/tmp/a", "&&", "echo", "moved"},
         "False"},
        // adb prints nothing when the device leaves in the middle of a shell command.
        {"move_file without an answer",
         OP(move_file("/data/local/tmp/a.part", "/data/local/tmp/a", 10)),
         "",
         {"shell", "mv", "/data/local/tmp/a.part", "/data/local/tmp/a", "&&", "echo", "moved"},
         "False"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the services of the earlier cases would still be in the list compared
        // below.
        _fake.forget();
        // A new sink for each case leaves result_words only the line of this case to find.
        _sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        // Replaces the logger's list of sinks directly, which spdlog does not guard against
        // logging at the same time; the previous run has ended by now.
        _logger->sinks() = {_sink};
        _fake.answer(c.output);
        EXPECT_EQ(run_on_private_loop(c.call(_adb)), c.answer);
        EXPECT_EQ(_fake.services(), std::vector<std::string>{shell_service(c.words)});
        // The result line names the words the adb program would have been given.
        EXPECT_EQ(result_words(), std::vector<std::string>{util::text_form(c.words)});
    }
    // Covers all the cases at once, as nothing clears the program's record between them.
    EXPECT_TRUE(_program.runs().empty()) << "no operation runs the adb program";
}

// Outside values that reach a device shell line arrive as one word that the device's shell reads
// back unchanged; commands that do not go through a shell take them as they are.
TEST_F(AdbInterfaceTest, OutsideValuesCannotChangeTheDeviceCommand) {
    // A value with characters that the shell would act on is put in single quotes. An apostrophe
    // ends the quotes, stands in double quotes and opens them again, so /sdcard/it's becomes
    // '/sdcard/it'"'"'s'. start_apk puts a plain activity in double quotes, but there a $ would
    // still be expanded, so com.x/.Outer$Inner gets single quotes instead. The output is empty
    // throughout, because the words are what matters: file_exists reads that as True and uninstall
    // as False.
    const std::vector<OperationCase> cases = {
        {"package with a command",
         OP(uninstall("x; reboot", 10)),
         "",
         {"shell", "pm", "uninstall", "--user", "0", "'x; reboot'"},
         "False"},
        {"path with blanks",
         OP(file_exists("/sdcard/My Files/a.apk", 10)),
         "",
         {"shell", "ls", "'/sdcard/My Files/a.apk'"},
         "True"},
        {"package with a pipe",
         OP(check_apk_running("a|reboot", 10)),
         "",
         {"shell", "ps", "-A", "|", "grep", "'a|reboot'", ";", "ps", "|", "grep", "'a|reboot'"},
         "False"},
        {"quote in a path",
         OP(read_file("/sdcard", "it's", 10)),
         "",
         {"shell", "cat", "'/sdcard/it'\"'\"'s'"},
         ""},
        {"substitution in a property",
         OP(get_prop("$(reboot)", 10)),
         "",
         {"shell", "getprop", "'$(reboot)'"},
         ""},
        {"inner-class activity",
         OP(start_apk("com.x/.Outer$Inner", "a", "c", 10)),
         "",
         {"shell", "am", "start", "-n", "'com.x/.Outer$Inner'", "-a", "a", "-c", "c"},
         "False"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _fake.forget();
        _fake.answer(c.output);
        EXPECT_EQ(run_on_private_loop(c.call(_adb)), c.answer);
        // The quotes must reach the service line as they are, since it is the phone's shell that
        // takes them off.
        EXPECT_EQ(_fake.services(), std::vector<std::string>{shell_service(c.words)});
    }
}

// The operations that are no shell command: what they ask of the server and the device, and how
// their answers and FAILs read, as the adb program's output did.
TEST_F(AdbInterfaceTest, InstallPushAndForwardsAskTheServerAndReadItsAnswers) {
    test::TempDir host;
    // The text is 11 bytes long, and the expected texts count on it: -S 11 in the install request
    // and (11 bytes) in the summary of the push.
    test::write_text_file(host / "app-debug.apk", "the package");
    ::chmod((host / "app-debug.apk").c_str(), 0640);
    const std::string apk = (host / "app-debug.apk").string();
    // The lambdas of OP read this global when they are called, so it has to be set before the loop
    // below runs them.
    host_dir = host.path().string();
    // prepare scripts the server before the call. An empty list of requests means that the failure
    // was found on the host, and that apart from a features query the server was asked nothing.
    struct ServerCase {
        const char* name;
        Call call;
        std::function<void(test::ScriptedAdbServer&)> prepare;
        std::vector<std::string> requests;  // after the features query, if any
        std::string answer;
        std::string result_line;  // its text after "Result of running command(abc) "
    };
    // These helpers return the scripting to be done later, on the server that the case gets. They
    // capture their strings by value because the parameters are gone by the time prepare is
    // called.
    const auto answer = [](std::string output) {
        return [output](test::ScriptedAdbServer& f) { f.answer(output); };
    };
    // The pattern is a part of a request, such as :forward: in
    // host-serial:abc:forward:tcp:7000;tcp:7000, and the message is the reason given with the
    // refusal.
    const auto fail = [](std::string pattern, std::string message) {
        return [pattern, message](test::ScriptedAdbServer& f) { f.fail_on(pattern, message); };
    };
    const auto nothing = [](test::ScriptedAdbServer&) {};
    // The number after -S tells the package manager how many bytes of package follow on the same
    // connection.
    const std::string streamed = "exec:cmd package 'install' '-r' -S 11";
    // The logged words keep the form of the adb program's command line, -a included, though the
    // requests look different. A forward is asked of the server through host-serial, while a
    // reverse first needs a transport to the device, which does the listening. A refusal becomes a
    // line that begins with adb: error: and the answer False. With ports 7001 and 7000 the server
    // accepts the forward and 7001 is printed, yet the answer is False: the absence of an error is
    // not enough. unforward and unreverse print nothing when they succeed.
    const std::vector<ServerCase> cases = {
        {"install streams the package",
         OP(install(host_dir, "app-debug.apk", 10)),
         answer("Success\n"),
         {"host:transport:abc", streamed},
         "True",
         "['install', '-r', '" + apk + "']: Performing Streamed Install\nSuccess\n"},
        {"install refused by the package manager",
         OP(install(host_dir, "app-debug.apk", 10)),
         answer("Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n"),
         {"host:transport:abc", streamed},
         "False",
         "['install', '-r', '" + apk +
             "']: Performing Streamed Install\nFailure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n"},
        {"install of a missing host file",
         OP(install(host_dir, "none.apk", 10)),
         nothing,
         {},
         "False",
         "['install', '-r', '" + (host / "none.apk").string() + "']: adb: error: cannot stat '" +
             (host / "none.apk").string() + "': No such file or directory\n"},
        {"push sends the file with its mode",
         OP(push(host_dir, "app-debug.apk", "/data/local/tmp/", "x.apk", 10)),
         nothing,
         {"host:transport:abc", "sync:"},
         "True",
         "['push', '" + apk + "', '/data/local/tmp/x.apk']: " + apk +
             ": 1 file pushed, 0 skipped. (11 bytes)\n"},
        {"push refused by the device",
         OP(push(host_dir, "app-debug.apk", "/system", "x", 10)),
         fail("SEND /system/x", "couldn't create file: Read-only file system"),
         {"host:transport:abc", "sync:"},
         "False",
         "['push', '" + apk + "', '/system/x']: adb: error: failed to copy '" + apk +
             "' to '/system/x': remote couldn't create file: Read-only file system\n" + apk +
             ": 0 files pushed, 0 skipped.\n"},
        {"push of a missing host file",
         OP(push(host_dir, "c", "/sdcard", "c", 10)),
         nothing,
         {},
         "False",
         "['push', '" + (host / "c").string() + "', '/sdcard/c']: adb: error: cannot stat '" +
             (host / "c").string() + "': No such file or directory\n"},
        {"forward",
         OP(forward(7000, 7000, 10)),
         nothing,
         {"host-serial:abc:forward:tcp:7000;tcp:7000"},
         "True",
         "['-a', 'forward', 'tcp:7000', 'tcp:7000']: 7000\n"},
        {"forward refused",
         OP(forward(7000, 7000, 10)),
         fail(":forward:", "cannot bind listener: Address already in use"),
         {"host-serial:abc:forward:tcp:7000;tcp:7000"},
         "False",
         "['-a', 'forward', 'tcp:7000', 'tcp:7000']: adb: error: cannot bind listener: Address already in "
         "use\n"},
        {"forward answers another port",
         OP(forward(7001, 7000, 10)),
         nothing,
         {"host-serial:abc:forward:tcp:7001;tcp:7000"},
         "False",
         "['-a', 'forward', 'tcp:7001', 'tcp:7000']: 7001\n"},
        {"unforward",
         OP(unforward(7000, 10)),
         nothing,
         {"host-serial:abc:killforward:tcp:7000"},
         "True",
         "['forward', '--remove', 'tcp:7000']: "},
        {"unforward of no forward",
         OP(unforward(7000, 10)),
         fail("killforward", "listener 'tcp:7000' not found"),
         {"host-serial:abc:killforward:tcp:7000"},
         "False",
         "['forward', '--remove', 'tcp:7000']: adb: error: listener 'tcp:7000' not found\n"},
        {"reverse",
         OP(reverse(7001, 7001, 10)),
         nothing,
         {"host:transport:abc", "reverse:forward:tcp:7001;tcp:7001"},
         "True",
         "['-a', 'reverse', 'tcp:7001', 'tcp:7001']: 7001\n"},
        {"unreverse",
         OP(unreverse(7001, 10)),
         nothing,
         {"host:transport:abc", "reverse:killforward:tcp:7001"},
         "True",
         "['reverse', '--remove', 'tcp:7001']: "},
        {"a device that is gone",
         OP(forward(7000, 7000, 10)),
         fail("host-serial:abc", "device 'abc' not found"),
         {"host-serial:abc:forward:tcp:7000;tcp:7000"},
         "False",
         "['-a', 'forward', 'tcp:7000', 'tcp:7000']: adb: error: device 'abc' not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a server of its own, so an answer or a refusal scripted for one cannot
        // reach the next. The interface was built before this server, so it has to find the server
        // when a call is made, not when it is constructed.
        test::ScriptedAdbServer fake("abc");
        c.prepare(fake);
        _sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        _logger->sinks() = {_sink};
        EXPECT_EQ(run_on_private_loop(c.call(_adb)), c.answer);
        std::vector<std::string> requests = fake.requests();
        // Drops the query only from the front; one that came later in the conversation would still
        // fail the comparison.
        if (!requests.empty() && requests.front() == "host-serial:abc:features")
            requests.erase(requests.begin());
        EXPECT_EQ(requests, c.requests);
        // An ASSERT, because the next line reads the first record. Exactly one also means that a
        // refusal is told in the result line and not logged a second time.
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0].text, "Result of running command(abc) " + c.result_line);
        // The request shows only the length of the package, so the bytes that followed it are
        // checked here.
        if (std::string(c.name) == "install streams the package") {
            EXPECT_EQ(fake.installs(), std::vector<std::string>{"the package"});
        }
        // The mode 0100640 is the bit for a regular file, 0100000, with the 0640 set on the host
        // file above: the push passes the file's own mode on and not a fixed one.
        if (std::string(c.name) == "push sends the file with its mode") {
            EXPECT_EQ(fake.pushes(), (std::vector<test::ScriptedAdbServer::Push>{
                                         {"/data/local/tmp/x.apk", 0100640, "the package"}}));
        }
    }
}

// A device without the shell protocol is asked through plain shell:, and one without `cmd` gets a
// package the older way: pushed, installed by pm, removed; the adb program said "Push Install".
TEST_F(AdbInterfaceTest, OlderDevicesGetPlainShellAndPushInstall) {
    // An empty feature list takes away the shell protocol and cmd together, so one device shows
    // both of the older ways.
    _fake.set_features({});
    _fake.answer("Pixel\n");
    EXPECT_EQ(run_on_private_loop(_adb.get_prop("ro.product.model", 10)), "Pixel");
    EXPECT_EQ(_fake.services(), std::vector<std::string>{"shell:getprop ro.product.model"});

    test::TempDir host;
    test::write_text_file(host / "a.apk", "pkg");
    // Clears the property query, so that the list below begins with the push.
    _fake.forget();
    _fake.answer("Success\n");
    EXPECT_FALSE(run_on_private_loop(_adb.install(host.path().string(), "a.apk", 10)));
    // The order counts: pm reads the package from the place where the push put it, so the file may
    // be removed only after the install.
    EXPECT_EQ(_fake.services(),
              (std::vector<std::string>{"sync:", "shell:pm install -r /data/local/tmp/a.apk",
                                        "shell:rm -f /data/local/tmp/a.apk"}));
    EXPECT_EQ(_fake.pushes().at(0).content, "pkg");
}

// The state of the boot animation is asked first, and sys.boot_completed only when that did not
// settle the matter: the first case asks one service, the others two. An error text matches
// neither property's good value, so a device that is offline counts as not booted.
TEST_F(AdbInterfaceTest, BootCheck) {
    const std::string animation = "shell,v2,raw:getprop init.svc.bootanim";
    const std::string completed = "shell,v2,raw:getprop sys.boot_completed";
    // outputs holds one text for each service that the check is expected to ask, in that order.
    struct BootCase {
        const char* name;
        std::vector<std::string> outputs;
        bool answer;
        std::vector<std::string> services;
    };
    const std::vector<BootCase> cases = {
        {"animation stopped", {"Stopped\n"}, true, {animation}},
        {"animation running, boot completed", {"running\n", "1\n"}, true, {animation, completed}},
        {"still booting", {"running\n", "\n"}, false, {animation, completed}},
        {"device error",
         {"error: device offline\n", "error: device offline\n"},
         false,
         {animation, completed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _fake.forget();
        // Hands the texts out in turn, so the first answers the query for the animation and the
        // second the one for sys.boot_completed.
        _fake.answer_each(c.outputs);
        EXPECT_EQ(run_on_private_loop(_adb.check_device_booted(10)), c.answer);
        EXPECT_EQ(_fake.services(), c.services);
    }
    // A device that left: the server no longer knows it.
    adb::AdbInterface gone("127.0.0.1:5555", _program.path(), _logger);
    // The refusal does not throw. The answer is the same as for a phone that is still booting, so
    // a caller cannot tell the two apart by it.
    EXPECT_FALSE(run_on_private_loop(gone.check_device_booted(10)));
}

TEST_F(AdbInterfaceTest, GetDevicesAsksTheServerWithoutSerial) {
    adb::AdbInterface listener(std::nullopt, _program.path(), _logger);
    // A tab parts the serial from the state. Only the state device counts as usable, so B2, which
    // is unauthorized, must be missing from the result.
    _fake.show_devices("A1\tdevice\nB2\tunauthorized\n");
    EXPECT_EQ(run_on_private_loop(listener.get_devices()), (Words{"A1"}));
    // An instance with a serial lists every device too.
    EXPECT_EQ(run_on_private_loop(_adb.get_devices()), (Words{"A1"}));
    // The list belongs to the server, so the same request goes out with and without a serial, and
    // no connection to a phone is opened.
    EXPECT_EQ(_fake.requests(), (std::vector<std::string>{"host:devices", "host:devices"}));
    EXPECT_TRUE(_fake.services().empty());
}

// Without a serial nothing is asked and each operation answers its fallback.
TEST_F(AdbInterfaceTest, SerialGuard) {
    adb::AdbInterface no_serial(std::nullopt, _program.path(), _logger);
    adb::AdbInterface empty_serial("", _program.path(), _logger);
    // The fallbacks are the values that a failure gives: empty text, False or None. For
    // list_packages None says that no list could be had, which is different from the [] of an
    // empty one.
    const std::vector<std::pair<Call, std::string>> fallbacks = {
        {OP(get_prop("ro.product.model")), ""},
        {OP(check_device_booted()), "False"},
        {OP(check_for_wifi()), "False"},
        {OP(check_screen_on()), "False"},
        {OP(check_screen_unlocked()), "False"},
        {OP(check_for_window("x")), "False"},
        {OP(send_key_event("3")), "False"},
        {OP(reboot_device()), "False"},
        {OP(shutdown_device()), "False"},
        {OP(package_exists("com.x")), "False"},
        {OP(list_packages()), "None"},
        {OP(install("/tmp", "a.apk")), "False"},
        {OP(install_on_device("/data/local/tmp/a.apk")), "False"},
        {OP(uninstall("com.x")), "False"},
        {OP(grant_props("com.x", "p")), "False"},
        {OP(set_app_ops("o", "com.x", "allow")), "False"},
        {OP(set_accessibility_setting("com.x")), "False"},
        {OP(start_apk("a", "m", "i")), "False"},
        {OP(start_apk_activity("a")), "False"},
        {OP(resolve_package_activity("com.x")), "None"},
        {OP(check_apk_running("com.x")), "False"},
        {OP(disable_running_apk("com.x")), "False"},
        {OP(enable_ime("s")), "False"},
        {OP(set_ime("s")), "False"},
        {OP(file_exists("/x")), "False"},
        {OP(read_file("/data/local/tmp", "x")), ""},
        {OP(push("/tmp", "a", "/sdcard", "a")), "False"},
        {OP(copy_file("/a", "/b")), "False"},
        {OP(forward(7000, 7000)), "False"},
        {OP(unforward(7000)), "False"},
        {OP(reverse(7000, 7000)), "False"},
        {OP(unreverse(7000)), "False"},
    };
    _fake.answer("Success\n");  // would turn most answers true if anything ran
    for (std::size_t i = 0; i < fallbacks.size(); ++i) {
        // A failure names its case by the index in the table above, counted from 0.
        SCOPED_TRACE(i);
        EXPECT_EQ(run_on_private_loop(fallbacks[i].first(no_serial)), fallbacks[i].second);
    }
    // A null pointer and no exception: whoever opens a stream has to test it before reading.
    EXPECT_EQ(run_on_private_loop(no_serial.stream_logcat()), nullptr);
    // Not even the features were asked for, so the guard comes before the first request.
    EXPECT_TRUE(_fake.requests().empty());

    // An empty serial stops only the package queries; the others go to the one device there is.
    EXPECT_EQ(run_on_private_loop(empty_serial.package_exists("com.x")), false);
    EXPECT_EQ(run_on_private_loop(empty_serial.list_packages()), std::nullopt);
    EXPECT_TRUE(_fake.requests().empty());
    // Empty output is what grant_props takes for success; the Success scripted above would make it
    // False.
    _fake.answer("");
    EXPECT_TRUE(run_on_private_loop(empty_serial.grant_props("com.x", "p")));
    // The empty serial leads to host:features and host:transport-any, where the serial abc would
    // give host-serial:abc:features and host:transport:abc.
    EXPECT_EQ(_fake.requests(), (std::vector<std::string>{"host:features", "host:transport-any",
                                                          "shell,v2,raw:pm grant com.x p"}));

    // set_serial gives the instance its device.
    _fake.forget();
    _fake.answer("Pixel\n");
    no_serial.set_serial("abc");
    EXPECT_EQ(run_on_private_loop(no_serial.get_prop("ro.product.model")), "Pixel");
    EXPECT_EQ(_fake.services(), std::vector<std::string>{"shell,v2,raw:getprop ro.product.model"});
    EXPECT_TRUE(_program.runs().empty());
}

// An operation that passes its time limit is logged as a time-out and reads as the empty output:
// "output empty" tests and file_exists answer true, every other test its failure value. Its
// socket is closed, so the device-side command ends with it.
TEST_F(AdbInterfaceTest, TimedOutOperationReadsAsEmptyOutputAndClosesItsSocket) {
    test::TempDir host;
    test::write_text_file(host / "a.apk", "pkg");
    // From here on the server gives no answer, so only the time limit can end an operation.
    _fake.hang();
    // Each case waits out its limit, and the boot check does so for both of its queries: 7 cases
    // give 8 time-outs and 8 sockets to close, which is where the + 1 in the checks below comes
    // from.
    const std::vector<std::pair<Call, std::string>> cases = {
        {OP(grant_props("com.x", "p", SHORT_LIMIT)), "True"},
        {OP(file_exists("/data/local/tmp/x", SHORT_LIMIT)), "True"},
        {[&host](adb::AdbInterface& adb) -> asio::awaitable<std::string> {
             // Uses the captured host, which a lambda of OP could not do. The captures stay in the
             // lambda and not in the coroutine, so the lambda has to outlive the run; the vector
             // cases keeps it.
             co_return shown(co_await adb.install(host.path().string(), "a.apk", SHORT_LIMIT));
         },
         "False"},
        {OP(forward(7000, 7000, SHORT_LIMIT)), "False"},
        {OP(get_prop("ro.product.model", SHORT_LIMIT)), ""},
        {OP(list_packages(SHORT_LIMIT)), "[]"},
        {OP(check_device_booted(SHORT_LIMIT)), "False"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run_on_private_loop(cases[i].first(_adb)), cases[i].second);
    }
    // Cuts the format at its first placeholder, leaving the fixed words that each time-out record
    // begins with. The test thus follows the constant when its wording changes.
    const std::string timed_out(std::string_view(adb::LOG_COMMAND_TIMEOUT)
                                    .substr(0, std::string_view(adb::LOG_COMMAND_TIMEOUT).find("{}")));
    std::size_t timeouts = 0;
    // Adds 1 for a record that has both the error level and the right beginning; the result lines,
    // which are also in the log, are passed over.
    for (const auto& record : records())
        timeouts += record.level == spdlog::level::err && record.text.starts_with(timed_out);
    EXPECT_EQ(timeouts, cases.size() + 1);  // the boot check asked twice
    // The server may notice a closed socket a little after the operation has returned, so this
    // waits for the closes for up to 10 s instead of looking once.
    EXPECT_TRUE(_fake.wait_for_client_closes(static_cast<int>(cases.size()) + 1, 10s));
    // The first record belongs to the first case of the table, grant_props, so this check depends
    // on the order above. It shows that the record names a full command line, with program and
    // serial, although the program was not run.
    EXPECT_NE(records().front().text.find("['" + _program.path() + "', '-s', 'abc', 'shell', 'pm', 'grant'"),
              std::string::npos)
        << "the time-out names the adb program's words: " << records().front().text;
}

// Errors of the run itself are thrown, in contrast to a refusal or a time-out, which becomes an
// ordinary answer. A program that cannot be started gives a system_error, and output that is not
// UTF-8 an OutputDecodeError, so callers have to be ready for both.
TEST_F(AdbInterfaceTest, RunnerErrorsReachTheCaller) {
    {
        // No server, and no adb program to start one.
        test::ScopedEnv closed("ANDROID_ADB_SERVER_PORT", std::to_string(test::free_loopback_port()));
        // The path leads to no program, so the attempt to start a server fails as well and its
        // error comes out.
        adb::AdbInterface missing("abc", "/nonexistent/adb", _logger);
        EXPECT_THROW(run_on_private_loop(missing.get_prop("ro.product.model")), std::system_error);
        EXPECT_THROW(run_on_private_loop(missing.get_devices()), std::system_error);
        EXPECT_THROW(missing.dispatch_sync_request("devices"), std::system_error);
    }
    // The byte 0xff occurs nowhere in valid UTF-8.
    _fake.answer("Pixel\xff\n");
    EXPECT_THROW(run_on_private_loop(_adb.get_prop("ro.product.model")), adb::OutputDecodeError);
    // grant_props only has to know whether the output is empty, yet the output is decoded first
    // and the bad byte is reported here too.
    EXPECT_THROW(run_on_private_loop(_adb.grant_props("com.x", "p")), adb::OutputDecodeError);
    // dispatch_sync_request runs the adb program, so the bad byte has to come from the program and
    // not from the server.
    _program.answer("Pixel\xff\n");
    EXPECT_THROW(_adb.dispatch_sync_request("shell getprop"), adb::OutputDecodeError);
}

// Nothing on the server's port: `adb start-server` runs once for all the operations that found
// it so (they wait for the one start), then each asks again; with still nothing there, each
// answers what the adb program would have printed.
TEST_F(AdbInterfaceTest, AServerThatDoesNotAnswerIsStartedOnceForAll) {
    test::ScopedEnv closed("ANDROID_ADB_SERVER_PORT", std::to_string(test::free_loopback_port()));
    // The start takes half a second, so the other operations find the server missing while the
    // first start is still under way. With a start that ended at once they might not overlap.
    _program.hang(0.5s);
    _program.answer("* daemon not running; starting now at tcp:5037\n");
    asio::io_context context;
    std::vector<std::future<std::string>> answers;
    // co_spawn only queues the eight operations; context.run() then works on all of them in this
    // one thread, so they take turns at each wait.
    for (int i = 0; i < 8; ++i)
        answers.push_back(asio::co_spawn(context, _adb.get_prop("ro.product.model", 10), asio::use_future));
    context.run();
    for (auto& answer : answers) {
        // Here the program did run, so the missing connection comes back as text, where a program
        // that cannot be started throws a system_error.
        const std::string text = answer.get();
        EXPECT_NE(text.find("cannot connect to daemon"), std::string::npos) << text;
    }
    // One run for eight operations, with start-server as its only word: no serial and no port are
    // passed.
    EXPECT_EQ(_program.runs(), std::vector<Words>{{"start-server"}});
    // The one that started the server shows the program's notice first, as the program did.
    std::size_t with_notice = 0;
    for (const auto& record : records())
        with_notice += record.text.find("* daemon not running") != std::string::npos;
    EXPECT_EQ(with_notice, 1u);
}

// A RunCanceller on the thread ends an operation at once, whatever its own time limit.
TEST_F(AdbInterfaceTest, TheThreadsCancellerEndsAConversation) {
    // The first operation has to be waiting for an answer when it is cancelled, so the server
    // gives none.
    _fake.hang();
    adb::RunCanceller canceller;
    std::thread cancel([&] {
        // Waits until the server has seen the request, so that the cancel meets a conversation
        // under way and not one that has yet to begin.
        while (_fake.services().empty())
            std::this_thread::sleep_for(5ms);
        canceller.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    {
        // Makes the canceller the one that operations on this thread obey, for as long as the
        // scope lives; it therefore has to enclose both runs.
        adb::RunCanceller::Scope scope(canceller);
        EXPECT_THROW(run_on_private_loop(_adb.get_prop("ro.product.model", 60)), adb::RunCancelledError);
        // Once cancelled, nothing more is asked.
        EXPECT_THROW(run_on_private_loop(_adb.get_prop("ro.product.model", 60)), adb::RunCancelledError);
    }
    // The thread works on the canceller and the server by reference, so it must end before they
    // do.
    cancel.join();
    // The bound lies below the 60 s that each operation was allowed, so passing it shows that the
    // cancel ended the wait and not the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Two calls but one service: the second call threw before it reached the server.
    EXPECT_EQ(_fake.services().size(), 1u);
}

// What an operation that failed keeps of what adb or the device said; a success clears what an
// earlier failure left.
TEST_F(AdbInterfaceTest, AFailureKeepsWhatAdbOrTheDeviceSaid) {
    test::TempDir host;
    test::write_text_file(host / "app-debug.apk", "the package");
    const std::string folder = host.path().string();
    const std::string missing = (host / "none.apk").string();
    using CauseCall = std::function<asio::awaitable<bool>(adb::AdbInterface&, std::string*)>;
    // The cause is compared in full. It leaves out the wrapping that the log line keeps: Failure
    // [INSTALL_FAILED_INSUFFICIENT_STORAGE] gives only the name in the brackets, and adb: error:
    // cannot stat begins at cannot stat. Several lines are joined by a semicolon and a blank, as
    // in the last case, and the final line break is gone.
    struct CauseCase {
        const char* name;
        CauseCall call;
        std::function<void(test::ScriptedAdbServer&)> prepare;
        bool answer;
        std::string cause;
    };
    const auto answer = [](std::string output) {
        return [output](test::ScriptedAdbServer& f) { f.answer(output); };
    };
    // The refusals come from different places: the package manager, the host's own file check, the
    // phone's file system, the server and the time limit. The two cases of a screen check belong
    // together: both answer False, and only the cause tells a screen that is off from a phone that
    // could not be asked.
    const std::vector<CauseCase> cases = {
        {"an install that the package manager refuses",
         [&](adb::AdbInterface& adb, std::string* cause) {
             return adb.install(folder, "app-debug.apk", 10, cause);
         },
         answer("Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n"), false,
         "INSTALL_FAILED_INSUFFICIENT_STORAGE"},
        {"an install of a missing host file",
         [&](adb::AdbInterface& adb, std::string* cause) {
             return adb.install(folder, "none.apk", 10, cause);
         },
         answer(""), false, "cannot stat '" + missing + "': No such file or directory"},
        {"a push that the phone refuses",
         [&](adb::AdbInterface& adb, std::string* cause) {
             return adb.push(folder, "app-debug.apk", "/system", "x", 10, cause);
         },
         [](test::ScriptedAdbServer& f) {
             f.fail_on("SEND /system/x", "couldn't create file: Read-only file system");
         },
         false,
         "failed to copy '" + (host / "app-debug.apk").string() +
             "' to '/system/x': remote couldn't create file: Read-only file system"},
        {"an install that works",
         [&](adb::AdbInterface& adb, std::string* cause) {
             return adb.install(folder, "app-debug.apk", 10, cause);
         },
         answer("Success\n"), true, ""},
        {"an app-op for a package the device does not have",
         [](adb::AdbInterface& adb, std::string* cause) {
             return adb.set_app_ops("PROJECT_MEDIA", "com.none", "allow", 10, cause);
         },
         answer("Error: No UID for com.none in user 0\n"), false, "Error: No UID for com.none in user 0"},
        {"a device that went offline",
         [](adb::AdbInterface& adb, std::string* cause) { return adb.grant_props("p", "q", 10, cause); },
         [](test::ScriptedAdbServer& f) { f.fail_on("features", "device offline"); }, false,
         "device offline"},
        {"an uninstall that outlives its time limit",
         [](adb::AdbInterface& adb, std::string* cause) {
             return adb.uninstall("com.x", SHORT_LIMIT, cause);
         },
         [](test::ScriptedAdbServer& f) { f.hang(); }, false, "timed out after 0.3 s"},
        // A check that finds the state it does not want has no cause: nothing went wrong.
        {"a screen that is off",
         [](adb::AdbInterface& adb, std::string* cause) { return adb.check_screen_on(10, cause); },
         answer("  mScreenOn=false\n"), false, ""},
        {"a screen check on a device that went offline",
         [](adb::AdbInterface& adb, std::string* cause) { return adb.check_screen_on(10, cause); },
         [](test::ScriptedAdbServer& f) { f.fail_on("features", "device offline"); }, false,
         "device offline"},
        {"a launch of an activity that does not exist",
         [](adb::AdbInterface& adb, std::string* cause) {
             return adb.start_apk("a/.B", "m", "c", 10, cause);
         },
         answer("Error type 3\nError: Activity class {a/a.B} does not exist.\n"), false,
         "Error type 3; Error: Activity class {a/a.B} does not exist."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A hang or a refusal would otherwise stay in force for the cases that follow.
        test::ScriptedAdbServer fake("abc");
        c.prepare(fake);
        adb::AdbInterface adb("abc", _program.path(), _logger);
        // Begins with an old text, so the cases that expect an empty cause fail if an operation
        // leaves the string untouched.
        std::string cause = "left by an earlier failure";
        EXPECT_EQ(run_on_private_loop(c.call(adb, &cause)), c.answer);
        EXPECT_EQ(cause, c.cause);
    }
}

TEST_F(AdbInterfaceTest, ResultLine) {
    // The same text answers each shell command, which is why the line for the package list ends in
    // Pixel too: the record shows the output as it came, not what was made of it.
    _fake.answer("Pixel\n");
    _fake.show_devices("abc\tdevice\n");
    run_on_private_loop(_adb.get_prop("ro.product.model"));
    run_on_private_loop(_adb.list_packages());
    adb::AdbInterface listener(std::nullopt, _program.path(), _logger);
    run_on_private_loop(listener.get_devices());
    run_on_private_loop(_adb.check_for_window("InputMethod"));  // asked again and again while waiting
    const auto logged = records();
    // An ASSERT, as the checks below index the records; one for each of the four operations.
    ASSERT_EQ(logged.size(), 4u);
    // The level depends on the operation. get_prop writes at info, while the package list, the
    // device list and the window query write at debug, which keeps their output out of a log that
    // is set to info.
    EXPECT_EQ(logged[0].level, spdlog::level::info);
    EXPECT_EQ(logged[0].text,
              "Result of running command(abc) ['shell', 'getprop', 'ro.product.model']: Pixel\n");
    EXPECT_EQ(logged[1].level, spdlog::level::debug);
    EXPECT_EQ(logged[1].text,
              "Result of running command(abc) ['shell', 'pm', 'list', 'packages', '-f']: Pixel\n");
    // The parentheses are empty because the listener has no serial. Around the one line given to
    // show_devices the record has the heading and the closing empty line of adb devices.
    EXPECT_EQ(logged[2].level, spdlog::level::debug);
    EXPECT_EQ(logged[2].text,
              "Result of running command() ['devices']: List of devices attached\nabc\tdevice\n\n");
    EXPECT_EQ(logged[3].level, spdlog::level::debug);
    EXPECT_TRUE(logged[3].text.starts_with("Result of running command(abc) ['shell', 'dumpsys', 'window'"))
        << logged[3].text;
}

// The settings file holds the VNC password: read_file shows what it read neither in its result
// line nor in the record of a read that timed out.
TEST_F(AdbInterfaceTest, ReadFileNeverLogsWhatItRead) {
    const std::string secret = "vnc_password = s3cr3t-pw\n";
    _fake.answer("[DeviceSettings]\n" + secret);
    // The caller gets the whole text; only the log goes without it.
    EXPECT_EQ(run_on_private_loop(_adb.read_file("/data/local/tmp", "telvane_config.properties")),
              "[DeviceSettings]\n" + secret);
    _fake.hang();
    EXPECT_EQ(
        run_on_private_loop(_adb.read_file("/data/local/tmp", "telvane_config.properties", SHORT_LIMIT)), "");

    const auto logged = records();
    // One record for the read that worked and two for the one that timed out, which writes its
    // error and then a result line as well.
    ASSERT_EQ(logged.size(), 3u);
    const std::string words = "['shell', 'cat', '/data/local/tmp/telvane_config.properties']";
    EXPECT_EQ(logged[0].level, spdlog::level::info);
    // The line ends after the words. Other result lines go on with a colon and the output, so even
    // the place where the text would stand is missing.
    EXPECT_EQ(logged[0].text, "Result of running command(abc) " + words);
    EXPECT_EQ(logged[1].level, spdlog::level::err);
    // Searching backwards from position 0 can match only at the very start, so the result 0 means
    // that the record begins with these words.
    EXPECT_EQ(logged[1].text.rfind(
                  "Timeout occurred running command ['" + _program.path() + "', '-s', 'abc', 'shell'", 0),
              0u)
        << logged[1].text;
    // The line is the same for a full read and for one that gave nothing, so it does not tell how
    // much was read.
    EXPECT_EQ(logged[2].text, logged[0].text);
    // Looks for a piece of the value and not for the whole line, so a record that held only part
    // of the text would be found too.
    for (const auto& record : logged)
        EXPECT_EQ(record.text.find("s3cr3t"), std::string::npos) << record.text;
}

TEST_F(AdbInterfaceTest, StreamLogcatHandsOverALongLivedShellStream) {
    _fake.answer("--------- beginning of main\n01-01 00:00:00.000  1  1 I tag: hello\n");
    asio::io_context context;
    auto future = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<std::string> {
            std::unique_ptr<adb::ShellStream> stream = co_await _adb.stream_logcat();
            // An ASSERT cannot be used here, because it returns with a plain return, which a
            // coroutine does not allow. The co_return on the next line takes its place and keeps a
            // null stream from being read.
            EXPECT_NE(stream, nullptr);
            if (!stream) co_return "";
            std::string text;
            // The log arrives in pieces whose borders mean nothing, so they are put together
            // before the comparison. The empty optional at the end stops the loop.
            while (std::optional<std::string> bytes = co_await stream->read_some())
                text += *bytes;
            EXPECT_TRUE(stream->ended());
            co_return text;
        },
        asio::use_future);
    // Returns when the coroutine has finished, so the get below finds its value ready.
    context.run();
    EXPECT_EQ(future.get(), "--------- beginning of main\n01-01 00:00:00.000  1  1 I tag: hello\n");
    EXPECT_EQ(_fake.commands(), std::vector<std::string>{adb::LOGCAT_COMMAND});
    EXPECT_TRUE(_program.runs().empty());
}

TEST_F(AdbInterfaceTest, StreamLogcatThatCannotOpenAnswersNoStream) {
    test::ScopedEnv closed("ANDROID_ADB_SERVER_PORT", std::to_string(test::free_loopback_port()));
    adb::AdbInterface missing("abc", "/nonexistent/adb", _logger);
    // With the same missing program get_prop throws a system_error; stream_logcat answers with a
    // null pointer instead and leaves the reason in the log.
    EXPECT_EQ(run_on_private_loop(missing.stream_logcat()), nullptr);
    const auto logged = records();
    // One error record and no result line, since there was no command whose output could be shown.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, spdlog::level::err);
}

TEST_F(AdbInterfaceTest, DispatchSyncRequestRunsTheWordsAsGiven) {
    _program.answer("file.txt\n");
    // Runs of blanks and a tab part the words just as one blank does, so the line gives the four
    // words -s, abc, shell and ls and no empty ones.
    EXPECT_EQ(_adb.dispatch_sync_request("-s   abc  shell\tls", 10), "file.txt\n");
    // No serial prefix of its own, even on an instance with a serial, and no result line.
    EXPECT_EQ(_program.runs(), (std::vector<Words>{{"-s", "abc", "shell", "ls"}}));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(_fake.requests().empty()) << "the free command line runs the adb program";

    // The program now does not end by itself, so only the time limit can stop it. TearDown then
    // checks as well that the stopped program was collected and did not stay behind as a zombie.
    _program.hang();
    adb::AdbInterface no_serial(std::nullopt, _program.path(), _logger);
    // The time-out reads as empty text here too. The missing serial does not hold the call back:
    // the words are the caller's own, so the guard of the other operations does not apply.
    EXPECT_EQ(no_serial.dispatch_sync_request("devices", SHORT_LIMIT), "");
    // The first run is still on record, so only the last entry is compared.
    EXPECT_EQ(_program.runs().back(), Words{"devices"});
}

}  // namespace
}  // namespace telvane

namespace telvane {
namespace {

// A screenshot is read from exec: byte for byte (a PNG holds NULs, CR LF and bytes that are no
// UTF-8), within its size bound and time limit; a refusal gives adb's reason.
TEST_F(AdbInterfaceTest, ScreencapReadsTheBytesAsTheyAreWithinItsBounds) {
    // The length has to be given, because a string made from the literal alone would end at the
    // first NUL. The 18 bytes are 8 of signature, 4 of chunk length, 4 of chunk type and 2 that
    // are not UTF-8.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
    // An image without a value means that none may be returned, not even the part that was read
    // before the failure.
    struct Case {
        const char* name;
        std::function<void(test::ScriptedAdbServer&)> arrange;
        std::size_t max_bytes;
        std::optional<std::string> image;
        std::string cause;  // a part of it
    };
    // The bound itself is still allowed: the 18 bytes pass with a bound of 18 and are refused with
    // 17, and the cause then names the 17. Nothing is cut to fit, so a caller gets the whole image
    // or none.
    const std::vector<Case> cases{
        {"the bytes as they are", [&](test::ScriptedAdbServer& f) { f.answer(png); }, 1024, png, ""},
        {"exactly the bound", [&](test::ScriptedAdbServer& f) { f.answer(png); }, png.size(), png, ""},
        {"one byte over the bound", [&](test::ScriptedAdbServer& f) { f.answer(png); }, png.size() - 1,
         std::nullopt, "larger than 17 bytes"},
        {"the device refuses",
         [](test::ScriptedAdbServer& f) { f.fail_on("exec:screencap", "device offline"); }, 1024,
         std::nullopt, "device offline"},
        {"no answer", [](test::ScriptedAdbServer& f) { f.hang(); }, 1024, std::nullopt,
         "timed out after 0.3 s"},
    };
    for (const Case& c : cases) {
        // A new server for each case, so that the refusal and the hang end with the case that
        // asked for them.
        test::ScriptedAdbServer fake("abc");
        c.arrange(fake);
        adb::AdbInterface adb("abc", _program.path(), _logger);
        // The old text must be gone after a success as well, which the first two cases check.
        std::string cause = "left from before";
        // Each case runs under the short limit, but only the one whose server gives no answer is
        // meant to use it up.
        const auto image = run_on_private_loop(adb.screencap(c.max_bytes, SHORT_LIMIT, &cause));
        EXPECT_EQ(image, c.image) << c.name;
        // An empty part would be found in any text, so a case that expects no cause is compared
        // for equality instead.
        if (c.cause.empty()) {
            EXPECT_EQ(cause, "") << c.name;
        } else {
            EXPECT_NE(cause.find(c.cause), std::string::npos) << c.name << ": " << cause;
        }
    }
}

}  // namespace
}  // namespace telvane
