#include "util/rotating_file_sink.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "adb/adb_interface.hpp"
#include "device/strings.hpp"
#include "gateway/command_line.hpp"
#include "gateway/logging_setup.hpp"
#include "remote_command/adb_remote.hpp"
#include "support/test_support.hpp"
#include "util/log_details.hpp"
#include "util/log_format.hpp"
#include "util/utf8.hpp"

namespace telvane {
namespace {

namespace fs = std::filesystem;

// One record as the gateway writes it: local time, level name, message, line feed.
const std::regex RECORD(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),(\d{3})\(([A-Z]+)\) - (.*))");

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A logger at DEBUG with the gateway's record format on the given sink.
std::shared_ptr<spdlog::logger> logger_on(const spdlog::sink_ptr& sink) {
    sink->set_formatter(util::make_log_formatter());
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::debug);
    return logger;
}

std::string local_minute(std::time_t when) {
    std::tm parts{};
    localtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

TEST(LoggingTest, RecordsCarryLocalTimeLevelNameAndMessage) {
    // A zone with a half-hour offset, so that local time cannot pass for UTC.
    const char* old_zone = std::getenv("TZ");
    const std::string saved_zone = old_zone ? old_zone : "";
    setenv("TZ", "XYZ-5:30", 1);
    tzset();
    test::TempDir temp;
    auto logger = logger_on(util::create_rotating_file_handler(temp / "Telvane.log"));

    const std::time_t before = std::time(nullptr);
    logger->debug("a debug record");
    logger->info("an info record");
    logger->warn("a warning record");
    logger->error("an error record with {} braces");
    const std::time_t after = std::time(nullptr);

    const auto lines = lines_of(test::read_text_file(temp / "Telvane.log"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"DEBUG", "a debug record"},
        {"INFO", "an info record"},
        {"WARNING", "a warning record"},
        {"ERROR", "an error record with {} braces"}};
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, RECORD)) << lines[i];
        EXPECT_EQ(match[8], expected[i].first);
        EXPECT_EQ(match[9], expected[i].second);
        const std::string minute = lines[i].substr(0, 16);
        EXPECT_TRUE(minute == local_minute(before) || minute == local_minute(after)) << lines[i];
    }
    if (old_zone) {
        setenv("TZ", saved_zone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(LoggingTest, SetupLoggingWritesToStandardErrorAndTheLogFileAtTheChosenLevel) {
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "info");
        test::TempDir temp;
        gateway::Options options;
        options.logdirectory = temp / "not" / "yet" / "there";
        options.debug = debug;

        testing::internal::CaptureStderr();
        gateway::setup_logging(options);
        gateway::process_log()->debug("a debug record");
        gateway::process_log()->info("an info record");
        gateway::close_process_log();
        gateway::process_log()->error("a record after closing");
        const std::string console = testing::internal::GetCapturedStderr();

        const std::string file = test::read_text_file(options.logdirectory / "Telvane.log");
        EXPECT_EQ(console, file);
        const auto lines = lines_of(file);
        ASSERT_EQ(lines.size(), debug ? 2u : 1u) << file;
        EXPECT_TRUE(std::regex_match(lines.back(), RECORD));
        EXPECT_TRUE(lines.back().ends_with("(INFO) - an info record"));
        EXPECT_TRUE(!debug || lines.front().ends_with("(DEBUG) - a debug record"));
    }
}

