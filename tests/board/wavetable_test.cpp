// wavetable on the virtual board: TIM6 paces DMA1 stream 6 into DAC channel 2, so PA5 steps through the
// 32-entry sine table in order, entry 0 first, one sample every 2816 timer clocks, for a 932.17 Hz wave
// spanning codes 0 to 4095, without the processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "on_board.hpp"
#include "periph/dac.hpp"
#include "periph/dma.hpp"
#include "probe/analog_trace.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kDacCr = 0x40007400, kDacSr = 0x40007434, kDma1Hisr = 0x40026004;
constexpr uint16_t kSine[32] = {2047, 2447, 2831, 3185, 3498, 3750, 3939, 4056, 4095, 4056, 3939,
                                3750, 3495, 3185, 2831, 2447, 2047, 1647, 1263, 909,  599,  344,
                                155,  38,   0,    38,   155,  344,  599,  909,  1263, 1647};
constexpr uint64_t kTimerHz = 84'000'000, kSampleClocks = 11 * 256;

class Wavetable : public ::testing::Test {
protected:
    Wavetable() : on(firmware_path("wavetable")), trace(on->dac()) {
        on->dac().listeners.push_back([this](const DacOutputChange &change) {
            if (change.channel == 2)
                outputs.push_back(change);
        });
        on->on_timer_trigger([this](int timer) {
            if (timer == 6)
                tim6_triggers.push_back(on->now());
        });
        on->on_exception = [this](int number) { exceptions_taken += number != 0; };
    }
    OnBoard on;
    AnalogTrace trace;
    std::vector<DacOutputChange> outputs;
    std::vector<Picos> tim6_triggers;
    int exceptions_taken = 0;
};

TEST_F(Wavetable, TheTableInFlashIsThePromisedSine) {
    const uint32_t table = on->symbol_address("Sine12bit");
    const std::vector<uint8_t> bytes = on->read_bytes(table, sizeof kSine);
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(bytes[2 * i] | bytes[2 * i + 1] << 8, kSine[i]) << "entry " << i;
    EXPECT_GE(table, 0x08000000u) << "a constant, in flash";
    EXPECT_LT(table, 0x08100000u);
}

TEST_F(Wavetable, OutputStartsWithEntryZeroAndRepeatsTheTableEvery32Triggers) {
    on->run_for(10 * kMs);
    // The channel comes on at code 0; the first trigger after the DMA request is on outputs that 0
    // (no change) and fetches entry 0; from the second on each trigger outputs the next entry.
    ASSERT_GT(outputs.size(), 200u);
    EXPECT_TRUE(outputs[0].enabled);
    EXPECT_EQ(outputs[0].code, 0u);
    for (size_t i = 1; i < outputs.size(); ++i)
        ASSERT_EQ(outputs[i].code, kSine[(i - 1) % 32]) << "sample " << i;

    // Every DMA transfer is one sample: the stream has served exactly one request per output and the
    // one that fetched the sample now held.
    EXPECT_EQ(on->dma(1).transfers(6), outputs.size());
    EXPECT_EQ(on->dac().dma_requests(2), outputs.size());
    EXPECT_EQ(on->dac().held_code(2), kSine[(outputs.size() - 1) % 32]);
    EXPECT_EQ(on->dma(1).flags(6) & (Dma::kTeif | Dma::kFeif | Dma::kDmeif), 0u);
    EXPECT_EQ(on->read32(kDacSr), 0u) << "no underrun";
    EXPECT_EQ(on->read32(kDma1Hisr) >> 16 & 0x3D, on->dma(1).flags(6));

    // Channel 2: enabled, triggered by TIM6 (TEN, TSEL 000), DMA on; nothing else in its control bits.
    EXPECT_EQ(on->read32(kDacCr), 0x10050000u);
    EXPECT_EQ(exceptions_taken, 0) << "the processor takes no part";
    EXPECT_EQ(on->cpu().state(), Cpu::State::Parked);
    EXPECT_TRUE(on->warnings().empty()) << on->warnings().front();
}

TEST_F(Wavetable, OneSampleEvery2816TimerClocksThreeApb1CyclesAfterEachTrigger) {
    on->run_for(5 * kMs);
    ASSERT_GT(outputs.size(), 100u);
    // Each output change follows a TIM6 trigger by the DAC's three APB1 cycles.
    const Picos load_delay = cycles_to_picos(3, on->clocks().pclk1);
    for (size_t i = 1; i < outputs.size(); ++i) {
        const Picos trigger = outputs[i].time - load_delay;
        ASSERT_TRUE(std::find(tim6_triggers.begin(), tim6_triggers.end(), trigger) != tim6_triggers.end())
            << "sample " << i << " at " << format_time(outputs[i].time) << " follows no TIM6 trigger";
        // Times from the start of the wave, to the picosecond that rounding leaves.
        const Picos expected = outputs[1].time + cycles_to_picos(kSampleClocks * (i - 1), kTimerHz);
        ASSERT_NEAR(static_cast<double>(outputs[i].time), static_cast<double>(expected), 1.0)
            << "sample " << i;
    }
    // The first trigger is the update TIM_TimeBaseInit forces while MMS is still "reset" (UG drives
    // TRGO then); the counter's own updates follow from the start of TIM_Cmd, one period apart.
    ASSERT_GT(tim6_triggers.size(), 100u);
    for (size_t i = 2; i < tim6_triggers.size(); ++i)
        ASSERT_NEAR(static_cast<double>(tim6_triggers[i] - tim6_triggers[i - 1]),
                    static_cast<double>(cycles_to_picos(kSampleClocks, kTimerHz)), 1.0)
            << "trigger " << i;
}

TEST_F(Wavetable, ASineOf932Point17HzOverTheWholeRange) {
    on->run_for(20 * kMs);
    const AnalogMeasurement m = trace.measure(2);
    ASSERT_TRUE(m.enabled_ever);
    EXPECT_EQ(m.min_code, 0u);
    EXPECT_EQ(m.max_code, 4095u);
    EXPECT_DOUBLE_EQ(m.min_v, 0.0);
    EXPECT_DOUBLE_EQ(m.max_v, 3.0);
    ASSERT_TRUE(m.frequency_hz) << "periodic";
    EXPECT_NEAR(*m.frequency_hz, 84e6 / (2816 * 32), 1e-6);
    EXPECT_NEAR(*m.frequency_hz, 932.17, 0.005);
    EXPECT_FALSE(trace.measure(1).enabled_ever);
}

} // namespace
} // namespace f4sim::testing
