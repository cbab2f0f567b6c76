// blinker on the virtual board: TIM2's update interrupt every 100 ms (525 ms on the internal
// oscillator), counted by TIM2_IRQHandler; PD14 toggles on every fifth, the first one early because
// the update forced at set-up counts too.
#include <gtest/gtest.h>

#include <algorithm>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kTim2Cr1 = 0x40000000, kGpiodOdr = 0x40020C14;
constexpr int kTim2Exception = 16 + 28;
const PinId kPd14{3, 14};

struct BlinkCase {
    const char *name;
    bool crystal;
    Picos update; // one update period of TIM2
};

void PrintTo(const BlinkCase &c, std::ostream *os) {
    *os << c.name;
}

class Blinker : public ::testing::TestWithParam<BlinkCase> {};

TEST_P(Blinker, TogglesOnEveryFifthUpdateTheFirstOneEarly) {
    const BlinkCase c = GetParam();
    BoardConfig config;
    config.crystal = c.crystal;
    OnBoard on(firmware_path("blinker"), config);
    const uint32_t tick_address = on->symbol_address("timer_tick");
    auto timer_tick = [&] {
        const auto bytes = on->read_bytes(tick_address, 4);
        return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
               uint32_t{bytes[3]} << 24;
    };

    Picos started = 0;
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == kTim2Cr1 && (access.value & 1) && started == 0)
            started = access.time;
    };
    std::vector<Picos> entries;
    uint32_t most_ticks = 0;
    on->on_exception = [&](int number) {
        if (number == kTim2Exception)
            entries.push_back(on->now());
        most_ticks = std::max(most_ticks, timer_tick());
    };
    on->run_until(4 * c.update + 3 * 5 * c.update + 20 * kMs);

    const auto toggles = on->trace().changes_of(kPd14);
    ASSERT_GT(started, 0);
    ASSERT_EQ(toggles.size(), 5u) << "Low at set-up, then four toggles";
    EXPECT_EQ(toggles[0].level, Level::Low);
    // The forced update's interrupt comes before the counter's first overflow and counts as tick 1.
    // Each later one enters the handler once the main loop's pass under way is done (the loop is
    // ldr, cmp, bls: 3 cycles in the simple model, 2 + 1 + 2 = 5 by the Cortex-M4's timing) and,
    // in the M4 model, after the exception entry's 12 cycles.
    const bool m4 = on->cpu().cycle_model() == CycleModel::M4;
    const uint64_t hclk = c.crystal ? 168'000'000 : 16'000'000, entry = m4 ? 12 : 0, pass = m4 ? 5 : 3;
    ASSERT_GE(entries.size(), 16u);
    EXPECT_LT(entries[0], started + c.update);
    for (size_t k = 1; k < entries.size(); ++k) {
        const Picos late = entries[k] - (started + static_cast<Picos>(k) * c.update);
        EXPECT_GE(late, cycles_to_picos(entry, hclk)) << "update " << k;
        EXPECT_LT(late, cycles_to_picos(entry + pass, hclk)) << "update " << k;
    }
    // The fifth tick's toggle: the handler, its return (10 cycles in the M4 model) and the loop's
    // pass that finds the count, a few dozen instructions after the update.
    const Picos first = toggles[1].time - started;
    EXPECT_GE(first, 4 * c.update);
    EXPECT_LT(first, 4 * c.update + 2 * kUs + cycles_to_picos(m4 ? entry + 10 + pass : 0, hclk));
    for (size_t k = 2; k < toggles.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(toggles[k].time - toggles[k - 1].time), 5.0 * c.update, 1e6)
            << "toggle " << k;
        EXPECT_NE(toggles[k].level, toggles[k - 1].level);
    }
    EXPECT_EQ(toggles[1].level, Level::High);

    // Only bit 14 of port D ever changes.
    for (const PinChange &change : on->trace().changes()) {
        if (change.pin.port == 3) {
            EXPECT_EQ(change.pin.pin, 14) << pin_name(change.pin) << " changed";
        }
    }
    EXPECT_EQ(on->read32(kGpiodOdr) & ~0x4000u, 0u);
    EXPECT_EQ(most_ticks, 5u) << "timer_tick reaches 5 and never more";
}

INSTANTIATE_TEST_SUITE_P(Clocks, Blinker,
                         ::testing::Values(BlinkCase{"Crystal", true, 100 * kMs},
                                           BlinkCase{"NoCrystal", false, 525 * kMs}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BlinkerImage, Tim2HandlerHasVectorSlot44AndNoOther) {
    OnBoard on(firmware_path("blinker"));
    const ElfImage &image = on.image();
    const auto handler = image.symbol("TIM2_IRQHandler");
    const auto fallback = image.symbol("Default_Handler");
    ASSERT_TRUE(handler && fallback);
    ASSERT_NE(handler->address & ~1u, fallback->address & ~1u);
    for (uint32_t slot = 1; slot < 98; ++slot) {
        const uint32_t entry = on->read32(0x08000000 + 4 * slot);
        const bool is_tim2 = (entry & ~1u) == (handler->address & ~1u);
        EXPECT_EQ(is_tim2, slot == 44) << "slot " << slot << " holds " << image.describe(entry & ~1u);
    }
    const uint32_t slot44 = on->read32(0x08000000 + 4 * 44);
    EXPECT_EQ(slot44 & 1u, 1u) << "a Thumb address";
    EXPECT_EQ(image.describe(slot44 & ~1u), "TIM2_IRQHandler");
}

} // namespace
} // namespace f4sim::testing
