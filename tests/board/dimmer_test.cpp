// dimmer on the virtual board: TIM4 channels 1 and 2 in PWM mode 1 on PD12 and PD13, a period of 1023
// counts at timer clock / 100, high for 500 and 10 counts, the first period low on both.
#include <gtest/gtest.h>

#include <algorithm>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kTim4Cr1 = 0x40000800;
const PinId kPd12{3, 12}, kPd13{3, 13};

struct PwmCase {
    const char *name;
    bool crystal;
    uint64_t timer_hz; // APB1 timer clock
    double frequency_hz;
};

void PrintTo(const PwmCase &c, std::ostream *os) {
    *os << c.name;
}

class Dimmer : public ::testing::TestWithParam<PwmCase> {};

// Picoseconds of `counts` counter ticks (100 timer clocks each) from the counter's start.
Picos counts(const PwmCase &c, uint64_t n) {
    return cycles_to_picos(100 * n, c.timer_hz);
}

std::vector<PinChange> edges_of(const PinTrace &trace, PinId pin) {
    std::vector<PinChange> edges;
    for (const PinChange &change : trace.changes_of(pin))
        if (change.level != Level::Floating)
            edges.push_back(change);
    return edges;
}

TEST_P(Dimmer, BothChannelsRiseTogetherAndStayHighForTheirCounts) {
    const PwmCase c = GetParam();
    BoardConfig config;
    config.crystal = c.crystal;
    OnBoard on(firmware_path("dimmer"), config);
    Picos started = 0;
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == kTim4Cr1 && (access.value & 1) && started == 0)
            started = access.time;
    };
    on->run_for(3 * kMs + 20 * counts(c, 1023));
    ASSERT_GT(started, 0);

    const auto pd12 = edges_of(on->trace(), kPd12), pd13 = edges_of(on->trace(), kPd13);
    // Low from the set-up on, and through the whole first period.
    const size_t edges = std::min(pd12.size(), pd13.size());
    ASSERT_GE(edges, 40u);
    EXPECT_EQ(pd12[0].level, Level::Low);
    EXPECT_EQ(pd13[0].level, Level::Low);
    EXPECT_LT(pd12[0].time, started);
    for (size_t k = 1; k + 1 < edges; k += 2) {
        const Picos period_start = started + counts(c, 1023 * (k / 2 + 1));
        ASSERT_EQ(pd12[k].level, Level::High);
        ASSERT_EQ(pd13[k].level, Level::High);
        EXPECT_NEAR(static_cast<double>(pd12[k].time), static_cast<double>(period_start), 1.0)
            << "rise " << k;
        EXPECT_EQ(pd12[k].time, pd13[k].time) << "the channels rise together";
        EXPECT_NEAR(static_cast<double>(pd12[k + 1].time - pd12[k].time), static_cast<double>(counts(c, 500)),
                    1.0);
        EXPECT_NEAR(static_cast<double>(pd13[k + 1].time - pd13[k].time), static_cast<double>(counts(c, 10)),
                    1.0);
    }
    const PinMeasurement m12 = on->trace().measure(kPd12), m13 = on->trace().measure(kPd13);
    ASSERT_TRUE(m12.frequency_hz && m13.frequency_hz);
    EXPECT_NEAR(*m12.frequency_hz, c.frequency_hz, 0.05);
    EXPECT_NEAR(*m13.frequency_hz, c.frequency_hz, 0.05);
    EXPECT_NEAR(*m12.duty, 500.0 / 1023, 1e-6);
    EXPECT_NEAR(*m13.duty, 10.0 / 1023, 1e-6);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Parked) << "the timer makes the waveform alone";
}

INSTANTIATE_TEST_SUITE_P(Clocks, Dimmer,
                         ::testing::Values(PwmCase{"Crystal", true, 84'000'000, 821.11},
                                           PwmCase{"NoCrystal", false, 16'000'000, 156.40}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace f4sim::testing
