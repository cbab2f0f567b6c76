// The ADC model register by register over the bus (as a debugger would) while a CPU-bound image keeps
// the core busy: conversion instants from ADCCLK, sample time and resolution, result format, the flags,
// the DMA request with and without DDS, and what a pin outside analog mode reads.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "on_board.hpp"
#include "periph/adc.hpp"
#include "periph/dma.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kRccAhb1enr = 0x40023830, kRccApb2enr = 0x40023844, kGpioaModer = 0x40020000;
constexpr uint32_t kAdc3 = 0x40012200, kSr = kAdc3 + 0x00, kCr1 = kAdc3 + 0x04, kCr2 = kAdc3 + 0x08;
constexpr uint32_t kSmpr2 = kAdc3 + 0x10, kSqr1 = kAdc3 + 0x2C, kSqr3 = kAdc3 + 0x34, kDr = kAdc3 + 0x4C;
constexpr uint32_t kCcr = 0x40012304;
constexpr uint32_t kEoc = 2, kStrt = 0x10, kOvr = 0x20;
constexpr uint32_t kAdon = 1, kCont = 2, kDmaBit = 1u << 8, kDds = 1u << 9, kEocs = 1u << 10;
constexpr uint32_t kAlign = 1u << 11, kSwstart = 1u << 30, kScan = 1u << 8;
constexpr uint32_t kStream0 = 0x40026410, kBuffer = 0x20010000;
constexpr PinId kPa1{0, 1}, kPa2{0, 2};

class AdcModel : public ::testing::Test {
protected:
    AdcModel() : on(firmware_path("tests/busyloop")) {
        on->run_for(2 * kMs); // clock set-up done: PCLK2 84 MHz
        poke(kRccAhb1enr, peek(kRccAhb1enr) | 1u | 1u << 22);
        poke(kRccApb2enr, peek(kRccApb2enr) | 1u << 10);
        poke(kGpioaModer, peek(kGpioaModer) | 0x3Cu); // PA1, PA2 analog
    }
    void poke(uint32_t address, uint32_t value) {
        on.poke(address, value);
    }
    uint32_t peek(uint32_t address) {
        return on.peek(address);
    }
    // ADC3 on: ranks 1.. of `channels`, sample time code `smp` for channels 1 and 2.
    void setup(std::vector<int> channels, uint32_t smp, uint32_t cr1 = 0, uint32_t cr2 = 0) {
        uint32_t sqr3 = 0;
        for (size_t i = 0; i < channels.size(); ++i)
            sqr3 |= static_cast<uint32_t>(channels[i]) << (5 * i);
        poke(kSqr3, sqr3);
        poke(kSqr1, static_cast<uint32_t>(channels.size() - 1) << 20);
        poke(kSmpr2, smp << 3 | smp << 6);
        poke(kCr1, cr1 | (channels.size() > 1 ? kScan : 0));
        poke(kCr2, kAdon | cr2);
    }
    Picos start() {
        const Picos t = on->now();
        poke(kCr2, peek(kCr2) | kSwstart);
        return t;
    }
    const Adc::Stats &stats() {
        return on->adc().stats(3);
    }
    OnBoard on;
};

// ---- timing ------------------------------------------------------------------------------

struct TimingCase {
    const char *name;
    uint32_t adcpre; // ADCCLK = 84 MHz / (2 * (adcpre + 1))
    uint32_t smp;
    uint32_t res;
    uint64_t cycles; // sample time plus resolution
};

