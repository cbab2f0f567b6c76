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
    // Each start takes 9 instructions at 16 MHz and its reset 20 us: about 4860 starts in 100 ms.
    // Without the reset's time they would be 160 000, each on a new engine (minutes of wall time).
    // A start's cycles: 9 in the simple model; by the Cortex-M4's timing LDR 2, the LDR behind it 1
    // (pipelined), ADDS 1, STR 1, the two literal LDRs behind it 1 each, STR 1, DSB 1 and the B to
    // itself that the reset catches 1: 10.
    OnBoard on(fixture_path("reset_loop"));
    const double cycles = on->cpu().cycle_model() == CycleModel::M4 ? 10 : 9;
    const uint32_t before = on.word_at("starts"); // what RAM holds at power-on
    on->run_until(100'000'000'000);
    const uint32_t starts = on.word_at("starts") - before;
    EXPECT_NEAR(starts, 100e-3 / (20e-6 + cycles / 16e6), 2);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Running);
    // The count of instructions goes on across resets.
    EXPECT_EQ(on->cpu().instructions(), 9u * starts);
}

} // namespace
} // namespace f4sim::testing
