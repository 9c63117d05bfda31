/*
 * Checks that the dictionary keeps its pairs in the order given and cannot be built with a
 * repeated key. One test reads a valid dictionary back through its iterators and lookups; the
 * other two build from pairs with a repeated key and compare the exact text of the exception.
 */
#include "util/strict_ordered_dict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace telvane {
namespace {

using Dict = util::StrictOrderedDict<std::string, int>;

std::vector<std::pair<std::string, int>> items(const Dict& dict) {
    return {dict.begin(), dict.end()};
}

TEST(StrictOrderedDictTest, KeepsThePairsInTheirOrderAndAllowsRepeatedValues) {
    const Dict dict{{"zeta", 1}, {"alpha", 1}, {"mid", 2}};
    EXPECT_EQ(items(dict), (std::vector<std::pair<std::string, int>>{{"zeta", 1}, {"alpha", 1}, {"mid", 2}}));
    EXPECT_EQ(dict.size(), 3u);
    EXPECT_EQ(dict.at("mid"), 2);
    EXPECT_TRUE(dict.contains("alpha"));
    EXPECT_FALSE(dict.contains("Alpha"));
    EXPECT_THROW(dict.at("none"), std::out_of_range);
}

TEST(StrictOrderedDictTest, RefusesTheFirstRepeatedKeyWithItsName) {
    // Two keys repeat here. Read from the front, the second `set stop off` (fourth pair) comes
    // before the second `a` (fifth), so the message must name `set stop off` even though `a` is
    // the first key in the list.
    const std::vector<std::pair<std::string, int>> pairs = {
        {"a", 1}, {"set stop off", 2}, {"b", 3}, {"set stop off", 4}, {"a", 5}};
    try {
        Dict dict(pairs);
        FAIL() << "built a map with a repeated key";
    } catch (const util::KeysNotUnique& error) {
        EXPECT_STREQ(error.what(), "Key set stop off exists more than once.");
    }
}

TEST(StrictOrderedDictTest, KeysOtherThanTextAreNamedInTheirTextForm) {
    using Numbers = util::StrictOrderedDict<int, std::string>;
    try {
        Numbers numbers{{7, "a"}, {7, "b"}};
        FAIL() << "built a map with a repeated key";
    } catch (const util::KeysNotUnique& error) {
        EXPECT_STREQ(error.what(), "Key 7 exists more than once.");
    }
}

}  // namespace
}  // namespace telvane