class AdcTiming : public AdcModel, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(AdcTiming, EachConversionEndsSampleTimePlusResolutionCyclesOfAdcclkAfterTheLast) {
    const TimingCase &c = GetParam();
    poke(kCcr, c.adcpre << 16);
    const uint64_t adcclk = 84'000'000 / (2 * (c.adcpre + 1));
    EXPECT_EQ(on->adc().adcclk_hz(), adcclk);
    on->set_analog(kPa1, AnalogSource{AnalogSource::Kind::Volts, 1.0});
    setup({1}, c.smp, c.res << 24, kCont);
    const Picos t0 = start();
    // Back to back in continuous mode: the 1000th ends 1000 conversion times after the start, exactly.
    // (The core may run a basic block past the end of a run: look 100 ns early.)
    on->run_until(t0 + cycles_to_picos(c.cycles, adcclk) - 100'000);
    EXPECT_EQ(stats().conversions, 0u);
    on->run_until(t0 + cycles_to_picos(1000 * c.cycles, adcclk) + 1);
    ASSERT_GE(stats().conversions, 1000u);
    ASSERT_LE(stats().conversions, 1001u);
    on->run_until(on->now() + 1); // settle on a known count
    poke(kCr2, kAdon);            // continuous off: the run ends with the conversion under way
    const uint64_t done = stats().conversions;
    on->run_for(cycles_to_picos(3 * c.cycles, adcclk));
    EXPECT_LE(stats().conversions, done + 1);
    EXPECT_EQ(stats().last_end, t0 + cycles_to_picos(stats().conversions * c.cycles, adcclk));
    // Above the data sheet's 36 MHz the board notes it, once for all the conversions, and warns not.
    EXPECT_EQ(on->notes().size(), adcclk > 36'000'000 ? 1u : 0u);
    EXPECT_TRUE(on->warnings().empty()) << on->warnings().front();
}

void PrintTo(const TimingCase &c, std::ostream *out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(PrescalerSampleTimeResolution, AdcTiming,
                         ::testing::Values(TimingCase{"Div2Sample28Bits12", 0, 2, 0, 40}, // 0.952 us
                                           TimingCase{"Div2Sample3Bits12", 0, 0, 0, 15},
                                           TimingCase{"Div4Sample480Bits12", 1, 7, 0, 492},
                                           TimingCase{"Div8Sample15Bits10", 3, 1, 1, 25},
                                           TimingCase{"Div6Sample56Bits8", 2, 3, 2, 64},
                                           TimingCase{"Div2Sample84Bits6", 0, 4, 3, 90}),
                         [](const ::testing::TestParamInfo<TimingCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- results -------------------------------------------------------------------------------

struct ResultCase {
    const char *name;
    AnalogSource source;
    uint32_t res;
    bool left;
    uint32_t dr;
};

void PrintTo(const ResultCase &c, std::ostream *out) {
    *out << c.name;
}

class AdcResult : public AdcModel, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(AdcResult, DataRegisterHoldsTheCodeAtItsResolutionAndAlignment) {
    const ResultCase &c = GetParam();
    on->set_analog(kPa1, c.source);
    setup({1}, 2, c.res << 24, c.left ? kAlign : 0);
    start();
    on->run_for(20 * kUs);
    EXPECT_EQ(peek(kSr) & (kEoc | kStrt), kEoc | kStrt);
    EXPECT_EQ(peek(kDr), c.dr);
    EXPECT_EQ(peek(kSr) & kEoc, 0u) << "reading DR clears EOC";
    EXPECT_TRUE(on->warnings().empty()) << on->warnings().front();
}

using K = AnalogSource::Kind;
INSTANTIATE_TEST_SUITE_P(Codes, AdcResult,
                         ::testing::Values(
                             // 1.65 V of 3.0 V is 2252.8 steps of 12 bits: the nearest is 2253.
                             ResultCase{"HalfOfVrefPlusAtTwelveBits", {K::Volts, 1.65}, 0, false, 2253},
                             ResultCase{"CodeSourceIsExact", {K::Code, 0, 0, 2048}, 0, false, 2048},
                             ResultCase{"FullScaleCode", {K::Code, 0, 0, 4095}, 0, false, 4095},
                             ResultCase{"AboveVrefClampsToFullScale", {K::Volts, 3.3}, 0, false, 4095},
                             ResultCase{"BelowGroundClampsToZero", {K::Volts, -0.2}, 0, false, 0},
                             ResultCase{"TenBitsRightAligned", {K::Volts, 1.65}, 1, false, 563},
                             ResultCase{"EightBitsRightAligned", {K::Volts, 1.65}, 2, false, 141},
                             ResultCase{"SixBitsRightAligned", {K::Volts, 3.0}, 3, false, 63},
                             ResultCase{"TwelveBitsLeftAligned", {K::Code, 0, 0, 4095}, 0, true, 0xFFF0},
                             ResultCase{"TenBitsLeftAligned", {K::Volts, 3.0}, 1, true, 0xFFC0},
                             ResultCase{"SixBitsLeftAlignedInTheLowByte", {K::Volts, 3.0}, 3, true, 0xFC}),
                         [](const ::testing::TestParamInfo<ResultCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(AdcModel, WaveformsAreSampledAtTheEndOfTheSamplingTime) {
    // A 0..3 V ramp over 4096 us climbs one 12-bit step per microsecond.
    on->set_analog(kPa1, AnalogSource{K::Ramp, 0.0, 3.0, 0, 4096 * kUs});
    setup({1}, 7, 0, 0); // 480 + 12 cycles at 42 MHz
    const Picos t0 = start();
    on->run_for(20 * kUs);
    const Picos sampled = t0 + cycles_to_picos(480, 42'000'000);
    const double steps = static_cast<double>(sampled % (4096 * kUs)) / kUs;
    EXPECT_EQ(peek(kDr), static_cast<uint32_t>(steps + 0.5));
}

// ---- flags ---------------------------------------------------------------------------------

TEST_F(AdcModel, EocMarksTheEndOfTheSequenceOrWithEocsEachConversion) {
    on->set_analog(kPa1, AnalogSource{K::Code, 0, 0, 100});
    on->set_analog(kPa2, AnalogSource{K::Code, 0, 0, 200});
    setup({1, 2}, 0); // 15 cycles each
    Picos t0 = start();
    on->run_until(t0 + cycles_to_picos(15, 42'000'000) + 1);
    EXPECT_EQ(peek(kSr) & kEoc, 0u) << "rank 1 of 2 done: no EOC without EOCS";
    on->run_until(t0 + cycles_to_picos(30, 42'000'000) + 1);
    EXPECT_EQ(peek(kSr) & kEoc, kEoc);
    EXPECT_EQ(peek(kDr), 200u);
    EXPECT_EQ(stats().last_code.at(1), 100u);

    poke(kCr2, kAdon | kEocs);
    t0 = start();
    on->run_until(t0 + cycles_to_picos(15, 42'000'000) + 1);
    EXPECT_EQ(peek(kSr) & kEoc, kEoc) << "EOCS: each conversion sets EOC";
    EXPECT_EQ(peek(kDr), 100u);
}

// A result nobody takes is lost when the next one comes: unread with EOCS, or with DMA on and no
// stream serving the converter's request.
TEST_F(AdcModel, AResultNobodyTakesIsAnOverrunThatStopsTheRegularGroup) {
    for (uint32_t taken_by : {kEocs, kDmaBit}) {
        SCOPED_TRACE(taken_by == kEocs ? "EOCS" : "DMA");
        on->set_analog(kPa1, AnalogSource{K::Code, 0, 0, 7});
        const uint64_t before = stats().conversions, overruns = stats().overruns;
        setup({1}, 0, 0, kCont | taken_by);
        start();
        on->run_for(10 * kUs);
        EXPECT_EQ(peek(kSr) & kOvr, kOvr);
        EXPECT_EQ(stats().conversions - before, 2u) << "the second result found the first not taken";
        EXPECT_EQ(stats().overruns - overruns, 1u);
        poke(kSr, ~kOvr); // rc_w0: clear OVR, keep the rest
        EXPECT_EQ(peek(kSr) & (kOvr | kEoc), kEoc);
        poke(kCr2, 0);
        poke(kSr, 0);
    }
}

TEST_F(AdcModel, SoftwareStartDuringAConversionIsIgnored) {
    on->set_analog(kPa1, AnalogSource{K::Code, 0, 0, 7});
    setup({1}, 7); // 492 cycles, 11.7 us
    const Picos t0 = start();
    on->run_for(5 * kUs);
    start();
    on->run_for(30 * kUs);
    EXPECT_EQ(stats().conversions, 1u);
    EXPECT_EQ(stats().last_end, t0 + cycles_to_picos(492, 42'000'000));
}

// The three converters share interrupt line 18: high while an enabled flag (EOC with EOCIE, OVR with
// OVRIE) is set, low again once DR is read.
TEST_F(AdcModel, EocInterruptLineFollowsTheFlag) {
    on->set_analog(kPa1, AnalogSource{K::Code, 0, 0, 9});
    setup({1}, 0, 1u << 5); // EOCIE
    EXPECT_FALSE(on->exceptions().irq_line(18));
    start();
    on->run_for(5 * kUs);
    EXPECT_TRUE(on->exceptions().irq_line(18));
    EXPECT_EQ(peek(kDr), 9u);
    EXPECT_FALSE(on->exceptions().irq_line(18));
}

// ---- DMA -----------------------------------------------------------------------------------

// Circular DMA2 Stream 0 channel 2 of two half-words; with DDS the requests go on past each pass,
// without it the stream's last transfer ends them until the DMA bit is written again.
TEST_F(AdcModel, DmaRequestsStopAfterTheLastTransferUnlessDds) {
    for (bool dds : {true, false}) {
        SCOPED_TRACE(dds ? "DDS" : "no DDS");
        poke(kStream0, 0);
        poke(kStream0 + 0x04, 2);
        poke(kStream0 + 0x08, kDr);
        poke(kStream0 + 0x0C, kBuffer);
        poke(kStream0 + 0x00, 2u << 25 | 1u << 13 | 1u << 11 | 1u << 10 | 1u << 8 | 1); // circular, on
        on->set_analog(kPa1, AnalogSource{K::Code, 0, 0, 1111});
        on->set_analog(kPa2, AnalogSource{K::Code, 0, 0, 2222});
        const uint64_t before = on->dma(2).transfers(0);
        setup({1, 2}, 2, 0, kCont | kDmaBit | (dds ? kDds : 0));
        start();
        on->run_for(100 * kUs); // 105 conversions
        const uint64_t moved = on->dma(2).transfers(0) - before;
        EXPECT_EQ(on->read32(kBuffer), 2222u << 16 | 1111u);
        if (dds) {
            EXPECT_GE(moved, 100u);
            EXPECT_EQ(peek(kSr) & kOvr, 0u);
        } else {
            EXPECT_EQ(moved, 2u);
            EXPECT_EQ(peek(kSr) & kOvr, 0u) << "no requests after the last transfer: no overrun either";
            EXPECT_GE(stats().conversions, 100u) << "the converter itself goes on";
        }
        poke(kCr2, 0);
        poke(kSr, 0);
    }
}

// The half-transfer flag rises with the item that leaves half of the pass (rounded down) to go:
// item 4 of 8, item 4 of 7; not one item earlier.
TEST_F(AdcModel, HalfTransferFlagRisesWithTheItemThatLeavesHalfThePassToGo) {
    for (uint32_t items : {8u, 7u}) {
        SCOPED_TRACE(items);
        poke(kStream0, 0);
        poke(kStream0 - 0x10 + 0x08, 0x3D); // LIFCR: stream 0's flags cleared
        poke(kStream0 + 0x04, items);
        poke(kStream0 + 0x08, kDr);
        poke(kStream0 + 0x0C, kBuffer);
        poke(kStream0 + 0x00, 2u << 25 | 1u << 13 | 1u << 11 | 1u << 10 | 1); // channel 2, half-words, MINC
        on->set_analog(kPa1, AnalogSource{K::Code, 0, 0, 5});
        const uint64_t before = on->dma(2).transfers(0);
        setup({1}, 0, 0, kCont | kDmaBit);
        start();
        uint64_t last = 0;
        for (int step = 0; step < 2000 && last < items; ++step) {
            on->run_for(50'000); // 50 ns: a conversion takes 357 ns
            const uint64_t moved = on->dma(2).transfers(0) - before;
            if (moved == last)
                continue;
            EXPECT_EQ(moved, last + 1) << "one item at a time";
            last = moved;
            const bool half = peek(kStream0 - 0x10) & 0x10; // LISR.HTIF0
            EXPECT_EQ(half, moved >= items - items / 2) << "after item " << moved;
        }
        EXPECT_EQ(last, items);
        poke(kCr2, 0);
        poke(kSr, 0);
    }
}

// ---- pins ----------------------------------------------------------------------------------

TEST_F(AdcModel, PinOutsideAnalogModeReadsItsPadAndTheBoardWarnsOnce) {
    poke(kGpioaModer, (peek(kGpioaModer) & ~0x3Cu) | 1u << 2); // PA1 output, driven low
    on->set_analog(kPa1, AnalogSource{K::Volts, 2.0});
    setup({1}, 0, 0, kCont);
    start();
    on->run_for(10 * kUs);
    EXPECT_EQ(stats().last_code.at(1), 0u) << "the output driver sets the pad";
    poke(kGpioaModer, peek(kGpioaModer) & ~0xCu); // PA1 input: the source sets it
    on->run_for(10 * kUs);
    EXPECT_EQ(stats().last_code.at(1), volts_to_code(2.0, 12));
    ASSERT_EQ(on->warnings().size(), 1u);
    EXPECT_NE(on->warnings()[0].find("PA1"), std::string::npos) << on->warnings()[0];
    EXPECT_NE(on->warnings()[0].find("not analog"), std::string::npos) << on->warnings()[0];
}

// PA5 carries DAC channel 2's output; ADC1's channel 5 on the same pad converts it.
TEST_F(AdcModel, DacOutputOnASharedPadIsConverted) {
    constexpr uint32_t kAdc1 = 0x40012000, kDac = 0x40007400, kRccApb1enr = 0x40023840;
    poke(kRccApb2enr, peek(kRccApb2enr) | 1u << 8);
    poke(kRccApb1enr, peek(kRccApb1enr) | 1u << 29);
    poke(kGpioaModer, peek(kGpioaModer) | 3u << 10); // PA5 analog
    poke(kDac + 0x00, 1u << 16);                     // channel 2 on
    poke(kDac + 0x14, 1500);                         // DHR12R2
    poke(kAdc1 + 0x34, 5);                           // SQR3: rank 1 channel 5
    poke(kAdc1 + 0x08, kAdon);
    poke(kAdc1 + 0x08, kAdon | kSwstart);
    on->run_for(10 * kUs);
    EXPECT_EQ(peek(kAdc1 + 0x4C), volts_to_code(3.0 * 1500 / 4095, 12));
    EXPECT_NEAR(static_cast<double>(peek(kAdc1 + 0x4C)), 1500.0, 2.0);
}

TEST_F(AdcModel, FloatingAnalogPinIsReported) {
    setup({2}, 0);
    start();
    on->run_for(10 * kUs);
    EXPECT_EQ(peek(kDr), 0u);
    ASSERT_EQ(on->warnings().size(), 1u);
    EXPECT_NE(on->warnings()[0].find("nothing drives PA2"), std::string::npos) << on->warnings()[0];
}

// With --float-level random a floating input converts to codes from the board's seed: the same seed
// gives the same codes, another seed others.
TEST(AdcFloating, RandomFloatLevelGivesCodesFromTheSeed) {
    auto codes = [](uint64_t seed) {
        BoardConfig config;
        config.floating_reads_as = Level::Floating;
        config.seed = seed;
        OnBoard on(firmware_path("tests/busyloop"), config);
        on->run_for(2 * kMs);
        auto poke = [&](uint32_t address, uint32_t value) { on->bus_write(address, 4, value); };
        poke(kRccApb2enr, 1u << 10);
        poke(kRccAhb1enr, 1u);
        poke(kGpioaModer, 0xA8000000u | 0x30u); // PA2 analog
        poke(kSqr3, 2);
        poke(kCr2, kAdon | kCont | kEocs);
        std::vector<uint32_t> got;
        for (int i = 0; i < 8; ++i) {
            poke(kCr2, kAdon | kEocs | kSwstart);
            on->run_for(2 * kUs);
            uint32_t value = 0;
            on->bus_read(kDr, 4, value);
            got.push_back(value);
        }
        return got;
    };
    const auto first = codes(7);
    EXPECT_EQ(codes(7), first);
    EXPECT_NE(codes(8), first);
    EXPECT_GT(std::set<uint32_t>(first.begin(), first.end()).size(), 4u);
}

// ---- conversions behind a skipped busy-wait --------------------------------------------------

// busyloop's loop touches only its counter: a converter repeating its sequence into a circular
// stream elsewhere is done at once when the loop is skipped, and must leave everything as one by
// one does. Anything that could raise an interrupt, or a stream writing where the loop counts, keeps
// the conversions one by one.
struct QuietCase {
    const char *name;
    std::vector<int> channels;
    uint32_t cr1 = 0, cr2 = 0;                // besides SCAN and ADON, CONT, DMA, DDS
    uint32_t stream_cr = 1u << 13 | 1u << 11; // half-words; besides channel 2, MINC, CIRC and EN
    uint32_t items = 2, fcr = 0;
    bool into_counter = false; // the stream writes busyloop_passes
    bool floating = false;     // PA1 and PA2 left undriven, read as the seed's voltages
    bool at_once = true;
};

void PrintTo(const QuietCase &c, std::ostream *out) {
    *out << c.name;
}

const QuietCase kQuietCases[] = {
    {"TwoRanksIntoTwoHalfWords", {1, 2}},
    {"ThreeRanksIntoFiveWords", {1, 2, 1}, 0, 0, 2u << 13 | 2u << 11, 5},
    {"OneRankLeftAligned8BitsNoIncrement", {2}, 2u << 24, kAlign, 1u << 13 | 1u << 11 | 0, 3},
    {"EocsAfterEachConversion", {1, 2}, 0, kEocs},
    {"RandomVoltagesFromTheSeed", {1, 2}, 0, 0, 1u << 13 | 1u << 11, 2, 0, false, true},
    {"EocInterrupt", {1, 2}, 1u << 5, 0, 1u << 13 | 1u << 11, 2, 0, false, false, false},
    {"TransferCompleteInterrupt", {1, 2}, 0, 0, 1u << 13 | 1u << 11 | 1u << 4, 2, 0, false, false, false},
    {"HalfTransferInterrupt", {1, 2}, 0, 0, 1u << 13 | 1u << 11 | 1u << 3, 4, 0, false, false, false},
    {"FifoMode", {1, 2}, 0, 0, 1u << 13 | 1u << 11, 2, 1u << 2, false, false, false},
    {"IntoTheLoopsCounter", {1, 2}, 0, 0, 2u << 13 | 2u << 11, 1, 0, true, false, false},
};

class AdcQuiet : public ::testing::TestWithParam<QuietCase> {};

TEST_P(AdcQuiet, BehindASkippedLoopEverythingEndsAsOneByOne) {
    const QuietCase &c = GetParam();
    auto run = [&](bool fast_forward, bool events_in_quantum) {
        BoardConfig config;
        config.fast_forward = fast_forward;
        config.events_in_quantum = events_in_quantum;
        config.floating_reads_as = c.floating ? Level::Floating : Level::Low;
        OnBoard on(firmware_path("tests/busyloop"), config);
        on->run_for(2 * kMs);
        auto poke = [&](uint32_t address, uint32_t value) { EXPECT_TRUE(on->bus_write(address, 4, value)); };
        poke(kRccAhb1enr, 1u | 1u << 22);
        poke(kRccApb2enr, 1u << 10);
        poke(kGpioaModer, 0xA8000000u | 0x3Cu);
        if (!c.floating) {
            std::string error;
            on->set_analog(kPa1, *parse_analog_source("sine:0.2V..2.9V/170us", error));
            on->set_analog(kPa2, *parse_analog_source("ramp:0V..3V/230us", error));
        }
        const uint32_t target = c.into_counter ? on->symbol_address("busyloop_passes") : kBuffer;
        poke(kStream0 + 0x04, c.items);
        poke(kStream0 + 0x08, kDr);
        poke(kStream0 + 0x0C, target);
        poke(kStream0 + 0x14, c.fcr);
        poke(kStream0, 2u << 25 | c.stream_cr | 1u << 10 | 1u << 8 | 1);
        uint32_t sqr3 = 0;
        for (size_t i = 0; i < c.channels.size(); ++i)
            sqr3 |= static_cast<uint32_t>(c.channels[i]) << (5 * i);
        poke(kSqr3, sqr3);
        poke(kSqr1, static_cast<uint32_t>(c.channels.size() - 1) << 20);
        poke(kSmpr2, 1u << 3 | 2u << 6);
        poke(kCr1, c.cr1 | (c.channels.size() > 1 ? kScan : 0));
        poke(kCr2, kAdon | kCont | kDmaBit | kDds | c.cr2);
        poke(kCr2, kAdon | kCont | kDmaBit | kDds | c.cr2 | kSwstart);
        on->run_for(3 * kMs + 123 * kUs);
        const Adc::Stats &stats = on->adc().stats(3);
        uint32_t dr = 0;
        on->bus_read(kDr, 4, dr);
        auto outcome =
            std::make_tuple(on->adc().status(3), dr, stats.conversions, stats.overruns, stats.last_end,
                            stats.last_code, on->dma(2).ndtr(0), on->dma(2).flags(0), on->dma(2).transfers(0),
                            on->read_bytes(kBuffer, 32), on->read32(on->symbol_address("busyloop_passes")),
                            on->cpu().cycles(), on->exceptions().irq_line(18), on->exceptions().irq_line(56));
        return std::make_pair(outcome, stats.caught_up);
    };
    // One by one: every pass run, every event ending its quantum. Then solved, and with every pass
    // run while the work waits behind the loop (which the same cases allow).
    const auto slow = run(false, false), fast = run(true, true), waiting = run(false, true);
    EXPECT_EQ(fast.first, slow.first);
    EXPECT_EQ(waiting.first, slow.first);
    EXPECT_EQ(slow.second, 0u);
    if (c.at_once) {
        EXPECT_GT(fast.second, 2000u); // of about 3700
        EXPECT_GT(waiting.second, 2000u);
    } else {
        EXPECT_EQ(fast.second, 0u);
        EXPECT_EQ(waiting.second, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, AdcQuiet, ::testing::ValuesIn(kQuietCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace f4sim::testing
