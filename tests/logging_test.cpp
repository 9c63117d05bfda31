#include "util/rotating_file_sink.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "adb/adb_interface.hpp"
#include "device/strings.hpp"
#include "gateway/command_line.hpp"
#include "gateway/logging_setup.hpp"
#include "remote_command/adb_remote.hpp"
#include "support/test_support.hpp"
#include "util/constants.hpp"
#include "util/log_details.hpp"
#include "util/log_format.hpp"
#include "util/metrics.hpp"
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

// The sink's file operations, real but for the failures a test switches on, and a clock that
// only the test moves.
struct FaultyFiles {
    int rename_error = 0;                    // errno of every rename while set
    int open_error = 0;                      // errno of every open while set
    std::optional<std::size_t> short_write;  // the next write puts in only this many bytes
    int file_renames = 0;                    // renames of the file itself to its first backup
    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

    util::RotatingFileSink::FileOperations operations() {
        const auto real = util::RotatingFileSink::FileOperations::real();
        return {
            .open =
                [this, real](const fs::path& file) {
                    if (open_error == 0) return real.open(file);
                    errno = open_error;
                    return -1;
                },
            .rename =
                [this, real](const fs::path& from, const fs::path& to) {
                    if (to.extension() == ".1") ++file_renames;
                    if (rename_error == 0) return real.rename(from, to);
                    return std::error_code(rename_error, std::system_category());
                },
            .write =
                [this, real](int descriptor, const char* data, std::size_t size) {
                    const std::size_t part = std::min(short_write.value_or(size), size);
                    short_write.reset();
                    return real.write(descriptor, data, part);
                },
            .now = [this] { return now; },
        };
    }
};

// A rotating log whose file system fails when the test says so.
class FailingFolderTest : public RolloverTest {
  protected:
    std::shared_ptr<spdlog::logger> make_faulty_logger(const fs::path& path) {
        _sink = std::make_shared<util::RotatingFileSink>(path, LIMIT, BACKUPS, files.operations());
        _sink->set_log_name("failing-folder-test");
        return logger_on(_sink);
    }
    std::shared_ptr<spdlog::logger> make_faulty_logger() { return make_faulty_logger(file()); }

    // Every line of the file is one whole record.
    static void expect_whole_records(const fs::path& path) {
        const std::string text = test::read_text_file(path);
        EXPECT_TRUE(text.empty() || text.ends_with("\n")) << path;
        for (const auto& line : lines_of(text))
            EXPECT_TRUE(std::regex_match(line, RECORD)) << path << ": " << line;
    }

    static std::size_t count_of(const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    FaultyFiles files;
};

// The folder turns read-only: the records go on in the open file, past its limit, the failure is
// told once, the rollover is tried again after a back-off that doubles, and once the folder is
// writable again the file rolls over and the recovery is told once.
TEST_F(FailingFolderTest, AFailedRolloverWritesOnInTheOpenFileAndIsRetriedAfterABackOff) {
    auto logger = make_faulty_logger();
    logger->info(message(1));
    files.rename_error = EROFS;
    testing::internal::CaptureStderr();
    int n = 2;
    while (fs::file_size(file()) < LIMIT + 200)
        logger->info(message(n++));
    EXPECT_EQ(files.file_renames, 1);  // not once per record
    EXPECT_FALSE(fs::exists(backup(1)));
    util::LogFileStatus status = _sink->status();
    EXPECT_FALSE(status.healthy);
    EXPECT_EQ(status.first_failure,
              "Log file " + file().string() +
                  " cannot roll over (Read-only file system); its records go on in the open "
                  "file, which may grow to 2000 bytes, and the rollover is tried again later");
    EXPECT_EQ(status.dropped_records, 0u);
    EXPECT_LE(status.first_failure_at, std::chrono::system_clock::now());
    EXPECT_NE(util::MetricsRegistry::instance().expose().find(
                  "telvane_log_files_failing{log=\"failing-folder-test\"} 1\n"),
              std::string::npos);

    // Tried again at the first record after 1 s, then after 2 s more.
    const std::vector<std::pair<std::chrono::milliseconds, int>> retries = {
        {std::chrono::milliseconds(900), 1},
        {std::chrono::milliseconds(100), 2},
        {std::chrono::milliseconds(1900), 2},
        {std::chrono::milliseconds(100), 3}};
    for (const auto& [wait, renames] : retries) {
        files.now += wait;
        logger->info(message(n++));
        EXPECT_EQ(files.file_renames, renames) << "after " << wait.count() << " ms more";
    }

    files.rename_error = 0;
    files.now += util::LOG_ROLLOVER_RETRY_MAX;
    logger->info(message(n++));
    logger->info(message(n++));
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(told, "(WARNING) - "), 2u) << told;
    EXPECT_EQ(count_of(told, "cannot roll over"), 1u) << told;
    EXPECT_EQ(count_of(told, " is written and rolls over again ("), 1u) << told;

