// The phone's log lines in the threadtime form, the viewer's filter and the query it is asked with.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "workbench/logcat_line.hpp"
#include "workbench/logcat_stream.hpp"

namespace telvane {
namespace {

using workbench::LogcatFilter;
using workbench::LogcatLine;
using workbench::parse_threadtime;

// One row of the table: a raw line and what the parser should give for it. When parsed is false,
// the time, ids, level and tag are fillers that the loop does not read, and message repeats the
// whole line.
struct ParseCase {
    std::string name;
    std::string line;
    bool parsed;
    std::string time;
    std::int64_t pid;
    std::int64_t tid;
    char level;
    std::string tag;
    std::string message;
};

// Parsing is all or nothing: if one piece of the head is missing or misshapen, the whole line
// becomes the message and nothing half-read is kept. The tag ends at the first colon that is
// followed by a space or by the end of the line, so "net:wlan0: up" gives the tag "net:wlan0" and
// "tag with spaces: a message: with a colon" splits at its first colon. Padding after the tag and
// a closing CR are dropped, but spaces at the end of a message stay.
TEST(LogcatLineTest, ParsesThreadtimeLinesAndPassesOthersAsTheMessage) {
    const std::vector<ParseCase> cases = {
        {"a phone's line", "01-05 03:58:23.123  1022  1045 I ActivityManager: Displayed com.x/.Main: +180ms",
         true, "01-05 03:58:23.123", 1022, 1045, 'I', "ActivityManager", "Displayed com.x/.Main: +180ms"},
        {"a short tag padded to eight", "12-31 23:59:59.999     1     1 W Zygote  : Low on memory", true,
         "12-31 23:59:59.999", 1, 1, 'W', "Zygote", "Low on memory"},
        {"a tag with spaces", "01-05 03:58:23.123  1000  2000 I tag with spaces: a message: with a colon",
         true, "01-05 03:58:23.123", 1000, 2000, 'I', "tag with spaces", "a message: with a colon"},
        {"a tag with a colon of its own", "01-05 03:58:23.123  1000  2000 D net:wlan0: up", true,
         "01-05 03:58:23.123", 1000, 2000, 'D', "net:wlan0", "up"},
        {"an empty message", "01-05 03:58:23.123  1000  2000 E Tag     :", true, "01-05 03:58:23.123", 1000,
         2000, 'E', "Tag", ""},
        {"a line end of CR LF", "01-05 03:58:23.123  1000  2000 F libc    : abort\r", true,
         "01-05 03:58:23.123", 1000, 2000, 'F', "libc", "abort"},
        {"a message that keeps its spaces", "01-05 03:58:23.123  1000  2000 V T: two  spaces ", true,
         "01-05 03:58:23.123", 1000, 2000, 'V', "T", "two  spaces "},
        {"the buffer's heading", "--------- beginning of main", false, "", 0, 0, 0, "",
         "--------- beginning of main"},
        {"the brief form", "I/ActivityManager( 1022): Displayed", false, "", 0, 0, 0, "",
         "I/ActivityManager( 1022): Displayed"},
        {"a level that is not one", "01-05 03:58:23.123  1000  2000 S Tag: text", false, "", 0, 0, 0, "",
         "01-05 03:58:23.123  1000  2000 S Tag: text"},
        {"no tid", "01-05 03:58:23.123  1000 I Tag: text", false, "", 0, 0, 0, "",
         "01-05 03:58:23.123  1000 I Tag: text"},
        {"a pid of too many digits", "01-05 03:58:23.123 123456789012 2000 I Tag: text", false, "", 0, 0, 0,
         "", "01-05 03:58:23.123 123456789012 2000 I Tag: text"},
        {"a time of another shape", "1-05 03:58:23.123  1000  2000 I Tag: text", false, "", 0, 0, 0, "",
         "1-05 03:58:23.123  1000  2000 I Tag: text"},
        {"no tag end", "01-05 03:58:23.123  1000  2000 I Tag text", false, "", 0, 0, 0, "",
         "01-05 03:58:23.123  1000  2000 I Tag text"},
        {"the stamp alone", "01-05 03:58:23.123", false, "", 0, 0, 0, "", "01-05 03:58:23.123"},
        {"an empty line", "", false, "", 0, 0, 0, "", ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LogcatLine line = parse_threadtime(c.line);
        EXPECT_EQ(line.message, c.message);
        // Fatal rather than EXPECT, because the checks below dereference the optionals, which is
        // undefined when they are empty.
        ASSERT_EQ(line.level.has_value(), c.parsed);
        EXPECT_EQ(line.time.has_value(), c.parsed);
        EXPECT_EQ(line.tag.has_value(), c.parsed);
        if (!c.parsed) continue;
        EXPECT_EQ(*line.time, c.time);
        EXPECT_EQ(*line.pid, c.pid);
        EXPECT_EQ(*line.tid, c.tid);
        EXPECT_EQ(*line.level, c.level);
        EXPECT_EQ(*line.tag, c.tag);
    }
}

// Comparing the exact text fixes the order of the keys and shows that absent fields are written as
// null, not left out.
TEST(LogcatLineTest, JsonOfAnOddLineHasOnlyItsMessageAndBadBytesAreReplaced) {
    const auto odd = workbench::to_json(parse_threadtime("--------- beginning of main"));
    EXPECT_EQ(
        odd.dump(),
        R"({"time":null,"pid":null,"tid":null,"level":null,"tag":null,"message":"--------- beginning of main"})");
    // Two kinds of bad UTF-8: FF, which occurs in no valid text, and C3, which opens a two-byte
    // character but is followed by a space.
    const std::string wire = workbench::logcat_line_wire_text(
        parse_threadtime("01-05 03:58:23.123  1000  2000 I T\xff: bad \xc3 byte\n"));
    EXPECT_EQ(wire.find('\xff'), std::string::npos);
    // EF BF BD is U+FFFD, the replacement character, in UTF-8.
    EXPECT_NE(wire.find("\xef\xbf\xbd"), std::string::npos) << wire;
    EXPECT_TRUE(wire.starts_with("event: line\ndata: {")) << wire;
    EXPECT_TRUE(wire.ends_with("}\n\n")) << wire;
    // One line feed ends the event line and two end the data line. A raw one inside the JSON would
    // split the data field of the server-sent event.
    EXPECT_EQ(std::count(wire.begin(), wire.end(), '\n'), 3) << "one data line, then the blank line";
}

// The conditions are joined by AND. A line without a level passes every lowest level tried here,
// yet it fails a tag condition because it has no tag to compare. The grep text may be found in
// either the tag or the message.
TEST(LogcatLineTest, TheFilterTakesTheLevelAndAboveTheExactTagAndASubstring) {
    const LogcatLine info =
        parse_threadtime("01-05 03:58:23.123  1000  2000 I ActivityManager: Start proc 42");
    const LogcatLine error =
        parse_threadtime("01-05 03:58:23.123  1000  2000 E AndroidRuntime: FATAL EXCEPTION");
    const LogcatLine odd = parse_threadtime("--------- beginning of main");
    struct Case {
        std::string name;
        LogcatFilter filter;
        bool info, error, odd;
    };
    const std::vector<Case> cases = {
        {"nothing asked", {}, true, true, true},
        {"level I takes I", {.lowest = 2}, true, true, true},
        {"level W hides I, not E nor a line without a level", {.lowest = 3}, false, true, true},
        {"level F", {.lowest = 5}, false, false, true},
        {"an exact tag", {.tag = "ActivityManager"}, true, false, false},
        {"a tag's prefix is not the tag", {.tag = "Activity"}, false, false, false},
        {"grep in the message", {.grep = "proc 42"}, true, false, false},
        {"grep in the tag", {.grep = "Runtime"}, false, true, false},
        {"grep is case-sensitive", {.grep = "fatal"}, false, false, false},
        {"grep in an odd line", {.grep = "beginning"}, false, false, true},
        {"all together", {.lowest = 4, .tag = "AndroidRuntime", .grep = "FATAL"}, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.filter.accepts(info), c.info);
        EXPECT_EQ(c.filter.accepts(error), c.error);
        EXPECT_EQ(c.filter.accepts(odd), c.odd);
    }
}

// A bad parameter refuses the whole query instead of falling back to a default, so a mistyped
// filter is reported rather than silently ignored.
TEST(LogcatLineTest, TheQueryIsReadOrRefusedWithAReason) {
    // The defaults serve two purposes: they are what a query without parameters must give, as in
    // the first row, and they let refused rows stop after good.
    struct Case {
        std::string target;
        bool good;
        int lowest = 0;
        std::optional<std::string> tag;
        std::optional<std::string> grep;
        std::size_t backlog = 0;
    };
    // The rows sit on the limits: a backlog of 5000 is read and 5001 refused, a grep of 256 bytes
    // is read and 257 refused. The twenty-digit backlog does not fit 64 bits and must be refused,
    // not wrapped round. Level letters may be lower case, values are percent-decoded, and a
    // repeated or unknown parameter is refused.
    const std::vector<Case> cases = {
        {"/devices/X/logcat", true},
        {"/devices/X/logcat?level=w&tag=Zygote&grep=a%20b&backlog=5000", true, 3, "Zygote", "a b", 5000},
        {"/devices/X/logcat?level=F", true, 5},
        {"/devices/X/logcat?tag=%E2%9C%93", true, 0, "\xe2\x9c\x93"},
        {"/devices/X/logcat?backlog=5001", false},
        {"/devices/X/logcat?backlog=-1", false},
        {"/devices/X/logcat?backlog=99999999999999999999", false},
        {"/devices/X/logcat?backlog=", false},
        {"/devices/X/logcat?level=S", false},
        {"/devices/X/logcat?level=WE", false},
        {"/devices/X/logcat?level=I&level=E", false},
        {"/devices/X/logcat?tag=", false},
        {"/devices/X/logcat?tag=" + std::string(129, 't'), false},
        {"/devices/X/logcat?grep=" + std::string(256, 'g'), true, 0, std::nullopt, std::string(256, 'g')},
        {"/devices/X/logcat?grep=" + std::string(257, 'g'), false},
        {"/devices/X/logcat?lines=5", false},
    };
    for (const Case& c : cases) {
        // Cut short to keep failure output readable. The two long grep rows therefore show the
        // same trace; the expected good tells them apart.
        SCOPED_TRACE(c.target.substr(0, 80));
        const auto result = workbench::parse_logcat_query(c.target);
        // Stops the test before an empty query is dereferenced, and prints the reason if a good
        // target was refused.
        ASSERT_EQ(result.query.has_value(), c.good) << result.error;
        if (!c.good) {
            EXPECT_FALSE(result.error.empty());
            continue;
        }
        EXPECT_EQ(result.query->filter.lowest, c.lowest);
        EXPECT_EQ(result.query->filter.tag, c.tag);
        EXPECT_EQ(result.query->filter.grep, c.grep);
        EXPECT_EQ(result.query->backlog, c.backlog);
    }
}

// The serial must be exactly one non-empty path segment, which is why the last three targets give
// no result. The query string plays no part in the match.
TEST(LogcatLineTest, TargetsAndTheDownloadsFileName) {
    EXPECT_EQ(workbench::logcat_target("/devices/R58M/logcat?level=E")->serial, "R58M");
    EXPECT_FALSE(workbench::logcat_target("/devices/R58M/logcat")->download);
    EXPECT_TRUE(workbench::logcat_target("/devices/R58M/logcat.txt")->download);
    // Percent-decoding has to happen for the serial, since a device reached over TCP has a colon
    // in its serial.
    EXPECT_EQ(workbench::logcat_target("/devices/127.0.0.1%3A5555/logcat")->serial, "127.0.0.1:5555");
    EXPECT_FALSE(workbench::logcat_target("/devices/R58M/log"));
    EXPECT_FALSE(workbench::logcat_target("/devices//logcat"));
    EXPECT_FALSE(workbench::logcat_target("/devices/a/b/logcat"));
    EXPECT_EQ(workbench::logcat_file_name("127.0.0.1:5555"), "logcat-127.0.0.1_5555.txt");
    // Every replaced character gets its own underscore: the quote gives one, and CR, LF and the
    // slash give three in a row.
    EXPECT_EQ(workbench::logcat_file_name("a\"b\r\n/c"), "logcat-a_b___c.txt");
}

}  // namespace
}  // namespace telvane
