// What the board does at the edges of what a firmware may throw at it: warnings without end are
// counted rather than kept; a firmware that resets itself without end runs at the chip's pace.
#include <gtest/gtest.h>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

TEST(Limits, WarningsPastTheFirst200AreCountedInOneLastLine) {
    OnBoard on(fixture_path("toggle"));
    for (int i = 0; i < 203; ++i)
        on.board().warn("warning " + std::to_string(i));
    const auto &warnings = on.board().warnings();
    ASSERT_EQ(warnings.size(), 201u);
    EXPECT_EQ(warnings[199], "warning 199");
    EXPECT_EQ(warnings.back(), "... and 3 more warnings");
}

TEST(Limits, ASystemResetHoldsTheChipInResetFor20Microseconds) {
    // Each start takes 9 instructions at 16 MHz and its reset 20 us: 4863 starts in 100 ms. Without
    // the reset's time they would be 180 000, each on a new engine (minutes of wall time).
    OnBoard on(fixture_path("reset_loop"));
    const uint32_t before = on.word_at("starts"); // what RAM holds at power-on
    on->run_until(100'000'000'000);
    const uint32_t starts = on.word_at("starts") - before;
    EXPECT_NEAR(starts, 100e-3 / (20e-6 + 9 / 16e6), 2);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Running);
    // The count of instructions goes on across resets.
    EXPECT_EQ(on->cpu().instructions(), 9u * starts);
}

} // namespace
} // namespace f4sim::testing
