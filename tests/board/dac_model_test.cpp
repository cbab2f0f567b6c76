// DAC behaviour that the example images do not reach, driven register by register over the bus (as a
// debugger would) while a CPU-bound image keeps the core busy: every data alignment, every trigger
// source, the DMA request per trigger and the underrun when a request goes unserved.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "on_board.hpp"
#include "periph/dac.hpp"
#include "periph/dma.hpp"
#include "probe/analog_trace.hpp"

namespace f4sim::testing {
namespace {

// Pokes DAC registers through a running board and checks what the model holds, outputs and
// reports. A fixture prepares clocks and pins and records each output change. A code travels from
// a data holding register (DHR) to the output register (DOR), either one APB1 cycle after the
// write or on the selected trigger; with DMA on, that trigger also requests the next sample.
// Triggers are injected through the board, so no timer needs setting up. The last test instead
// runs firmware and compares its DAC writes with a list.
constexpr uint32_t kRccAhb1enr = 0x40023830, kRccApb1enr = 0x40023840, kGpioaModer = 0x40020000;
constexpr uint32_t kDac = 0x40007400;
constexpr uint32_t kCr = kDac + 0x00, kSwtrigr = kDac + 0x04, kDhr12r2 = kDac + 0x14, kDor1 = kDac + 0x2C,
                   kDor2 = kDac + 0x30, kSr = kDac + 0x34;
// Bit positions are channel 1's; channel2() moves them to the other half of CR.
constexpr uint32_t kEn = 1u << 0, kBoff = 1u << 1, kTen = 1u << 2, kDmaen = 1u << 12, kDmaudrie = 1u << 13;
constexpr uint32_t kDmaudr2 = 1u << 29;
constexpr uint32_t kBuffer = 0x20010000; // far above the image's data and stack

// CR gives channel 2 the same fields as channel 1, 16 bits higher, so kEn becomes bit 16 and
// kDmaen bit 28.
uint32_t channel2(uint32_t bits) {
    return bits << 16;
}
// The trigger source field starts at bit 3: tsel(7), the software trigger, is 0x38.
uint32_t tsel(uint32_t source) {
    return source << 3;
}

// Registers poked here must keep their values, so the image has to leave the DAC alone and stay
// past its own set-up.
class DacModel : public ::testing::Test {
protected:
    DacModel() : on(firmware_path("tests/busyloop")) {
        on->run_for(2 * kMs); // clock set-up done: PCLK1 42 MHz
        // Bit 0 clocks GPIOA and bit 21 DMA1; bit 29 of APB1ENR, next, clocks the DAC. OR-ing into
        // the value read keeps the enables the firmware set.
        poke(kRccAhb1enr, peek(kRccAhb1enr) | 1u << 0 | 1u << 21);
        poke(kRccApb1enr, peek(kRccApb1enr) | 1u << 29);
        poke(kGpioaModer, peek(kGpioaModer) | 0xFu << 8); // PA4 and PA5 analog
        // Enabling a channel also reports a change, so tests that count or time later changes
        // clear the list after writing CR.
        on->dac().listeners.push_back([this](const DacOutputChange &change) { changes.push_back(change); });
    }
    void poke(uint32_t address, uint32_t value, unsigned size = 4) {
        on.poke(address, value, size);
    }
    uint32_t peek(uint32_t address) {
        return on.peek(address);
    }
    // Uses the PCLK1 in force at the call. At 42 MHz one cycle is about 23.8 ns, and three are
    // about 71 ns.
    Picos apb1_cycles(uint64_t n) {
        return cycles_to_picos(n, on->clocks().pclk1);
    }
    Dac &dac() {
        return on->dac();
    }
    OnBoard on;
    std::vector<DacOutputChange> changes;
};

// ---- holding registers --------------------------------------------------------------------

struct AlignmentCase {
    const char *name;
    // The offset is from kDac. A left-aligned code loses its low 4 bits (0xABC0 holds 0xABC) and
    // an 8-bit one gains 4 zero bits (0xAB holds 0xAB0). A dual register fills both channels from
    // one write.
    uint32_t offset, value;
    unsigned size;
    uint16_t code1, code2; // what each channel holds afterwards (the other stays 0)
};

// GoogleTest finds this overload by argument type and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const AlignmentCase &c, std::ostream *out) {
    *out << c.name;
}

class DacAlignment : public DacModel, public ::testing::WithParamInterface<AlignmentCase> {};

TEST_P(DacAlignment, EachRegisterHoldsItsAlignmentAndDorFollowsOneApb1CycleLater) {
    const AlignmentCase &c = GetParam();
    // TEN stays clear on both channels, so a held code moves to DOR without waiting for a trigger.
    poke(kCr, kEn | channel2(kEn));
    changes.clear();
    // Taken before the poke, which itself uses no board time; the exact comparison with
    // change.time below depends on that.
    const Picos written = on->now();
    poke(kDac + c.offset, c.value, c.size);
    EXPECT_EQ(dac().held_code(1), c.code1);
    EXPECT_EQ(dac().held_code(2), c.code2);
    // A half-word case compares the low 16 bits alone, since the poke covered no more than those.
    EXPECT_EQ(peek(kDac + c.offset) & (c.size == 4 ? ~0u : 0xFFFFu), c.value) << "reads back as written";
    EXPECT_EQ(peek(kDor1), 0u) << "not before the APB1 cycle";

    on->run_for(apb1_cycles(1));
    EXPECT_EQ(peek(kDor1), c.code1);
    EXPECT_EQ(peek(kDor2), c.code2);
    // The loop below would pass on an empty list, so at least one change is demanded first.
    ASSERT_FALSE(changes.empty());
    for (const DacOutputChange &change : changes) {
        EXPECT_EQ(change.time, written + apb1_cycles(1));
        EXPECT_EQ(change.code, change.channel == 1 ? c.code1 : c.code2);
        // Full scale is 3.0 V at code 4095, so code 1500 gives about 1.099 V.
        EXPECT_DOUBLE_EQ(change.volts, 3.0 * change.code / 4095);
    }
}

INSTANTIATE_TEST_SUITE_P(Registers, DacAlignment,
                         ::testing::Values(AlignmentCase{"Right12Channel1", 0x08, 0x0ABC, 4, 0xABC, 0},
                                           AlignmentCase{"Left12Channel1", 0x0C, 0xABC0, 4, 0xABC, 0},
                                           AlignmentCase{"Right8Channel1", 0x10, 0xAB, 4, 0xAB0, 0},
                                           AlignmentCase{"Right12Channel2", 0x14, 0x0FFF, 4, 0, 0xFFF},
                                           AlignmentCase{"Right12Channel2HalfWord", 0x14, 0x05DC, 2, 0, 1500},
                                           AlignmentCase{"Left12Channel2", 0x18, 0x5DC0, 4, 0, 1500},
                                           AlignmentCase{"Right8Channel2", 0x1C, 0x7F, 4, 0, 0x7F0},
                                           AlignmentCase{"DualRight12", 0x20, 0x01230ABC, 4, 0xABC, 0x123},
                                           AlignmentCase{"DualLeft12", 0x24, 0x1230ABC0, 4, 0xABC, 0x123},
                                           AlignmentCase{"DualRight8", 0x28, 0x12AB, 4, 0xAB0, 0x120}),
                         [](const ::testing::TestParamInfo<AlignmentCase> &info) {
                             // The string becomes part of the test's name, so it must be unique in
                             // the suite and free of spaces and punctuation.
                             return std::string(info.param.name);
                         });

TEST_F(DacModel, OutOfRangeBitsAreDroppedAndOutputsAreReadOnly) {
    // BOFF is set for channel 2 alone, which is why buffered() must differ between the two
    // channels at the end.
    poke(kCr, channel2(kEn | kBoff));
    poke(kDhr12r2, 0xFFFF1234);
    on->run_for(apb1_cycles(1));
    EXPECT_EQ(peek(kDor2), 0x234u) << "12 bits";
    poke(kDor2, 0x111);
    EXPECT_EQ(peek(kDor2), 0x234u);
    EXPECT_FALSE(dac().buffered(2));
    EXPECT_TRUE(dac().buffered(1));
    EXPECT_TRUE(on->warnings().empty()) << on->warnings().front();
}

TEST_F(DacModel, EnablingAChannelWhosePinIsNotAnalogIsReported) {
    // Clearing both mode bits selects input. The warning does not block the channel: the change to
    // enabled is still reported.
    poke(kGpioaModer, peek(kGpioaModer) & ~(3u << 8)); // PA4 back to input
    poke(kCr, kEn);
    ASSERT_EQ(on->warnings().size(), 1u);
    EXPECT_NE(on->warnings()[0].find("PA4 is not in analog mode"), std::string::npos) << on->warnings()[0];
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].enabled);
    EXPECT_EQ(changes[0].channel, 1);
}

