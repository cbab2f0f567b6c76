// Timer behaviour the example images do not reach, driven register by register over the bus (as a
// debugger would) while a CPU-bound image keeps the core busy: counting up and down on 16 and 32 bits,
// the repetition counter, preload, URS/UDIS, one-pulse mode, TRGO's sources, the output compare modes
// on a pin, MOE and an interrupt line shared by two timers.
#include <gtest/gtest.h>

#include <vector>

#include "on_board.hpp"
#include "periph/tim.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kRccAhb1enr = 0x40023830, kRccApb1enr = 0x40023840, kRccApb2enr = 0x40023844;
constexpr uint32_t kGpioa = 0x40020000;
constexpr uint32_t kTim1 = 0x40010000, kTim2 = 0x40000000, kTim3 = 0x40000400, kTim6 = 0x40001000;
constexpr uint32_t kTim10 = 0x40014400;
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18,
                   kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C, kRcr = 0x30, kCcr1 = 0x34,
                   kBdtr = 0x44;
constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                   kArpe = 1u << 7;

int timer_number(uint32_t base) {
    switch (base) {
    case kTim1:
        return 1;
    case kTim2:
        return 2;
    case kTim3:
        return 3;
    case kTim6:
        return 6;
    default:
        return 10;
    }
}

class TimModel : public ::testing::Test {
protected:
    TimModel() : on(firmware_path("tests/busyloop")) {
        on->run_for(2 * kMs); // clock set-up done: APB1 timers at 84 MHz, APB2 timers at 168 MHz
        poke(kRccAhb1enr, peek(kRccAhb1enr) | 1u << 0);
        poke(kRccApb1enr, peek(kRccApb1enr) | 1u << 0 | 1u << 1 | 1u << 4);
        poke(kRccApb2enr, peek(kRccApb2enr) | 1u << 0 | 1u << 17);
        on->on_timer_trigger([this](int timer) { triggers.push_back({timer, on->now()}); });
    }
    void poke(uint32_t address, uint32_t value) {
        on.poke(address, value);
    }
    uint32_t peek(uint32_t address) {
        return on.peek(address);
    }
    // Prescaler and auto-reload loaded by an update, then the counter started with `cr1` added.
    Picos start(uint32_t timer, uint32_t psc, uint32_t arr, uint32_t cr1 = 0) {
        poke(timer + kCr1, cr1); // the direction first: the update sets the counter for it
        poke(timer + kPsc, psc);
        poke(timer + kArr, arr);
        poke(timer + kEgr, 1);
        poke(timer + kSr, 0);
        const Picos started = on->now();
        poke(timer + kCr1, cr1 | kCen);
        return started;
    }
    std::vector<Picos> triggers_of(int timer) const {
        std::vector<Picos> times;
        for (const auto &[number, time] : triggers)
            if (number == timer)
                times.push_back(time);
        return times;
    }
    OnBoard on;
    std::vector<std::pair<int, Picos>> triggers;
};

// ---- time base ------------------------------------------------------------------------------

struct CountCase {
    const char *name;
    uint32_t timer, psc, arr, rcr, cr1;
    Picos span;
    uint32_t count;
    uint64_t updates; // the forced one included
};

void PrintTo(const CountCase &c, std::ostream *out) {
    *out << c.name;
}

class TimCount : public TimModel, public ::testing::WithParamInterface<CountCase> {};

TEST_P(TimCount, CounterAndUpdatesFollowFromTime) {
    const CountCase &c = GetParam();
    poke(c.timer + kRcr, c.rcr);
    start(c.timer, c.psc, c.arr, c.cr1);
    on->run_for(c.span);
    EXPECT_EQ(peek(c.timer + kCnt), c.count);
    EXPECT_EQ(on->timer(timer_number(c.timer)).updates(), c.updates);
    EXPECT_EQ(peek(c.timer + kSr) & 1, c.updates > 1 ? 1u : 0u) << "UIF after an overflow";
}

