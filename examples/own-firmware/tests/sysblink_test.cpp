// sysblink on the virtual board: the LED's timing as a logic analyser would see it.
#include <f4sim/testing.hpp>
#include <gtest/gtest.h>

using namespace f4sim::literals; // 1_ms, 250_ms, ...
using f4sim::Level;
using f4sim::TestBoard;

TEST(Sysblink, LedTogglesEvery250Milliseconds) {
    TestBoard board(SYSBLINK_ELF);
    const auto first = board.run_until_pin("PD13", Level::High, 1_s);
    ASSERT_TRUE(first) << "PD13 never went high";
    // SysTick starts after the clock set-up, about 0.6 ms after reset.
    EXPECT_GT(*first, 250_ms);
    EXPECT_LT(*first, 252_ms);

    board.run_for(2_s);
    const auto changes = board.changes("PD13");
    ASSERT_GE(changes.size(), 9u);
    for (size_t i = 2; i < changes.size(); ++i)
        EXPECT_EQ(f4sim::Time(changes[i].time - changes[i - 1].time), 250_ms) << "toggle " << i;
    const auto m = board.measure("PD13");
    ASSERT_TRUE(m.frequency_hz);
    EXPECT_NEAR(*m.frequency_hz, 2.0, 1e-9);
}

TEST(Sysblink, TheCoreSleepsBetweenTicks) {
    TestBoard board(SYSBLINK_ELF);
    board.run_for(10_ms);
    EXPECT_EQ(board->cpu().state(), f4sim::Cpu::State::Sleeping);
    EXPECT_EQ(board.word("ticks"), 9u); // the first tick 1 ms after SysTick started
    EXPECT_TRUE(board.warnings().empty()) << board.warnings().front();
}
