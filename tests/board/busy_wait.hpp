// Delay, the busy-wait every serial image carries: its count is a number of loop passes, not a time,
// so how long it lasts follows from the cycles of one pass and HCLK.
#pragma once

#include <cstring>

#include "on_board.hpp"

namespace f4sim::testing {

// The loop as the images compile it (Delay + 4 on):
//   ldr r3, [sp, #4]; subs r2, r3, #1; str r2, [sp, #4]; cmp r3, #0; bne.n <the ldr>
constexpr uint16_t kDelayLoop[] = {0x9b01, 0x1e5a, 0x9201, 0x2b00, 0xd1fa};

// One pass in cycles. Simple model: one cycle an instruction, 5. The Cortex-M4's instruction timing
// (Technical Reference Manual): LDR 2 (the branch before it is no load or store, so nothing
// pipelines with it), SUBS 1, STR 1, CMP 1, and the taken BNE 1 + P, P = 1 as its target (the LDR)
// is a 16-bit instruction: 7. The flash's wait states add nothing after the first pass, once the
// ART's instruction cache holds the loop's two lines.
inline uint64_t delay_pass_cycles(CycleModel model) {
    return model == CycleModel::M4 ? 7 : 5;
}

// How long Delay(passes) lasts on `on` at `hclk`, its first-pass wait states and the final
// not-taken branch left out (a few cycles). Fails the test when the image's Delay is not the loop
// above, since the figure would not be this.
inline Picos delay_time(OnBoard &on, uint64_t passes, uint64_t hclk = 168'000'000) {
    const auto delay = on.image().symbol("Delay");
    if (!delay) {
        ADD_FAILURE() << "no Delay in the image";
        return 0;
    }
    uint16_t code[std::size(kDelayLoop)];
    std::memcpy(code, on->memory().host((delay->address & ~1u) + 4, sizeof code), sizeof code);
    EXPECT_EQ(std::memcmp(code, kDelayLoop, sizeof code), 0) << "Delay's loop is not the one its cost is worked out for";
    return cycles_to_picos(passes * delay_pass_cycles(on->cpu().cycle_model()), hclk);
}

} // namespace f4sim::testing