INSTANTIATE_TEST_SUITE_P(
    Timers, TimCount,
    ::testing::Values(
        // 84 MHz / 84: one count per microsecond, 1000 counts per period; 2500.5 us in.
        CountCase{"Tim3Up", kTim3, 83, 999, 0, 0, 2'500'500'000, 500, 3},
        CountCase{"Tim3Down", kTim3, 83, 999, 0, kDir, 2'500'500'000, 499, 3},
        // Centre-aligned: up 999 counts to ARR, down 999 to 0, up again; an update at each turn.
        CountCase{"Tim3CentreAligned", kTim3, 83, 999, 0, 3u << 5, 2'500'500'000, 502, 3},
        // 32 bits: a period of 70000 counts; 150000.5 counts in.
        CountCase{"Tim2Wide", kTim2, 83, 69'999, 0, 0, 150'000'500'000, 10'000, 3},
        // APB2's 168 MHz / 168, 100 counts per overflow, an update every third: 2550.5 us in.
        CountCase{"Tim1Repetition", kTim1, 167, 99, 2, 0, 2'550'500'000, 50, 9},
        // A basic timer has no DIR: it counts up whatever is written there.
        CountCase{"Tim6IgnoresDir", kTim6, 83, 999, 0, kDir, 2'500'500'000, 500, 3},
        // A zero auto-reload value blocks the counter.
        CountCase{"ZeroReloadBlocks", kTim3, 83, 0, 0, 0, 2'500'500'000, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// An auto-reload value written while counting: at once without ARPE, after the next update with it.
TEST_F(TimModel, AutoReloadPreloadDecidesWhenANewPeriodStarts) {
    for (const bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "ARPE" : "no ARPE");
        poke(kTim6 + kCr1, 0);
        triggers.clear();
        poke(kTim6 + kCr2, 2u << 4); // TRGO on update
        const Picos started = start(kTim6, 83, 99, preload ? kArpe : 0);
        on->run_for(250 * kUs);
        poke(kTim6 + kArr, 199);
        on->run_for(400 * kUs);
        std::vector<Picos> after;
        for (Picos t : triggers_of(6))
            if (t > started)
                after.push_back((t - started + kUs / 2) / kUs);
        const std::vector<Picos> expected =
            preload ? std::vector<Picos>{100, 200, 300, 500} : std::vector<Picos>{100, 200, 400, 600};
        EXPECT_EQ(after, expected) << "update instants in microseconds";
    }
}

struct UpdateCase {
    const char *name;
    uint32_t cr1;
    bool flag_after_ug, flag_after_overflow, prescaler_loaded;
};

void PrintTo(const UpdateCase &c, std::ostream *out) {
    *out << c.name;
}

class TimUpdate : public TimModel, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(TimUpdate, UgUrsAndUdisDecideWhatAnUpdateDoes) {
    const UpdateCase &c = GetParam();
    poke(kTim3 + kCr1, c.cr1);
    poke(kTim3 + kArr, 999);
    poke(kTim3 + kPsc, 83);
    poke(kTim3 + kEgr, 1);
    EXPECT_EQ(peek(kTim3 + kSr) & 1, c.flag_after_ug ? 1u : 0u);
    poke(kTim3 + kSr, 0);
    poke(kTim3 + kCr1, c.cr1 | kCen);
    on->run_for(10'500'000); // 10.5 us: 10 counts at 1 MHz, 882 at 84 MHz
    EXPECT_EQ(peek(kTim3 + kCnt), c.prescaler_loaded ? 10u : 882u);
    on->run_for(kMs + 100 * kUs); // past the overflow at 1000 or 999 counts
    EXPECT_EQ(peek(kTim3 + kSr) & 1, c.flag_after_overflow ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Flags, TimUpdate,
                         ::testing::Values(UpdateCase{"Plain", 0, true, true, true},
                                           UpdateCase{"OverflowsOnly", kUrs, false, true, true},
                                           UpdateCase{"UpdatesDisabled", kUdis, false, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Overflows nobody waits for pass a period at a time when the counter is next read; UDIS must still
// hold back each one's update.
TEST_F(TimModel, UpdatesDisabledHoldBackOverflowsNobodyWatches) {
    start(kTim3, 83, 99);
    poke(kTim3 + kCr1, kCen | kUdis);
    on->run_for(10 * kMs); // 100 overflows
    EXPECT_EQ(peek(kTim3 + kSr) & 1, 0u);
    EXPECT_EQ(on->timer(3).updates(), 1u) << "only the forced one";
}

TEST_F(TimModel, OnePulseModeStopsAtTheFirstUpdate) {
    start(kTim3, 83, 99, kOpm);
    on->run_for(350 * kUs);
    EXPECT_EQ(peek(kTim3 + kCr1) & kCen, 0u);
    EXPECT_EQ(peek(kTim3 + kCnt), 0u);
    EXPECT_EQ(on->timer(3).updates(), 2u) << "the forced update and one overflow";
}

// A new APB1 prescaler changes the timer clock from that instant on (84 MHz: twice PCLK1 while
// APB1 is divided; HCLK itself stays).
TEST_F(TimModel, ABusPrescalerChangeRetimesARunningCounter) {
    constexpr uint32_t kRccCfgr = 0x40023808;
    start(kTim3, 0, 0xFFFF);
    on->run_for(100 * kUs); // 8400 timer clocks at 84 MHz (the busy core may overshoot by a block)
    const uint32_t before = peek(kTim3 + kCnt);
    EXPECT_NEAR(before, 8400.0, 4.0);
    poke(kRccCfgr, (peek(kRccCfgr) & ~(7u << 10)) | 6u << 10); // APB1 = HCLK / 8: timers at 42 MHz
    ASSERT_EQ(on->clocks().apb1_timer, 42'000'000u);
    on->run_for(100 * kUs);
    EXPECT_NEAR(static_cast<double>(peek(kTim3 + kCnt)), before + 4200.0, 4.0);
}

// ---- trigger output -------------------------------------------------------------------------

struct TriggerCase {
    const char *name;
    uint32_t mms;
    size_t pulses; // in the 350 us after the start (1 us counts, a period of 100, CC1 at 40)
};

void PrintTo(const TriggerCase &c, std::ostream *out) {
    *out << c.name;
}

class TimTrigger : public TimModel, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TimTrigger, TrgoPulsesFromTheSelectedSource) {
    const TriggerCase &c = GetParam();
    poke(kTim3 + kCcmr1, c.mms == 4 ? 0x60 : 0); // PWM mode 1 for the OC1REF source, else frozen
    poke(kTim3 + kCcr1, 40);
    poke(kTim3 + kCr2, c.mms << 4);
    start(kTim3, 83, 99);
    on->run_for(350 * kUs);
    EXPECT_EQ(triggers_of(3).size(), c.pulses);
}

INSTANTIATE_TEST_SUITE_P(Sources, TimTrigger,
                         ::testing::Values(TriggerCase{"ResetOnUg", 0, 1}, TriggerCase{"Enable", 1, 1},
                                           TriggerCase{"UpdateWithUg", 2, 4},
                                           TriggerCase{"ComparePulse", 3, 4},
                                           TriggerCase{"Oc1RefRising", 4, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- outputs --------------------------------------------------------------------------------

struct OutputCase {
    const char *name;
    uint32_t ccmr1, ccer, cr1;
    size_t edges; // on PA6 in the 350 us after the start (1 us counts, a period of 100, CCR1 30)
    Level last;
};

void PrintTo(const OutputCase &c, std::ostream *out) {
    *out << c.name;
}

class TimOutput : public TimModel, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(TimOutput, CompareModesReachTheirPin) {
    const OutputCase &c = GetParam();
    const PinId pa6{0, 6};
    poke(kGpioa + 0x00, (peek(kGpioa) & ~(3u << 12)) | 2u << 12);          // PA6 alternate function
    poke(kGpioa + 0x20, (peek(kGpioa + 0x20) & ~(0xFu << 24)) | 2u << 24); // AF2: TIM3_CH1
    poke(kTim3 + kCcr1, 30);
    poke(kTim3 + kCcmr1, c.ccmr1);
    poke(kTim3 + kCcer, c.ccer);
    const Picos started = start(kTim3, 83, 99, c.cr1);
    on->run_for(350 * kUs);
    size_t edges = 0;
    for (const PinChange &change : on->trace().changes_of(pa6)) {
        if (change.time <= started)
            continue;
        ++edges;
        const Picos at = change.time - started;
        EXPECT_EQ(at % cycles_to_picos(84, 84'000'000), 0) << "an edge between counts";
    }
    EXPECT_EQ(edges, c.edges);
    EXPECT_EQ(on->level(pa6), c.last);
}

INSTANTIATE_TEST_SUITE_P(Modes, TimOutput,
                         ::testing::Values(OutputCase{"Pwm1", 0x60, 1, 0, 7, Level::Low},
                                           OutputCase{"Pwm2", 0x70, 1, 0, 7, Level::High},
                                           OutputCase{"Pwm1ActiveLow", 0x60, 3, 0, 7, Level::High},
                                           OutputCase{"Pwm1CountingDown", 0x60, 1, kDir, 6, Level::Low},
                                           OutputCase{"Pwm1CentreAligned", 0x60, 1, 1u << 5, 3, Level::Low},
                                           OutputCase{"Toggle", 0x30, 1, 0, 4, Level::Low},
                                           OutputCase{"ActiveOnMatch", 0x10, 1, 0, 1, Level::High},
                                           OutputCase{"ForcedActive", 0x50, 1, 0, 0, Level::High},
                                           OutputCase{"Frozen", 0x00, 1, 0, 0, Level::Low},
                                           OutputCase{"OutputOff", 0x60, 0, 0, 0, Level::Floating}),
                         [](const auto &info) { return std::string(info.param.name); });

// A PWM channel whose pin does not select it arms nothing; once routed, the pin shows the waveform at
// once, in phase with the counter that ran unobserved meanwhile.
TEST_F(TimModel, AnUnroutedOutputCostsNothingAndJoinsInPhase) {
    const PinId pa6{0, 6};
    poke(kGpioa + 0x20, (peek(kGpioa + 0x20) & ~(0xFu << 24)) | 2u << 24); // AF2 chosen, PA6 still an input
    poke(kTim3 + kCcr1, 30);
    poke(kTim3 + kCcmr1, 0x60);
    poke(kTim3 + kCcer, 1);
    const Picos started = start(kTim3, 83, 99);
    EXPECT_FALSE(on->timer(3).event_armed());
    on->run_for(5 * kMs + 10 * kUs); // 5010 counts: inside a high phase (10 < 30)
    EXPECT_FALSE(on->timer(3).event_armed());
    poke(kGpioa + 0x00, (peek(kGpioa) & ~(3u << 12)) | 2u << 12);
    EXPECT_TRUE(on->timer(3).event_armed());
    EXPECT_EQ(on->level(pa6), Level::High);
    const Picos routed = on->now();
    on->run_for(300 * kUs);
    // From the routing on: high at once, then the edges of the counts, and nothing of the 50 periods
    // the channel ran unseen (no burst of pulses at the routing instant).
    std::vector<Picos> counts;
    for (const PinChange &change : on->trace().changes_of(pa6))
        if (change.time >= routed)
            counts.push_back((change.time - started) / kUs);
    EXPECT_EQ(counts, (std::vector<Picos>{5010, 5030, 5100, 5130, 5200, 5230, 5300}));
}

TEST_F(TimModel, AdvancedTimerOutputsNeedMainOutputEnable) {
    const PinId pa8{0, 8};
    poke(kGpioa + 0x00, (peek(kGpioa) & ~(3u << 16)) | 2u << 16); // PA8 alternate function
    poke(kGpioa + 0x24, (peek(kGpioa + 0x24) & ~0xFu) | 1u);      // AF1: TIM1_CH1
    poke(kTim1 + kCcr1, 30);
    poke(kTim1 + kCcmr1, 0x60);
    poke(kTim1 + kCcer, 1);
    start(kTim1, 167, 99);
    on->run_for(250 * kUs);
    EXPECT_EQ(on->level(pa8), Level::Floating);
    EXPECT_TRUE(on->trace().changes_of(pa8).empty());
    poke(kTim1 + kBdtr, 1u << 15);
    on->run_for(250 * kUs);
    EXPECT_GE(on->trace().changes_of(pa8).size(), 4u);
}

// Each compare match of CC1 asks for one DMA transfer (TIM3_CH1: DMA1 stream 4, channel 5): the stream
// copies CNT into memory at the match itself, so it reads the compare value every time.
TEST_F(TimModel, CompareDmaRequestsOneTransferPerMatch) {
    constexpr uint32_t kStream4 = 0x40026000 + 0x10 + 0x18 * 4, kBuffer = 0x20010000;
    poke(kRccAhb1enr, peek(kRccAhb1enr) | 1u << 21);
    poke(kStream4 + 0x4, 8);                                        // NDTR
    poke(kStream4 + 0x8, kTim3 + kCnt);                             // PAR
    poke(kStream4 + 0xC, kBuffer);                                  // M0AR
    poke(kStream4, 5u << 25 | 1u << 13 | 1u << 11 | 1u << 10 | 1u); // channel 5, half-words, MINC, on
    poke(kTim3 + kCcr1, 40);
    poke(kTim3 + kDier, 1u << 9); // CC1DE
    start(kTim3, 83, 99);
    on->run_for(350 * kUs);
    const auto bytes = on->read_bytes(kBuffer, 8);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(bytes[2 * i] | bytes[2 * i + 1] << 8, 40) << "transfer " << i;
    EXPECT_EQ(peek(kStream4 + 0x4), 4u) << "four matches in 350 us";
}

// TIM1's update and TIM10 share interrupt line 25: it stays high until both have cleared their flag.
TEST_F(TimModel, ASharedLineStaysHighWhileEitherTimerHoldsIt) {
    for (uint32_t timer : {kTim1, kTim10}) {
        poke(timer + kDier, 1);
        poke(timer + kEgr, 1);
    }
    EXPECT_TRUE(on->exceptions().irq_line(25));
    poke(kTim1 + kSr, 0);
    EXPECT_TRUE(on->exceptions().irq_line(25)) << "TIM10 still holds it";
    poke(kTim10 + kSr, 0);
    EXPECT_FALSE(on->exceptions().irq_line(25));
}

// ---- the driver unit ------------------------------------------------------------------------

TEST(TimDriver, EachTimerTakesTheFieldsItHasInTheirPlaces) {
    OnBoard on(firmware_path("tests/timdriver"));
    on->run_for(5 * kMs);
    ASSERT_EQ(on->cpu().state(), Cpu::State::Parked);
    constexpr uint32_t kTim4 = 0x40000800;
    struct Expected {
        uint32_t address, value;
        const char *what;
    };
    const Expected registers[] = {
        {kTim1 + kCr1, 0x210, "TIM1: down-counting, clock division 4"},
        {kTim1 + kPsc, 7, "TIM1 PSC"},
        {kTim1 + kArr, 999, "TIM1 ARR"},
        {kTim1 + kRcr, 5, "TIM1 RCR"},
        {kTim1 + kSr, 1, "TIM1: the update forced by TIM_TimeBaseInit"},
        {kTim4 + kCr1, 0x210, "TIM4: counter mode and clock division"},
        {kTim4 + kRcr, 0, "TIM4 has no repetition counter"},
        {kTim6 + kCr1, 0, "TIM6: neither counter mode nor clock division"},
        {kTim6 + kArr, 999, "TIM6 ARR"},
        {kTim10 + kCr1, 0x200, "TIM10: clock division only"},
        {kTim1 + kCcmr1, 0x7800, "TIM1 channel 2: PWM mode 2, preload"},
        {kTim1 + kCcer, 0xF0, "TIM1 channel 2: output, polarity, complementary output and polarity"},
        {kTim1 + 0x38, 123, "TIM1 CCR2"},
        {kTim1 + kCr2, 0xC00, "TIM1 channel 2's idle states"},
        {kTim4 + kCcmr1, 0x78, "TIM4 channel 1: PWM mode 2, preload"},
        {kTim4 + kCcer, 0x3, "TIM4 channel 1: output and polarity only"},
        {kTim4 + kCcr1, 123, "TIM4 CCR1"},
        {kTim4 + kCr2, 0, "TIM4 has no idle states"},
        {kTim3 + kDier, 0x101, "TIM3: update interrupt and DMA"},
        {kTim3 + kCr2, 0x20, "TIM3: TRGO on update"},
        {kTim3 + kCr1, kArpe, "TIM3: ARR preload"},
    };
    for (const Expected &e : registers)
        EXPECT_EQ(on.peek(e.address), e.value) << e.what;
    const uint32_t seen = on->symbol_address("status_seen");
    EXPECT_EQ(on->read32(seen), 1u) << "update pending and enabled";
    EXPECT_EQ(on->read32(seen + 4), 0u) << "cleared";
    EXPECT_EQ(on->read32(seen + 8), 0u) << "CC1 pending but not enabled";
}

} // namespace
} // namespace f4sim::testing
