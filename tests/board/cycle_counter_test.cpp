// The DWT's cycle counter as firmware uses it to time itself (firmware/tests/cyclecount): the count
// between two reads is the cycles of the instructions between them (the board's cycle model), exact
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
        // 1000 passes of subs/bne and the first read itself; the second run also has a store. One
        // cycle each in the simple model: 2001 and 2002. By the Cortex-M4's timing: the LDR 2 (1
        // where it follows the store), 1000 SUBS, 999 taken BNE at 1 + P = 2 and the last one 1,
        // the STR 1, and 5 wait states for the loop's flash line on its first fetch (LATENCY 5;
        // the ART holds it from then on): 3006 both times.
        const bool m4 = board->cpu().cycle_model() == CycleModel::M4;
        EXPECT_EQ(report(board, kCountdown), m4 ? 2u + 1000 + 999 * 2 + 1 + 5 : 2001u);
        EXPECT_EQ(report(board, kCountdownShared), m4 ? 1u + 1000 + 999 * 2 + 1 + 1 + 5 : 2002u)
            << "a read sharing its block with a store";
        EXPECT_EQ(report(board, kStopped), 0u) << "CYCCNTENA clear: the count stands";
        EXPECT_EQ(report(board, kUntraced), 0u) << "TRCENA clear: the unit is off";
        // The store and 20 NOPs: 21 cycles. In the M4 model the NOPs and the LDR after them also
        // reach into flash lines of their own, each LATENCY = 5 wait states unless code that ran
        // before (the countdowns and `standing`, called just before) brought it into the ART.
        uint32_t waits = 0;
        if (m4) {
            const auto routine = board.image().symbol("read_after_write");
            ASSERT_TRUE(routine);
            const uint32_t store = (routine->address & ~1u) + 2, load = store + 2 + 20 * 2;
            for (uint32_t line = (store & ~15u) + 16; line <= (load & ~15u); line += 16) {
                bool fetched = false;
                for (const char *earlier : {"time_countdown", "time_countdown_shared", "standing"}) {
                    const auto code = board.image().symbol(earlier);
                    const uint32_t from = code->address & ~1u;
                    fetched = fetched || (from < line + 16 && from + code->size > line);
                }
                waits += fetched ? 0 : 5;
            }
        }
        EXPECT_EQ(report(board, kWrapped), 5u + waits) << "0xFFFFFFF0 + 21 wraps";
        // The poll (load, subtract, compare, branch) stops at the first read at least 100000 on,
        // less than a pass past it; the closing read comes after that pass's subtract, compare and
        // the branch not taken. Simple: a pass 4, then 4. M4: LDR 2, SUBS 1, CMP 1, BLS taken 2 = 6
        // a pass, then 2 + 1 + 1 + 1 = 5.
        const uint32_t pass = m4 ? 6 : 4, after = m4 ? 5 : 4;
        EXPECT_GE(report(board, kDelay), 100000u + after);
        EXPECT_LT(report(board, kDelay), 100000u + after + pass);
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
