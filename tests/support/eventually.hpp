// The one way a test waits for something to happen: poll the awaited state until it holds, with a
// bound generous enough for a machine under load; never a fixed sleep.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace telvane::test {

// The bound of a wait for something that is sure to happen soon on an idle machine. It only
// decides how long a test takes to fail when the thing never happens, so it is large.
inline constexpr std::chrono::milliseconds WAIT_LIMIT{30'000};

// Success once `condition` holds; failure when `limit` passes first, saying how long it waited
// and, when `seen` is given, what it saw last (`seen` is asked once, after the last check). The
// condition is checked at once, then at growing intervals (a few milliseconds up to 100 ms).
// Converts to bool, and ASSERT_TRUE/EXPECT_TRUE print the message.
::testing::AssertionResult eventually(const std::function<bool()>& condition,
                                      std::chrono::milliseconds limit = WAIT_LIMIT,
                                      const std::function<std::string()>& seen = {});

}  // namespace telvane::test