// ---- triggers -----------------------------------------------------------------------------

struct TriggerCase {
    const char *name;
    // The raw TSEL code, whose order does not follow the timer numbers: 0 is TIM6, 1 is TIM8, 2 is
    // TIM7.
    uint32_t tsel;
    int timer; // 0: not a timer
};

void PrintTo(const TriggerCase &c, std::ostream *out) {
    *out << c.name;
}

class DacTrigger : public DacModel, public ::testing::WithParamInterface<TriggerCase> {};

// With TEN set a written code waits in DHR; only the selected trigger loads it, three APB1 cycles on.
TEST_P(DacTrigger, OnlyTheSelectedSourceLoadsTheOutput) {
    const TriggerCase &c = GetParam();
    poke(kCr, channel2(kEn | kTen | tsel(c.tsel)));
    poke(kDhr12r2, 1234);
    on->run_for(10 * kUs);
    EXPECT_EQ(peek(kDor2), 0u) << "no load without the trigger";
    // Fires every timer except the selected one, including 1, 3 and 9, which no TSEL code in the
    // table selects. In the Exti9 case timer is 0, so all nine fire and the EXTI call after the
    // loop does the load.
    for (int other : {1, 2, 3, 4, 5, 6, 7, 8, 9})
        if (other != c.timer)
            on->timer_trigger(other);
    dac().exti_line9();
    on->run_for(10 * kUs);
    EXPECT_EQ(peek(kDor2), c.timer != 0 ? 0u : 1234u) << "only EXTI line 9 is among the others";
    // The EXTI case has already shown its load above; the rest times a timer trigger.
    if (c.timer == 0)
        return;

    changes.clear();
    const Picos fired = on->now();
    on->timer_trigger(c.timer);
    on->run_for(10 * kUs);
    EXPECT_EQ(peek(kDor2), 1234u);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].time, fired + apb1_cycles(3));
    EXPECT_EQ(dac().dma_requests(2), 0u) << "DMAEN is off";
}