TEST(LoggingTest, SetupLoggingContinuesAnExistingLogFile) {
    test::TempDir temp;
    test::write_text_file(temp / "Telvane.log", "an earlier run\n");
    gateway::Options options;
    options.logdirectory = temp.path();

    testing::internal::CaptureStderr();
    gateway::setup_logging(options);
    gateway::process_log()->info("this run");
    gateway::close_process_log();
    testing::internal::GetCapturedStderr();

    const auto lines = lines_of(test::read_text_file(temp / "Telvane.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "an earlier run");
    EXPECT_TRUE(lines[1].ends_with("(INFO) - this run"));
}

// A small rotating log: the same rules as Telvane.log, at a size a test can fill quickly.
class RolloverTest : public testing::Test {
  protected:
    static constexpr std::uintmax_t LIMIT = 1000;
    static constexpr int BACKUPS = 20;

    fs::path file() const { return _temp / "Telvane.log"; }
    fs::path backup(int index) const { return _temp / ("Telvane.log." + std::to_string(index)); }

    std::shared_ptr<spdlog::logger> make_logger() {
        _sink = std::make_shared<util::RotatingFileSink>(file(), LIMIT, BACKUPS);
        return logger_on(_sink);
    }

    // Record n: its number, then filler of a length that varies from record to record, so that
    // files do not fill up evenly.
    static std::string message(int n) {
        return fmt::format("record {:05} {}", n, std::string(n * 37 % 90, 'x'));
    }

    static int number_of(const std::string& line) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, RECORD)) << line;
        return std::stoi(match[9].str().substr(7, 5));
    }

    test::TempDir _temp;
    std::shared_ptr<util::RotatingFileSink> _sink;
};

TEST_F(RolloverTest, BackupsShiftUpAndTheOldestContentGoes) {
    auto logger = make_logger();
    // About 27 times the limit: more than the current file and twenty backups hold.
    const int count = 300;
    for (int n = 1; n <= count; ++n)
        logger->info(message(n));
    EXPECT_FALSE(fs::exists(backup(BACKUPS + 1)));

    // Oldest first: .20, .19, ... .1, then the current file.
    std::vector<fs::path> files;
    for (int i = BACKUPS; i >= 1; --i)
        files.push_back(backup(i));
    files.push_back(file());
    std::vector<std::vector<int>> numbers;
    for (const auto& name : files) {
        SCOPED_TRACE(name.filename().string());
        ASSERT_TRUE(fs::exists(name));
        const std::string text = test::read_text_file(name);
        EXPECT_LT(text.size(), LIMIT);
        ASSERT_TRUE(text.ends_with("\n"));  // no record is cut at the end of a file
        numbers.emplace_back();
        for (const auto& line : lines_of(text))
            numbers.back().push_back(number_of(line));
        ASSERT_FALSE(numbers.back().empty());
    }
    // One unbroken run of records, ending with the last one written, that no longer starts at 1.
    int expected = numbers.front().front();
    EXPECT_GT(expected, 1);
    for (const auto& in_file : numbers) {
        for (const int n : in_file)
            EXPECT_EQ(n, expected++);
    }
    EXPECT_EQ(expected - 1, count);
    // A file rolled over only when the next record would have made it reach the limit.
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
        const std::string next = lines_of(test::read_text_file(files[i + 1])).front() + "\n";
        EXPECT_GE(fs::file_size(files[i]) + next.size(), LIMIT) << files[i];
    }
}

TEST_F(RolloverTest, AnExistingFileIsContinuedAndCountsTowardsTheLimit) {
    const std::string earlier(LIMIT - 50, 'e');
    test::write_text_file(file(), earlier + "\n");
    test::write_text_file(backup(1), "older backup\n");
    auto logger = make_logger();
    EXPECT_EQ(test::read_text_file(file()), earlier + "\n");

    logger->info("short");  // still fits under the limit
    logger->info(message(1));
    EXPECT_TRUE(test::read_text_file(backup(1)).starts_with(earlier + "\n"));
    EXPECT_TRUE(test::read_text_file(backup(1)).ends_with("(INFO) - short\n"));
    EXPECT_EQ(test::read_text_file(backup(2)), "older backup\n");
    EXPECT_EQ(number_of(lines_of(test::read_text_file(file())).front()), 1);
}

