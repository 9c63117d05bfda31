#include "device/consumer_logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace telvane {
namespace {

using Entries = std::vector<std::string>;

TEST(ConsumerLoggerTest, KeepsEntriesInOrderUnchangedUntilCleared) {
    device::ConsumerLogger log;
    EXPECT_EQ(log.get_list(), Entries{});

    log.log("Log directory for device X is stored at /tmp ");
    log.log("same");
    log.log("same");
    log.log("");
    EXPECT_EQ(log.get_list(), (Entries{"Log directory for device X is stored at /tmp ", "same", "same", ""}));

    log.clear();
    EXPECT_EQ(log.get_list(), Entries{});
    log.log("after clear");
    EXPECT_EQ(log.get_list(), Entries{"after clear"});
}

TEST(ConsumerLoggerTest, StoresValuesThatAreNotTextAsTheirTextForm) {
    device::ConsumerLogger log;
    log.log(7000);
    log.log(true);
    log.log(std::nullopt);
    EXPECT_EQ(log.get_list(), (Entries{"7000", "True", "None"}));
}

TEST(ConsumerLoggerTest, ListReturnedEarlierIsASnapshot) {
    device::ConsumerLogger log;
    log.log("first");
    const Entries before = log.get_list();
    log.log("second");
    EXPECT_EQ(before, Entries{"first"});
    log.clear();
    EXPECT_EQ(before, Entries{"first"});
}

TEST(ConsumerLoggerTest, ConcurrentWritersLoseNothingAndKeepEachWritersOrder) {
    device::ConsumerLogger log;
    constexpr int WRITERS = 4;
    constexpr int PER_WRITER = 500;
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back([&log, w] {
            for (int i = 0; i < PER_WRITER; ++i)
                log.log(std::to_string(w) + ":" + std::to_string(i));
        });
    // A reader copying while the writers append must always see whole entries.
    std::thread reader([&log] {
        for (int i = 0; i < 200; ++i)
            for (const auto& entry : log.get_list())
                ASSERT_NE(entry.find(':'), std::string::npos);
    });
    for (auto& t : threads)
        t.join();
    reader.join();

    // The last 1,000 lines are kept, behind the line that says how many older ones were dropped:
    // of each writer, the latest of its lines, in its order.
    Entries entries = log.get_list();
    ASSERT_EQ(entries.size(), 1001u);
    EXPECT_EQ(entries.front(), "Older lines dropped: 1000 (this log keeps its last 1000 lines)");
    entries.erase(entries.begin());
    std::vector<int> next(WRITERS, -1);
    for (const auto& entry : entries) {
        const int writer = std::stoi(entry.substr(0, entry.find(':')));
        const int number = std::stoi(entry.substr(entry.find(':') + 1));
        if (next[writer] < 0) next[writer] = number;
        EXPECT_EQ(number, next[writer]++) << entry;
    }
    for (int w = 0; w < WRITERS; ++w)
        EXPECT_TRUE(next[w] < 0 || next[w] == PER_WRITER) << w << ": up to " << next[w];
}

std::string line(int number) {
    return "line " + std::to_string(number);
}

// The log keeps its last 1,000 lines, oldest first; once it drops older ones, its first entry
// says how many, once, and a cleared log starts afresh.
TEST(ConsumerLoggerTest, KeepsTheLastThousandLinesAndSaysOnceThatOlderOnesWereDropped) {
    device::ConsumerLogger log;
    for (int i = 0; i < 1000; ++i)
        log.log(line(i));
    Entries entries = log.get_list();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front(), line(0));

    for (int i = 1000; i < 2500; ++i)
        log.log(line(i));
    entries = log.get_list();
    ASSERT_EQ(entries.size(), 1001u);
    EXPECT_EQ(entries[0], "Older lines dropped: 1500 (this log keeps its last 1000 lines)");
    EXPECT_EQ(entries[1], line(1500));
    EXPECT_EQ(entries.back(), line(2499));
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(),
                      [](const std::string& entry) { return entry.starts_with("Older lines dropped"); }),
        1);

    log.clear();
    EXPECT_EQ(log.get_list(), Entries{});
    log.log("after clear");
    EXPECT_EQ(log.get_list(), Entries{"after clear"});
}

// A line of more than 8 KiB keeps its first 8 KiB, never half a character, and a mark of how
// many bytes it lost.
TEST(ConsumerLoggerTest, ALongLineIsCutWithAMarkOfWhatItLost) {
    const std::string ellipsis = "\xe2\x80\xa6";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(8192, 'a'), std::string(8192, 'a')},
        {std::string(8193, 'a'), std::string(8192, 'a') + ellipsis + "(1 more bytes)"},
        {std::string(60 * 1024, 'n'), std::string(8192, 'n') + ellipsis + "(53248 more bytes)"},
        // "\xc3\xa9" (two bytes) straddles the limit: it goes whole.
        {std::string(8191, 'a') + "\xc3\xa9" + "z", std::string(8191, 'a') + ellipsis + "(3 more bytes)"},
    };
    for (const auto& [message, kept] : cases) {
        SCOPED_TRACE(message.size());
        device::ConsumerLogger log;
        log.log(message);
        EXPECT_EQ(log.get_list(), Entries{kept});
    }
}

}  // namespace
}  // namespace telvane