INSTANTIATE_TEST_SUITE_P(Sources, DacTrigger,
                         ::testing::Values(TriggerCase{"Tim6", 0, 6}, TriggerCase{"Tim8", 1, 8},
                                           TriggerCase{"Tim7", 2, 7}, TriggerCase{"Tim5", 3, 5},
                                           TriggerCase{"Tim2", 4, 2}, TriggerCase{"Tim4", 5, 4},
                                           TriggerCase{"Exti9", 6, 0}),
                         [](const ::testing::TestParamInfo<TriggerCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(DacModel, SoftwareTriggerLoadsOneApb1CycleLaterAndClearsItself) {
    // The channels get different sources so that one write to SWTRIGR can show that the bit of a
    // channel waiting for TIM6 is ignored.
    poke(kCr, channel2(kEn | kTen | tsel(7)) | kEn | kTen | tsel(0));
    poke(kDhr12r2, 4095);
    poke(kDac + 0x08, 77); // channel 1 waits for TIM6
    changes.clear();
    const Picos written = on->now();
    poke(kSwtrigr, 3);
    // The bit stays set until the load one APB1 cycle later, so it can be read only before time
    // moves on.
    EXPECT_EQ(peek(kSwtrigr), 2u) << "only channel 2 is set to the software trigger";
    on->run_for(apb1_cycles(1));
    EXPECT_EQ(peek(kSwtrigr), 0u);
    EXPECT_EQ(peek(kDor2), 4095u);
    EXPECT_EQ(peek(kDor1), 0u);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].time, written + apb1_cycles(1));
    EXPECT_DOUBLE_EQ(dac().volts(2), 3.0);
}

TEST_F(DacModel, ADisabledOrUnclockedChannelIgnoresItsTrigger) {
    // TEN without EN: the code 100 sits in DHR, so a trigger wrongly accepted would show in DOR2.
    poke(kCr, channel2(kTen | tsel(0)));
    poke(kDhr12r2, 100);
    on->timer_trigger(6);
    on->run_for(10 * kUs);
    EXPECT_EQ(peek(kDor2), 0u);
    EXPECT_TRUE(changes.empty());

    poke(kCr, channel2(kEn | kTen | tsel(0)));
    changes.clear();
    poke(kRccApb1enr, peek(kRccApb1enr) & ~(1u << 29));
    on->timer_trigger(6);
    on->run_for(10 * kUs);
    // Asks the model itself, because the DAC's bus clock is now off and a register read would not
    // be a fair check.
    EXPECT_EQ(dac().output_code(2), 0u);
    EXPECT_TRUE(changes.empty());
}

