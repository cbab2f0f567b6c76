// The core register header (firmware/boot/cortex_m4.h) used from an image: SysTick, the NVIC's
// per-line operations and priorities, PRIMASK and the sleep instructions, all seen from the board.
#include <gtest/gtest.h>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

uint32_t report(OnBoard &board, int field) {
    return board.word_at("core_report", field);
}
enum Field {
    kTooLongRefused, kSystickLoad, kSystickPriority, kShpr3, kTim2Priority, kIpr7, kPrimaskMasked,
    kPendingWhileMasked, kRunsWhileMasked, kRunsAfterUnmask, kHandlerIpsr, kGrouping, kSevWfeReturned,
    kSetupDone
};

TEST(CoreHeader, DrivesSysTickTheNvicAndTheMasksAsTheArchitectureSays) {
    OnBoard board(firmware_path("tests/coreregs"));
    board->run_for(3 * kMs);
    ASSERT_EQ(report(board, kSetupDone), 1u);
    EXPECT_EQ(report(board, kTooLongRefused), 1u) << "a reload past 24 bits is refused";
    EXPECT_EQ(report(board, kSystickLoad), 167999u);
    EXPECT_EQ(report(board, kSystickPriority), 15u) << "SysTick_Config leaves SysTick least urgent";
    EXPECT_EQ(report(board, kShpr3) >> 24, 0xF0u) << "SysTick's byte is the top of SHPR3";
    EXPECT_EQ(report(board, kGrouping), 3u);
    EXPECT_EQ(report(board, kTim2Priority), 5u);
    EXPECT_EQ(report(board, kIpr7), 0x50u) << "line 28 is the low byte of IPR7, priority in its top nibble";
    EXPECT_EQ(report(board, kPrimaskMasked), 1u);
    EXPECT_EQ(report(board, kPendingWhileMasked), 1u);
    EXPECT_EQ(report(board, kRunsWhileMasked), 0u) << "PRIMASK held the pended line back";
    EXPECT_EQ(report(board, kRunsAfterUnmask), 1u) << "taken once __enable_irq cleared PRIMASK";
    EXPECT_EQ(report(board, kHandlerIpsr), 44u) << "IRQ 28 is exception 44";
    EXPECT_EQ(report(board, kSevWfeReturned), 1u);
}

TEST(CoreHeader, SysTickWakesTheSleepingCoreEveryMillisecond) {
    OnBoard board(firmware_path("tests/coreregs"));
    board->run_for(2 * kMs);
    const uint32_t ticks = board.word_at("systick_ticks"), wakeups = board.word_at("wakeups");
    board->run_for(10 * kMs);
    EXPECT_EQ(board.word_at("systick_ticks") - ticks, 10u);
    EXPECT_EQ(board.word_at("wakeups") - wakeups, 10u) << "each tick ends one WFI";
    EXPECT_EQ(board->cpu().state(), Cpu::State::Sleeping);
    EXPECT_TRUE(board->warnings().empty()) << board->warnings().front();
}

} // namespace
} // namespace f4sim::testing
