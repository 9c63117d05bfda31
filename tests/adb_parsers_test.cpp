#include "adb/adb_parsers.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

#include "adb/constants.hpp"
#include "adb/process_runner.hpp"
#include "util/utf8.hpp"

namespace telvane::adb::parsers {
namespace {

using Serials = std::vector<std::string>;

// One row of the table below. The order of `expected` counts, because the vectors are compared
// element by element.
struct DevicesCase {
    const char* name;
    std::string output;
    Serials expected;
};

// Captured `adb devices` output in the forms adb 1.0.41 prints it.
TEST(AdbParsersTest, DeviceList) {
    // The start-up notices row shows that dropping the first line is not enough. There the first
    // line is a daemon notice, so the second notice and the "List of devices attached" header are
    // still read as rows, and must be left out because they are not a serial followed by the
    // single word "device". The long format row is left out although its state is "device", since
    // more words follow.
    const std::vector<DevicesCase> cases = {
        {"empty output", "", {}},
        {"header only", "List of devices attached\n\n", {}},
        {"one ready device", "List of devices attached\nA1\tdevice\n\n", {"A1"}},
        {"other states left out",
         "List of devices "
         "attached\nA1\tdevice\nB2\tunauthorized\nC3\toffline\nD4\trecovery\nE5\tsideload\n\n",
         {"A1"}},
        {"adb's order kept", "List of devices attached\nZ9\tdevice\nA1\tdevice\n", {"Z9", "A1"}},
        {"server start-up notices",
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
         "List of devices attached\nA1\tdevice\nB2\tunauthorized\n\n",
         {"A1"}},
        {"CRLF line ends", "List of devices attached\r\nA1\tdevice\r\nB2\tdevice\r\n\r\n", {"A1", "B2"}},
        {"no final newline", "List of devices attached\nA1\tdevice", {"A1"}},
        {"blanks instead of a tab",
         "List of devices attached\n127.0.0.1:5555   device  \n",
         {"127.0.0.1:5555"}},
        {"missing permissions",
         "List of devices attached\n0123456789ABCDEF\tno permissions (user in plugdev group; are your udev "
         "rules "
         "wrong?); see [http://developer.android.com/tools/device.html]\n\n",
         {}},
        {"long format",
         "List of devices attached\nA1 device product:x model:y device:z transport_id:1\n\n",
         {}},
        {"first line dropped whatever it holds", "A1\tdevice\nB2\tdevice\n", {"B2"}},
        {"state word is case-sensitive", "List of devices attached\nA1\tDevice\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_devices(c.output), c.expected);
    }
}

// A prefix match would take com.example.longer for com.example. A carriage return before the
// newline is tolerated, but a trailing blank makes it another line.
TEST(AdbParsersTest, PackageListedNeedsTheWholeLine) {
    EXPECT_TRUE(package_listed("package:com.example\n", "com.example"));
    EXPECT_TRUE(package_listed("package:com.other\r\npackage:com.example\r\n", "com.example"));
    EXPECT_TRUE(package_listed("package:com.example", "com.example"));
    EXPECT_FALSE(package_listed("package:com.example.longer\n", "com.example"));
    EXPECT_FALSE(package_listed("package:com.example \n", "com.example"));
    EXPECT_FALSE(package_listed("", "com.example"));
}

// Blanks are removed inside a line too, so "B B/B.apk" comes back as "BB/B.apk". A line holding
// nothing but blanks yields no entry.
TEST(AdbParsersTest, PackageListDropsBlanksAndEmptyLines) {
    EXPECT_EQ(parse_package_list("package:/data/app/com.a-1/base.apk=com.a\r\n\r\n"
                                 "package:/system/app/B B/B.apk=com.b\n"),
              (std::vector<std::string>{"package:/data/app/com.a-1/base.apk=com.a",
                                        "package:/system/app/BB/B.apk=com.b"}));
    EXPECT_TRUE(parse_package_list("").empty());
    EXPECT_TRUE(parse_package_list("\r\n \n").empty());
}

// Two results must be kept apart: std::nullopt when adb says that no activity was found, with
// either case of the first letter, and an empty string when it printed nothing.
TEST(AdbParsersTest, ResolvedActivity) {
    EXPECT_EQ(parse_resolved_activity("com.example/.MainActivity\r\n"), "com.example/.MainActivity");
    EXPECT_EQ(parse_resolved_activity("No activity found\n"), std::nullopt);
    EXPECT_EQ(parse_resolved_activity("no activity found"), std::nullopt);
    EXPECT_EQ(parse_resolved_activity(""), "");
}

TEST(AdbParsersTest, SplitWordsAtRunsOfWhiteSpace) {
    EXPECT_EQ(split_words("  -s   abc\tshell \r\n ls  "),
              (std::vector<std::string>{"-s", "abc", "shell", "ls"}));
    EXPECT_TRUE(split_words("").empty());
    EXPECT_TRUE(split_words(" \t\n").empty());
}

// Exactly one slash joins the two parts, whether or not the directory ends in one. An empty
// directory adds no slash, so the name stays relative, and an absolute second part replaces the
// directory altogether.
TEST(AdbParsersTest, JoinDevicePath) {
    EXPECT_EQ(join_device_path("/data/local/tmp/", "telvane_config.properties"),
              "/data/local/tmp/telvane_config.properties");
    EXPECT_EQ(join_device_path("/data/local/tmp", "telvane_config.properties"),
              "/data/local/tmp/telvane_config.properties");
    EXPECT_EQ(join_device_path("", "a.txt"), "a.txt");
    EXPECT_EQ(join_device_path("/sdcard", "/data/x"), "/data/x");
}

// The quoted word goes through a real shell, as the device's shell reads it: whatever the word
// holds, the shell must hand it back unchanged and run nothing else.
TEST(AdbParsersTest, DeviceShellQuoteKeepsTheWordIntact) {
    const std::vector<std::string> words = {
        "com.example",
        "/data/local/tmp/app.apk",
        "com.x/.Main$Inner",
        "a b",
        "it's",
        "$(echo injected)",
        "`echo injected`",
        "x; echo injected",
        "x | echo injected",
        "\"quoted\"",
        "",
        "line\nbreak",
        "*",
        "~",
        "'",
        "''\\'",
    };
    adb::ProcessRunner shell(std::make_shared<spdlog::logger>("quote-test"));
    for (const auto& word : words) {
        SCOPED_TRACE(word);
        const std::string quoted = device_shell_quote(word);
        EXPECT_EQ(shell.sync_run_command({"sh", "-c", "printf %s " + quoted}, 10), word);
    }
}

TEST(AdbParsersTest, DeviceShellQuoteLeavesPlainWordsAlone) {
    for (const char* word :
         {"com.example", "android.permission.WRITE_SETTINGS", "/data/local/tmp/x.apk",
          "com.zentrie.vncserverforandroid/.InputService", "android:mock_location", "224"}) {
        EXPECT_EQ(device_shell_quote(word), word);
    }
    EXPECT_EQ(device_shell_quote("a b"), "'a b'");
    // The result has three adjacent pieces that the shell joins to one word: 'it', then a single
    // quote inside double quotes, then 's'.
    EXPECT_EQ(device_shell_quote("it's"), "'it'\"'\"'s'");
}

TEST(AdbParsersTest, FailureCauseKeepsWhatWasSaidOnOneBoundedLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Performing Streamed Install\nFailure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n",
         "INSTALL_FAILED_INSUFFICIENT_STORAGE"},
        {"adb: failed to install /tmp/a.apk: Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade "
         "detected]\n",
         "INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected"},
        {"adb: error: cannot stat '/r/app-debug.apk': No such file or directory\n",
         "cannot stat '/r/app-debug.apk': No such file or directory"},
        {"adb: error: failed to get feature set: device offline\n", "device offline"},
        {"error: device 'SER1' not found\n", "device 'SER1' not found"},
        {"* daemon not running; starting now at tcp:5037\n* daemon started successfully\nerror: closed\n",
         "closed"},
        {"Error type 3\r\nError: Activity class {a/a.B} does not exist.\r\n",
         "Error type 3; Error: Activity class {a/a.B} does not exist."},
        {"  \n\n", ""},
        {"", ""},
        // Control characters of the device's text never reach a log line as such.
        {"bad\x1b[31mred\tend\n", "bad [31mred end"},
    };
    for (const auto& [output, cause] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(failure_cause(output), cause);
    }
    EXPECT_EQ(error_cause("  mScreenOn=false\n"), "");
    EXPECT_EQ(error_cause("mScreenOn=false\nerror: device offline\n"), "device offline");
    EXPECT_EQ(timed_out_cause(30), "timed out after 30 s");
}

TEST(AdbParsersTest, FailureCauseIsCutAtACharacterWithinItsBound) {
    // Many lines, and one long line of two-byte characters: the cause stays within the bound and
    // is still well-formed text.
    std::string many;
    for (int i = 0; i < 2000; ++i)
        many += "Failure [LINE_" + std::to_string(i) + "]\n";
    const std::string long_line(3001, 'x');
    std::string wide;
    for (int i = 0; i < 1000; ++i)
        wide += "\xc3\xa9";
    for (const std::string& output : {many, long_line, "xx" + wide}) {
        const std::string cause = failure_cause(output);
        EXPECT_LE(cause.size(), FAILURE_CAUSE_LIMIT);
        EXPECT_GE(cause.size(), FAILURE_CAUSE_LIMIT - 4);
        EXPECT_TRUE(cause.ends_with("...")) << cause;
        EXPECT_TRUE(util::is_valid_utf8(cause)) << cause;
    }
}

}  // namespace
}  // namespace telvane::adb::parsers