// ---- DMA ----------------------------------------------------------------------------------

constexpr uint32_t kStream6 = 0x40026000 + 0x10 + 0x18 * 6;
// Distinct and non-zero, so an output tells which sample it is and cannot be confused with the
// reset value 0.
const uint16_t kSamples[4] = {111, 222, 333, 444};

class DacDma : public DacModel {
protected:
    // DMA1 stream 6 channel 7: the table at kBuffer to DHR12R2, half-words, circular.
    void stream6() {
        // Fills the board's RAM directly through a host pointer, without bus accesses.
        std::memcpy(on->memory().host(kBuffer, sizeof kSamples), kSamples, sizeof kSamples);
        // Count, peripheral address and memory address go in before CR, whose bit 0 enables the
        // stream; an enabled stream does not accept changes to them.
        poke(kStream6 + 0x04, 4);
        poke(kStream6 + 0x08, kDhr12r2);
        poke(kStream6 + 0x0C, kBuffer);
        // Channel 7, high priority, half-words on both sides, memory address incrementing,
        // circular, memory to peripheral, enabled.
        poke(kStream6 + 0x00, 7u << 25 | 2u << 16 | 1u << 13 | 1u << 11 | 1u << 10 | 1u << 8 | 1u << 6 | 1u);
    }
    // A TIM6 trigger now, then 10 us on from the last trigger's step: a run ends at an instruction's
    // end, a cycle or two past where it was asked to, and the steps do not add those up.
    void trigger() {
        on->timer_trigger(6);
        next_ = (next_ ? next_ : on->now()) + 10 * kUs;
        on->run_until(next_);
    }
    // End of the last step, or 0 before the first trigger, when the current time starts the
    // sequence.
    Picos next_ = 0;
};

TEST_F(DacDma, EachTriggerOutputsTheHeldSampleThenFetchesTheNext) {
    EXPECT_EQ(dma_routes("DAC1").size(), 1u);
    EXPECT_EQ(dma_routes("DAC1")[0].stream, 5);
    ASSERT_EQ(dma_routes("DAC2").size(), 1u);
    EXPECT_EQ(dma_routes("DAC2")[0].stream, 6);
    EXPECT_EQ(dma_routes("DAC2")[0].channel, 7);

    stream6();
    poke(kCr, channel2(kEn | kTen | tsel(0) | kDmaen));
    std::vector<uint32_t> outputs;
    for (int i = 0; i < 9; ++i) {
        trigger();
        outputs.push_back(peek(kDor2));
    }
    // The first trigger outputs DHR's reset value 0 and its request fetches 111, so outputs lag
    // the table by one. The ninth outputs 444 and its fetch wraps round to 111, the code held
    // afterwards.
    EXPECT_EQ(outputs, (std::vector<uint32_t>{0, 111, 222, 333, 444, 111, 222, 333, 444}));
    EXPECT_EQ(dac().held_code(2), 111u);
    EXPECT_EQ(dac().dma_requests(2), 9u);
    EXPECT_EQ(peek(kSr), 0u);
}

TEST_F(DacDma, AnUnservedRequestIsAnUnderrunThatStopsFurtherRequests) {
    stream6();
    poke(kCr, channel2(kEn | kTen | tsel(0) | kDmaen | kDmaudrie));
    trigger();
    EXPECT_EQ(dac().held_code(2), 111u);
    poke(kStream6, peek(kStream6) & ~1u); // the stream stops: the next request stays unserved
    trigger();
    EXPECT_EQ(peek(kSr), 0u) << "one request may wait";
    EXPECT_FALSE(on->exceptions().irq_line(Dac::kIrq));
    // The second trigger's request is still waiting, so this third one finds it unserved and sets
    // DMAUDR2.
    trigger();
    EXPECT_EQ(peek(kSr), kDmaudr2);
    EXPECT_TRUE(on->exceptions().irq_line(Dac::kIrq)) << "DMAUDRIE";
    ASSERT_EQ(on->warnings().size(), 1u);
    EXPECT_NE(on->warnings()[0].find("DMA underrun"), std::string::npos);
    // Counted after the underrun, so the next trigger must leave it unchanged while DOR2 still
    // loads the held 111.
    const uint64_t requests = dac().dma_requests(2);
    trigger();
    EXPECT_EQ(dac().dma_requests(2), requests) << "no requests while DMAUDR is set";
    EXPECT_EQ(peek(kDor2), 111u) << "the channel goes on converting the old data";

    poke(kSr, kDmaudr2); // write 1 to clear
    EXPECT_EQ(peek(kSr), 0u);
    EXPECT_FALSE(on->exceptions().irq_line(Dac::kIrq));
}

