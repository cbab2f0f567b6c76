// The core against self-checking images: each prints "FAIL <what>" on USART3 for every place where
// the board's core differs from the Cortex-M4 architecture, and "done" at the end.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include "on_board.hpp"
#include "periph/usart.hpp"

namespace f4sim::testing {
namespace {

std::string run_checks(const std::string &fixture) {
    OnBoard on(fixture_path(fixture));
    std::string text;
    on->usart(3).on_transmit.push_back([&](const UartByte &byte) { text += static_cast<char>(byte.value); });
    on->run_for(5 * kMs);
    return text;
}

TEST(CoreFidelity, SelfCheckingImagesFindNoDifference) {
    for (const char *fixture :
         {"exception_checks", "fault_checks_board", "masking_checks_board", "sleep_checks", "fp_convert_checks"}) {
        SCOPED_TRACE(fixture);
        EXPECT_EQ(run_checks(fixture), "done\n");
    }
}

TEST(CoreFidelity, SysTickValWriteStartsNothingAndTheFirstInterruptComesLoadPlusOneTicksLater) {
    OnBoard on(fixture_path("systick_reload"));
    Picos enabled = 0, interrupted = 0;
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == 0xE000E010 && access.value == 7)
            enabled = access.time;
    };
    on->on_exception = [&](int exception) {
        if (exception == 15 && interrupted == 0)
            interrupted = on->now();
    };
    on->run_for(100 * kUs);
    EXPECT_EQ(on.word_at("countflag_after_clear"), 0u);
    ASSERT_NE(enabled, 0);
    ASSERT_NE(interrupted, 0);
    // LOAD 99 at the 16 MHz internal oscillator: 100 ticks of 62.5 ns, then the exception entry to
    // the handler's first instruction: none in the simple model, the Cortex-M4's 12 cycles (the
    // stacking, the vector fetch from zero-wait flash at 16 MHz) in the M4 model.
    const uint64_t entry = on->cpu().cycle_model() == CycleModel::M4 ? 12 : 0;
    EXPECT_EQ(interrupted - enabled, (100 + entry) * kPicosPerSecond / 16'000'000);
}

} // namespace
} // namespace f4sim::testing