    EXPECT_GT(fs::file_size(backup(1)), LIMIT);  // the file grew past its limit meanwhile
    EXPECT_LT(fs::file_size(file()), LIMIT);
    expect_whole_records(backup(1));
    expect_whole_records(file());
    status = _sink->status();
    EXPECT_TRUE(status.healthy);
    ASSERT_TRUE(status.recovered_at.has_value());
    EXPECT_GE(*status.recovered_at, status.first_failure_at);
    EXPECT_EQ(status.failures, 3u);  // the first rollover and two retries
    EXPECT_NE(util::MetricsRegistry::instance().expose().find(
                  "telvane_log_files_failing{log=\"failing-folder-test\"} 0\n"),
              std::string::npos);
}

// While the rollover keeps failing the file stops at twice its limit, with one note.
TEST_F(FailingFolderTest, AFileThatCannotRollOverStopsAtItsHardCapWithOneNote) {
    auto logger = make_faulty_logger();
    files.rename_error = EROFS;
    for (int n = 1; n <= 200; ++n) {
        logger->info(message(n));
        files.now += std::chrono::seconds(5);  // every retry falls due, and fails
    }
    const std::string text = test::read_text_file(file());
    EXPECT_LE(text.size(), 2 * LIMIT + 300);  // the cap and the note
    EXPECT_GT(text.size(), 2 * LIMIT - 200);
    EXPECT_EQ(count_of(text, "reached"), 1u);
    EXPECT_TRUE(
        lines_of(text).back().ends_with(" and cannot roll over; later records are dropped until it can"))
        << text;
    expect_whole_records(file());
    EXPECT_GT(_sink->status().dropped_records, 100u);
}

// The file moved to its first backup but no new file could be opened: the records go on in the
// moved file, and the next try opens the new file without moving the backups again.
TEST_F(FailingFolderTest, ANewFileThatCannotBeOpenedAfterTheMoveIsOnlyOpenedAtTheNextTry) {
    test::write_text_file(backup(1), "older backup\n");
    auto logger = make_faulty_logger();
    files.open_error = ENOSPC;
    int n = 1;
    while (!fs::exists(backup(2)))
        logger->info(message(n++));
    const int first_after_move = n;
    for (int i = 0; i < 5; ++i) {
        logger->info(message(n++));
        files.now += std::chrono::seconds(5);
    }
    EXPECT_EQ(files.file_renames, 1);
    EXPECT_FALSE(fs::exists(file()));
    files.open_error = 0;
    files.now += util::LOG_ROLLOVER_RETRY_MAX;
    logger->info(message(n));
    EXPECT_EQ(files.file_renames, 1);
    EXPECT_EQ(test::read_text_file(backup(2)), "older backup\n");
    EXPECT_FALSE(fs::exists(backup(3)));
    EXPECT_NE(test::read_text_file(backup(1)).find(message(first_after_move)), std::string::npos);
    EXPECT_EQ(number_of(lines_of(test::read_text_file(file())).front()), n);
    expect_whole_records(backup(1));
    expect_whole_records(file());
}

