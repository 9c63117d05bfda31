/*
 * Polls a condition with growing pauses until it holds or the time limit has passed, and reports
 * the outcome as a gtest assertion result.
 */
#include "support/eventually.hpp"

#include <algorithm>
#include <thread>

namespace telvane::test {

using namespace std::chrono_literals;

::testing::AssertionResult eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                                      const std::function<std::string()>& seen) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    std::chrono::milliseconds interval = 2ms;
    // The condition comes before the deadline, so a limit of 0 still checks it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            auto failure = ::testing::AssertionFailure() << "not so after " << waited.count() << " ms";
            if (seen) failure << "; last seen: " << seen();
            return failure;
        }
        std::this_thread::sleep_for(interval);
        // Pauses run 2, 4, 8, 16, 32, 64, then 100 ms. They are not shortened to fit the deadline,
        // so a wait can overrun its limit.
        interval = std::min(interval * 2, std::chrono::milliseconds(100));
    }
    return ::testing::AssertionSuccess();
}

}  // namespace telvane::test