// ---- analog trace -------------------------------------------------------------------------

TEST_F(DacDma, TheAnalogTraceMeasuresRangeAndTheFrequencyOfARepeatingWave) {
    // Built before the channel is enabled so that it sees the first output, the reset code 0 that
    // min_code expects.
    AnalogTrace trace(dac());
    stream6();
    poke(kCr, channel2(kEn | kTen | tsel(0) | kDmaen));
    const Picos sample = 10 * kUs;
    // 21 triggers: one outputs the initial 0, the other 20 make five whole periods. The last
    // output is therefore 444.
    for (int i = 0; i < 4 * 5 + 1; ++i)
        trigger(); // one sample every 10 us, four per period: 25 kHz
    const AnalogMeasurement m = trace.measure(2);
    EXPECT_TRUE(m.enabled_ever);
    EXPECT_EQ(m.min_code, 0u);
    EXPECT_EQ(m.max_code, 444u);
    EXPECT_EQ(m.last_code, 444u);
    EXPECT_DOUBLE_EQ(m.max_v, 3.0 * 444 / 4095);
    ASSERT_TRUE(m.frequency_hz);
    EXPECT_NEAR(*m.frequency_hz, 1.0 / to_seconds(4 * sample), 0.5)
        << "25 kHz, to the cycle a test step may overrun";
    EXPECT_FALSE(trace.measure(1).enabled_ever);
}

TEST_F(DacModel, TheAnalogTraceGivesNoFrequencyForALevelOrAnIrregularWave) {
    AnalogTrace trace(dac());
    poke(kCr, channel2(kEn));
    poke(kDhr12r2, 1500);
    on->run_for(kMs);
    EXPECT_FALSE(trace.measure(2).frequency_hz) << "a single step";
    // Up and down, but with periods of 100, 100 and 150 us.
    for (Picos period : {100 * kUs, 100 * kUs, 150 * kUs, 100 * kUs}) {
        // Rises come at 0, 100, 200 and 350 us. The fourth pulse is there for its rise, which
        // closes the 150 us period.
        poke(kDhr12r2, 3000);
        on->run_for(period / 2);
        poke(kDhr12r2, 0);
        on->run_for(period / 2);
    }
    const AnalogMeasurement m = trace.measure(2);
    EXPECT_EQ(m.min_code, 0u);
    EXPECT_EQ(m.max_code, 3000u);
    EXPECT_FALSE(m.frequency_hz);
}

// ---- the driver unit ----------------------------------------------------------------------

TEST(DacDriver, RecordsReachOnlyTheirChannelsConfigurationAndOnlyRealAlignmentsAreWritten) {
    OnBoard on(firmware_path("tests/dacdriver"));
    std::vector<std::pair<uint32_t, uint32_t>> writes; // offset, value
    // Installed before the image runs, so its first DAC write is caught. The window is the 0x400
    // bytes from the DAC's base, and reads are ignored.
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address >= kDac && access.address < kDac + 0x400)
            writes.emplace_back(access.address - kDac, access.value);
    };
    on->run_for(5 * kMs);
    // A parked core shows that the image has finished its calls, so the list is complete.
    ASSERT_EQ(on->cpu().state(), Cpu::State::Parked);
    // Order and number count as well as values. Channel 1's 0x0004 stays in the low half through
    // every channel 2 step: 0x10010004 becomes 0x103F0004 as bits 17 to 21 are added.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0x00, 0x00000FFE}, // stray bits: channel 1's BOFF, TEN, TSEL, WAVE and MAMP only
        {0x00, 0x00000004}, // replaced by TIM6 TRGO alone
        {0x00, 0x00010004}, // channel 2 on
        {0x00, 0x10010004}, // its DMA request
        {0x00, 0x103F0004}, // configured again: software trigger, buffer off, EN2 and DMAEN2 kept
        {0x00, 0x003F0004}, // DMA request off
        {0x14, 0x0123},     // DHR12R2
        {0x18, 0xABC0},     // DHR12L2
        {0x1C, 0x12},       // DHR8R2; the value 0x0C is no alignment and writes nothing
    };
    EXPECT_EQ(writes, expected);
    // Each data write replaces the code before it, so the 8-bit 0x12 written last remains, held as
    // 0x120.
    EXPECT_EQ(on->dac().held_code(2), 0x120u);
}

} // namespace
} // namespace f4sim::testing
