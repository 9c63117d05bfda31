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

    const Entries entries = log.get_list();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(WRITERS * PER_WRITER));
    std::vector<int> next(WRITERS, 0);
    for (const auto& entry : entries) {
        const int writer = std::stoi(entry.substr(0, entry.find(':')));
        EXPECT_EQ(std::stoi(entry.substr(entry.find(':') + 1)), next[writer]++) << entry;
    }
}

}  // namespace
}  // namespace telvane