// A write that puts in only part of a record (the device filled up) leaves no part behind. A
// disk at its last bytes, failing and recovering record after record, is told of once in the
// retry bound, not once per record.
TEST_F(FailingFolderTest, APartlyWrittenRecordIsCutOffAndTheNextIsWrittenWhole) {
    auto logger = make_faulty_logger();
    logger->info(message(1));
    files.short_write = 20;
    testing::internal::CaptureStderr();
    logger->info(message(2));
    EXPECT_FALSE(_sink->status().healthy);
    logger->info(message(3));
    std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(told, "cannot be written (No space left on device)"), 1u) << told;
    EXPECT_EQ(count_of(told, "is written and rolls over again (1 failures and 1 dropped records so far)"), 1u)
        << told;
    const auto lines = lines_of(test::read_text_file(file()));
    ASSERT_EQ(lines.size(), 3u) << test::read_text_file(file());
    EXPECT_EQ(number_of(lines[0]), 1);
    EXPECT_EQ(number_of(lines[1]), 3);
    EXPECT_NE(lines[2].find("(WARNING) - Log file "), std::string::npos);  // the recovery
    EXPECT_TRUE(_sink->status().healthy);

    testing::internal::CaptureStderr();
    for (int n = 4; n < 24; n += 2) {
        files.short_write = 10;
        logger->info(message(n));
        logger->info(message(n + 1));
        files.now += std::chrono::seconds(1);
    }
    told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, "");
    files.now += util::LOG_ROLLOVER_RETRY_MAX;
    files.short_write = 10;
    testing::internal::CaptureStderr();
    logger->info(message(24));
    logger->info(message(25));
    told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(told, "(WARNING) - "), 2u) << told;
    EXPECT_EQ(_sink->status().failures, 12u);
    EXPECT_EQ(_sink->status().dropped_records, 12u);
    expect_whole_records(file());
}

// Records from several threads while the rollover fails and the state is read meanwhile (as
// /metrics and a health check do): each record is in the file whole or counted as dropped.
TEST_F(FailingFolderTest, RecordsFromSeveralThreadsAreWrittenWholeOrCountedAsDropped) {
    auto logger = make_faulty_logger();
    files.rename_error = EROFS;
    constexpr int THREADS = 4;
    constexpr int EACH = 200;
    std::atomic<bool> writing = true;
    std::thread reader([&] {
        while (writing) {
            for (const util::LogFileStatus& status : util::log_file_statuses())
                EXPECT_FALSE(status.file.empty());
            EXPECT_FALSE(util::MetricsRegistry::instance().expose().empty());
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([&logger, t] {
            for (int n = 0; n < EACH; ++n)
                logger->info(message(t * EACH + n));
        });
    for (std::thread& writer : writers)
        writer.join();
    writing = false;
    reader.join();

    std::size_t records = 0;
    for (const auto& line : lines_of(test::read_text_file(file()))) {
        ASSERT_TRUE(std::regex_match(line, RECORD)) << line;
        records += line.find("(INFO) - record ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(records + _sink->status().dropped_records, static_cast<std::size_t>(THREADS * EACH));
    EXPECT_GT(_sink->status().dropped_records, 0u);  // the file reached its cap
}

// The folder is removed under the open file: nothing can be moved, the new file cannot be opened,
// and once the folder is back the next try opens a new file there.
TEST_F(FailingFolderTest, ALogFolderThatVanishesAndComesBackDoesNotStopLogging) {
    const fs::path folder = _temp / "logs";
    fs::create_directories(folder);
    auto logger = make_faulty_logger(folder / "Telvane.log");
    int errors = 0;
    logger->set_error_handler([&](const std::string&) { ++errors; });

    logger->info(message(1));
    fs::remove_all(folder);
    testing::internal::CaptureStderr();
    for (int i = 2; i < 30; ++i)
        logger->info(message(i));  // the rollover cannot open a new file
    EXPECT_FALSE(_sink->status().healthy);
    EXPECT_EQ(files.file_renames, 0);

    fs::create_directories(folder);
    files.now += util::LOG_ROLLOVER_RETRY_MAX;
    logger->info("back again");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, 0);
    const auto lines = lines_of(test::read_text_file(folder / "Telvane.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().ends_with("(INFO) - back again"));
    EXPECT_TRUE(_sink->status().healthy);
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
