// The main of every test program: GoogleTest with a leftover check around each test (no process
// the test started, and no socket it opened that still listens, may outlive it).
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support/leftovers.hpp"

namespace {

class LeftoverListener final : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo&) override { _check.emplace(); }

    // A failure here is the test program's: the program fails, and with it the test that CTest ran.
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (_check && !test.result()->Skipped()) _check->expect_none_left();
        _check.reset();
    }

  private:
    std::optional<telvane::test::LeftoverCheck> _check;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverListener);
    return RUN_ALL_TESTS();
}