TEST_F(RolloverTest, ARecordLongerThanTheLimitIsWrittenWholeAndNoEmptyFileIsRolledOver) {
    test::write_text_file(backup(1), "older backup\n");
    auto logger = make_logger();
    const std::string huge(2 * LIMIT, 'h');
    logger->info(huge);  // into the empty file: rolling it over would only push the backups out
    logger->info(huge);
    logger->info("last");

    EXPECT_EQ(test::read_text_file(backup(3)), "older backup\n");
    EXPECT_TRUE(test::read_text_file(backup(2)).ends_with("(INFO) - " + huge + "\n"));
    EXPECT_TRUE(test::read_text_file(backup(1)).ends_with("(INFO) - " + huge + "\n"));
    EXPECT_TRUE(test::read_text_file(file()).ends_with("(INFO) - last\n"));
    EXPECT_FALSE(fs::exists(backup(4)));
}

TEST_F(RolloverTest, CloseDropsLaterRecords) {
    auto logger = make_logger();
    logger->info("before closing");
    _sink->close();
    for (int i = 0; i < 30; ++i)
        logger->info(message(i));

    const auto lines = lines_of(test::read_text_file(file()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("(INFO) - before closing"));
    EXPECT_FALSE(fs::exists(backup(1)));
}

TEST_F(RolloverTest, ALogFolderThatVanishesAndComesBackDoesNotStopLogging) {
    const fs::path folder = _temp / "logs";
    fs::create_directories(folder);
    auto sink = std::make_shared<util::RotatingFileSink>(folder / "Telvane.log", 300, BACKUPS);
    auto logger = logger_on(sink);
    int failures = 0;
    logger->set_error_handler([&](const std::string&) { ++failures; });

    logger->info(message(1));
    fs::remove_all(folder);
    for (int i = 2; i < 12; ++i)
        logger->info(message(i));  // the rollovers cannot reopen the file
    EXPECT_GT(failures, 0);

    fs::create_directories(folder);
    logger->info("back again");
    const auto lines = lines_of(test::read_text_file(folder / "Telvane.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("(INFO) - back again"));
}

TEST(LogDetailsTest, DescribesTheCaughtFailure) {
    static constexpr boost::source_location where = BOOST_CURRENT_LOCATION;
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category(), &where);
    const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
        {std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error: boom"},
        {std::make_exception_ptr(std::out_of_range("index 3")), "std::out_of_range: index 3"},
        {std::make_exception_ptr(boost::system::system_error(refused, "connect")),
         "boost::system::system_error: connect: Connection refused"},
        {std::make_exception_ptr(42), "unknown exception"},
        {nullptr, "no error"},
    };
    for (const auto& [error, description] : cases)
        EXPECT_EQ(util::describe_exception(error), description);
}

TEST(LogDetailsTest, AnErrorRecordWithTheFailureOnTheNextLine) {
    test::TempDir temp;
    auto logger = logger_on(util::create_rotating_file_handler(temp / "Telvane.log"));
    try {
        throw std::invalid_argument("bad serial {0}");
    } catch (...) {
        util::log_with_details(*logger, "Failed for device {x}");
    }

    const auto lines = lines_of(test::read_text_file(temp / "Telvane.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], RECORD));
    EXPECT_TRUE(lines[0].ends_with("(ERROR) - Failed for device {x}")) << lines[0];
    EXPECT_EQ(lines[1], "std::invalid_argument: bad serial {0}");
}

// A line that reads like a record of its own, for text from outside to smuggle in.
const std::string FORGED = "2026-01-01 00:00:00,000(ERROR) - Forged record";

// Text from outside reaches the log files with its control characters escaped: each record stays
// one line, and neither a NUL nor a terminal escape is written raw. Ordinary text is unchanged.
TEST(LogInjectionTest, ControlCharactersOfAMessageAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"device x\r\n" + FORGED, "device x\\r\\n" + FORGED},
        {"device x\n" + FORGED + "\n", "device x\\n" + FORGED + "\\n"},
        {"lone \r carriage return", "lone \\r carriage return"},
        {std::string("a NUL \0 byte", 12), "a NUL \\x00 byte"},
        {"escape \x1b[2J and bell \x07 and DEL \x7f", "escape \\x1b[2J and bell \\x07 and DEL \\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"a tab\tstays", "a tab\tstays"},
        {"C:\\path\\n is only a backslash and an n", "C:\\path\\n is only a backslash and an n"},
        {"UTF-8 \xc3\xbc and braces {} stay", "UTF-8 \xc3\xbc and braces {} stay"},
    };
    for (const auto& [message, written] : cases) {
        SCOPED_TRACE(written);
        test::TempDir temp;
        auto logger = logger_on(util::create_rotating_file_handler(temp / "Telvane.log"));
        logger->info(device::LOG_ATTEMPTING_DEVICE_ACTION, message, "add");
        const auto lines = lines_of(test::read_text_file(temp / "Telvane.log"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with("(INFO) - Attempting to take device " + written + " action add"))
            << lines[0];
    }
}

// Both sinks of the process log: the console and Telvane.log.
TEST(LogInjectionTest, TheProcessLogEscapesOnBothSinks) {
    test::TempDir temp;
    gateway::Options options;
    options.logdirectory = temp.path();
    testing::internal::CaptureStderr();
    gateway::setup_logging(options);
    gateway::process_log()->info(device::LOG_ATTEMPTING_DEVICE_ACTION,
                                 "x\r\n" + FORGED + std::string("\0", 1) + "\xc2\x85\xe2\x80\xa8", "add");
    gateway::close_process_log();
    const std::string console = testing::internal::GetCapturedStderr();

    const std::string file = test::read_text_file(temp / "Telvane.log");
    EXPECT_EQ(console, file);
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1u) << file;
    EXPECT_TRUE(std::regex_match(lines[0], RECORD));
    EXPECT_TRUE(lines[0].ends_with("(INFO) - Attempting to take device x\\r\\n" + FORGED +
                                   "\\x00\\u0085\\u2028 action add"))
        << lines[0];
}

// A remote command from the LAN with a line feed and a NUL, logged with its serial and action
// (those of a device that is not the server's).
TEST(LogInjectionTest, ARemoteCommandStaysOneRecord) {
    test::TempDir temp;
    auto logger = logger_on(util::create_rotating_file_handler(temp / "Telvane.log"));
    const std::string command = "telvanecommand:x\n" + FORGED + std::string("\0tail", 5) + ":extra";
    remote_command::AdbRemote remote(remote_command::RemoteCommandScope{"SER1", {}, 4}, logger);
    adb::AdbInterface adb(std::nullopt, (temp / "no-adb").string(), logger);
    EXPECT_EQ(remote.handle_adb_remote(nlohmann::json{{"command", command}, {"timeout", 4}}, adb),
              std::nullopt);

    const std::string file = test::read_text_file(temp / "Telvane.log");
    EXPECT_EQ(file.find('\0'), std::string::npos);
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1u) << file;
    EXPECT_TRUE(std::regex_match(lines[0], RECORD));
    EXPECT_NE(lines[0].find("(ERROR) - "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("device x\\n2026-01-01 00:00 is not"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Forged record\\x00tail returning"), std::string::npos) << lines[0];
}

// Logged with details: the message, then the failure's description on the next line, each with
// its own control characters escaped.
TEST(LogInjectionTest, ARecordWithDetailsKeepsOnlyItsOwnLineBreak) {
    test::TempDir temp;
    auto logger = logger_on(util::create_rotating_file_handler(temp / "Telvane.log"));
    util::log_with_details(*logger, "Failed for device x\n" + FORGED,
                           std::make_exception_ptr(std::invalid_argument("bad\r\n" + FORGED)));

    const auto lines = lines_of(test::read_text_file(temp / "Telvane.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("(ERROR) - Failed for device x\\n" + FORGED)) << lines[0];
    EXPECT_EQ(lines[1], "std::invalid_argument: bad\\r\\n" + FORGED);
}

// A line end declared as the record's own (a line read from a device's log stream) is written as
// it is, at that place only; a declaration that names no line end keeps nothing.
TEST(LogInjectionTest, ADeclaredLineEndIsKeptAtItsPlaceOnly) {
    struct Case {
        std::string text;
        std::size_t at;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"zentrie line\n", 12, "zentrie line\n"},
        {"zentrie line\r\n", 12, "zentrie line\r\n"},
        {"zentrie\n" + FORGED + "\n", 8 + FORGED.size(), "zentrie\\n" + FORGED + "\n"},
        {"zentrie\rx\n", 8, "zentrie\\rx\\n"},      // no line end at that place
        {"zentrie line\n", 40, "zentrie line\\n"},  // beyond the text
        {"no line end", 11, "no line end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        test::TempDir temp;
        auto logger = logger_on(util::create_rotating_file_handler(temp / "device.log"));
        util::log_with_line_end(*logger, spdlog::level::info, c.text, c.at);
        const std::string file = test::read_text_file(temp / "device.log");
        const std::string head = "(INFO) - ";
        const auto from = file.find(head);
        ASSERT_NE(from, std::string::npos) << file;
        EXPECT_EQ(file.substr(from + head.size()), c.written + "\n");
    }
}

// What a record's message becomes in the log file.
std::string written(const std::function<void(spdlog::logger&)>& log) {
    test::TempDir temp;
    auto logger = logger_on(util::create_rotating_file_handler(temp / "Telvane.log"));
    log(*logger);
    const std::string file = test::read_text_file(temp / "Telvane.log");
    const std::string head = "(INFO) - ";
    const auto from = file.find(head);
    return from == std::string::npos ? file : file.substr(from + head.size());
}

// The C1 controls and the Unicode line and paragraph separators, which viewers and line splitters
// take for line ends, are escaped like the C0 controls; the other characters beyond ASCII stay as
// they are. Bytes that are no well-formed UTF-8 are written as they are, as before.
TEST(LogInjectionTest, C1ControlsAndUnicodeLineSeparatorsAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xc2\x80", "\\u0080"},      // U+0080, the first C1 control
        {"\xc2\x85", "\\u0085"},      // U+0085 NEXT LINE
        {"\xc2\x9b", "\\u009b"},      // U+009B, the 8-bit terminal escape
        {"\xc2\x9f", "\\u009f"},      // U+009F, the last C1 control
        {"\xe2\x80\xa8", "\\u2028"},  // LINE SEPARATOR
        {"\xe2\x80\xa9", "\\u2029"},  // PARAGRAPH SEPARATOR
        {"\xc2\x85\xc2\x85", "\\u0085\\u0085"},
        {"\xc2\xa0", "\xc2\xa0"},                  // NO-BREAK SPACE, just after the C1 block
        {"\xc3\xa9", "\xc3\xa9"},                  // é
        {"\xf0\x9f\x93\xb1", "\xf0\x9f\x93\xb1"},  // an emoji
        {"\xe2\x80\xa7", "\xe2\x80\xa7"},          // U+2027, just before the separators
        {"\xe2\x80\xaa", "\xe2\x80\xaa"},          // U+202A, just after them
        // Invalid UTF-8: the bytes as they are.
        {"\x85", "\x85"},
        {"\x9b[2J", "\x9b[2J"},
        {"\xc0\x85", "\xc0\x85"},  // an overlong form of U+0005
        {"\xe0\x80\x85", "\xe0\x80\x85"},
        {"\xc2", "\xc2"},  // a sequence cut short at the end
        {"\xe2\x80", "\xe2\x80"},
        {"\xff\xc2\x85", "\xff\\u0085"},  // a well-formed one after an invalid byte
    };
    for (const auto& [character, escaped] : cases) {
        SCOPED_TRACE(escaped);
        EXPECT_EQ(written([&](spdlog::logger& logger) { logger.info("before " + character + " after"); }),
                  "before " + escaped + " after\n");
        EXPECT_EQ(util::escape_control_characters(character), escaped);
    }
}

// Whatever the bytes, nothing that ends or breaks a line is left raw: every text of one and two
// bytes, and every three bytes that begin with E2 (the lead byte of U+2028 and U+2029), each
// between other text.
TEST(LogInjectionTest, NoLineBreakingCharacterSurvivesEscaping) {
    const auto breaks_lines = [](const std::string& out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto byte = static_cast<unsigned char>(out[i]);
            const auto next = i + 1 < out.size() ? static_cast<unsigned char>(out[i + 1]) : 0;
            const auto third = i + 2 < out.size() ? static_cast<unsigned char>(out[i + 2]) : 0;
            if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
            if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) return true;
            if (byte == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) return true;
        }
        return false;
    };
    for (int first = 0; first < 256; ++first) {
        for (int second = -1; second < 256; ++second) {
            std::string text = "x" + std::string(1, static_cast<char>(first));
            if (second >= 0) text += static_cast<char>(second);
            text += "y";
            ASSERT_FALSE(breaks_lines(util::escape_control_characters(text))) << first << " " << second;
        }
    }
    for (int second = 0; second < 256; ++second) {
        for (int third = 0; third < 256; ++third) {
            const std::string text = {'x', '\xe2', static_cast<char>(second), static_cast<char>(third), 'y'};
            ASSERT_FALSE(breaks_lines(util::escape_control_characters(text))) << second << " " << third;
        }
    }
}

// A cut of well-formed text at any limit is well-formed, and drops no more than the character the
// limit falls in.
TEST(LogInjectionTest, ACutNeverSplitsACharacter) {
    const std::string text =
        "a\xc3\xa9\xe2\x80\xa8z\xf0\x9f\x93\xb1\xc2\x85" + std::string(3, 'b') + "\xe6\x97\xa5";
    ASSERT_TRUE(util::is_valid_utf8(text));
    for (std::size_t limit = 0; limit <= text.size() + 1; ++limit) {
        SCOPED_TRACE(limit);
        const std::size_t kept = util::cut_length(text, limit);
        EXPECT_LE(kept, std::min(limit, text.size()));
        EXPECT_GE(kept + 3, std::min(limit, text.size()));
        EXPECT_TRUE(util::is_valid_utf8(text.substr(0, kept)));
    }
}

// A record's message is cut to 8 KiB, counted before escaping and never inside a character, with a
// mark of how many bytes were left off; a record with details cuts each of its two lines on its
// own. Messages up to the limit are written byte for byte.
TEST(LogInjectionTest, AMessageIsCutToABoundedLengthWithAMark) {
    const std::string ellipsis = "\xe2\x80\xa6";
    std::string newlines_escaped;
    for (int i = 0; i < 8192; ++i)
        newlines_escaped += "\\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Lab phone 3", "Lab phone 3"},
        {std::string(8192, 'a'), std::string(8192, 'a')},
        {std::string(8193, 'a'), std::string(8192, 'a') + ellipsis + "(1 more bytes)"},
        {std::string(1024 * 1024, 'n'), std::string(8192, 'n') + ellipsis + "(1040384 more bytes)"},
        {std::string(8192, '\n'), newlines_escaped},
        {std::string(8191, 'a') + "\xc3\xa9", std::string(8191, 'a') + ellipsis + "(2 more bytes)"},
        {std::string(8190, 'a') + "\xf0\x9f\x93\xb1", std::string(8190, 'a') + ellipsis + "(4 more bytes)"},
        {std::string(8191, 'a') + "\xc2\x85", std::string(8191, 'a') + ellipsis + "(2 more bytes)"},
    };
    for (const auto& [message, kept] : cases) {
        SCOPED_TRACE(message.size());
        EXPECT_EQ(written([&](spdlog::logger& logger) { logger.info(message); }), kept + "\n");
    }

    test::TempDir temp;
    auto logger = logger_on(util::create_rotating_file_handler(temp / "Telvane.log"));
    util::log_with_details(*logger, std::string(10000, 'm'),
                           std::make_exception_ptr(std::runtime_error(std::string(10000, 'd'))));
    const auto lines = lines_of(test::read_text_file(temp / "Telvane.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("(ERROR) - " + std::string(8192, 'm') + ellipsis + "(1808 more bytes)"))
        << lines[0].substr(0, 100);
    EXPECT_EQ(lines[1], "std::runtime_error: " + std::string(8172, 'd') + ellipsis + "(1828 more bytes)");
}

}  // namespace
}  // namespace telvane
