// The DWT's cycle counter as firmware uses it to time itself (firmware/tests/cyclecount): the count
// between two reads is the number of instructions between them (the board's cycle model), exact
// whether the board solves a loop in between or runs every pass, and wherever in its block the
// read stands.
#include <gtest/gtest.h>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

enum Field {
    kCtrlAtReset, kCtrlCounting, kLsr, kCountdown, kCountdownShared, kStopped, kUntraced, kWrapped, kDelay,
    kDone
};
constexpr uint32_t kDwtCtrl = 0xE0001000, kDwtCyccnt = 0xE0001004;
constexpr uint64_t kHclk = 168'000'000;

uint32_t report(OnBoard &board, int field) {
    return board.word_at("cycle_report", static_cast<uint32_t>(field));
}

uint32_t cyccnt(OnBoard &board) {
    uint32_t value = 0;
    EXPECT_TRUE(board->debug_read(kDwtCyccnt, 4, value));
    return value;
}

TEST(CycleCounter, CountsTheInstructionsBetweenTwoReadsWithAndWithoutFastForward) {
    for (const bool fast_forward : {true, false}) {
        SCOPED_TRACE(fast_forward ? "fast-forward on" : "fast-forward off");
        BoardConfig config;
        config.fast_forward = fast_forward;
        OnBoard board(firmware_path("tests/cyclecount"), config);
        board->run_for(3 * kMs);
        ASSERT_EQ(report(board, kDone), 1u);
        EXPECT_EQ(report(board, kCtrlAtReset), 0x40000000u) << "NUMCOMP 4, counter off";
        EXPECT_EQ(report(board, kCtrlCounting), 0x40000001u);
        EXPECT_EQ(report(board, kLsr), 0u) << "no software lock on this core's DWT";
        // 1000 passes of subs/bne and the first read itself; the second run also has a store.
        EXPECT_EQ(report(board, kCountdown), 2001u);
        EXPECT_EQ(report(board, kCountdownShared), 2002u) << "a read sharing its block with a store";
        EXPECT_EQ(report(board, kStopped), 0u) << "CYCCNTENA clear: the count stands";
        EXPECT_EQ(report(board, kUntraced), 0u) << "TRCENA clear: the unit is off";
        EXPECT_EQ(report(board, kWrapped), 5u) << "0xFFFFFFF0 + 21 wraps";
        // The poll (load, subtract, compare, branch) ends within one pass of the delay.
        EXPECT_GE(report(board, kDelay), 100000u);
        EXPECT_LT(report(board, kDelay), 100000u + 8);
        EXPECT_TRUE(board->warnings().empty()) << board->warnings().front();
        if (fast_forward) {
            EXPECT_GT(board->cpu().skipped_passes(), 0u) << "the countdowns were solved, not run";
        }
    }
}

TEST(CycleCounter, CountsTheCoreClockWhileTheCoreSleepsAndSurvivesASystemReset) {
    OnBoard board(firmware_path("tests/cyclecount"));
    board->run_for(3 * kMs);
    ASSERT_EQ(report(board, kDone), 1u);
    const uint32_t before = cyccnt(board);
    board->run_for(1 * kMs);
    EXPECT_NEAR(static_cast<double>(cyccnt(board) - before), kHclk / 1000, 16) << "1 ms at 168 MHz";

    // The DWT and DEMCR sit in the debug domain: a system reset leaves the counter on and counting.
    board->request_system_reset();
    board->run_for(3 * kMs);
    ASSERT_EQ(report(board, kDone), 1u);
    EXPECT_EQ(report(board, kCtrlAtReset), 0x40000001u);
    uint32_t ctrl = 0;
    ASSERT_TRUE(board->debug_read(kDwtCtrl, 4, ctrl));
    EXPECT_EQ(ctrl, 0x40000001u);
}

} // namespace
} // namespace f4sim::testing
