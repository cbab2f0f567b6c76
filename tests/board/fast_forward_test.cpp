// Fast-forwarding loops must change nothing but speed: every image and fixture runs both ways over
// the same stimulus, under each cycle model, and the pin trace, the bytes each USART sent and their
// instants, the final registers, RAM, the cycle and instruction counts all agree. A new image joins
// with one line in the table below.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include <unicorn/unicorn.h>

#include "analog_report.hpp"
#include "on_board.hpp"
#include "periph/adc.hpp"
#include "periph/dma.hpp"
#include "periph/usart.hpp"

namespace f4sim::testing {
namespace {

struct Case {
    const char *name;
    std::string path;
    Picos duration;
    std::function<void(Board &)> stimulus;
    bool skips;                  // the run has loops to skip (so the comparison is not empty)
    Level floating = Level::Low; // what undriven inputs read (Floating: random levels)
    bool crystal = true;
    uint32_t busy_wait = 0; // dualvolt's busy-wait count made this (0: the image's own)
};

void button_pattern(Board &board) {
    const PinId button{0, 0};
    const Picos at[] = {2 * kMs, 2 * kMs + 30 * kUs,  2 * kMs + 70 * kUs,
                        6 * kMs, 6 * kMs + 500 * kUs, 9 * kMs};
    Level level = Level::High;
    for (Picos t : at) {
        board.drive_at(button, level, t);
        level = level == Level::High ? Level::Low : Level::High;
    }
}

void typed_lines(Board &board) {
    board.usart(3).send("hello\r", 3 * kMs);
    board.usart(3).send("second line\n", 14 * kMs);
}

void nothing(Board &) {}

// Inputs that change between conversions, so every result the stream copies differs.
void moving_inputs(Board &board) {
    std::string error;
    board.set_analog(kPa1, *parse_analog_source("sine:0.2V..2.9V/700us", error));
    board.set_analog(kPa2, *parse_analog_source("ramp:0V..3V/1300us", error));
}

void button_at_8ms(Board &board) {
    board.drive_at(PinId{0, 0}, Level::High, 8 * kMs);
}

const Case kCases[] = {
    {"pushlight", firmware_path("pushlight"), 12 * kMs, button_pattern, true},
    {"pushlight_random_inputs", firmware_path("pushlight"), 3 * kMs, nothing, false, Level::Floating},
    {"lineecho", firmware_path("lineecho"), 30 * kMs, typed_lines, true},
    {"greeter", firmware_path("greeter"), 10 * kMs, nothing, false},
    {"blinker", firmware_path("blinker"), 50 * kMs, nothing, false},
    {"dicethrow", firmware_path("dicethrow"), 50 * kMs, nothing, false},
    {"dicethrow_no_clock", firmware_path("dicethrow"), 50 * kMs, nothing, true, Level::Low, false},
    {"dimmer", firmware_path("dimmer"), 50 * kMs, nothing, false},
    {"dualvolt", firmware_path("dualvolt"), 50 * kMs, nothing, true},
    // Whole busy-waits (about 3.6 ms each) and the lines after them, the converter running throughout.
    {"dualvolt_lines", firmware_path("dualvolt"), 25 * kMs, moving_inputs, true, Level::Low, true, 120000},
    {"dualvolt_random_inputs", firmware_path("dualvolt"), 12 * kMs, nothing, true, Level::Floating, true,
     120000},
    // A line typed while the busy-wait runs: each byte's receive interrupt comes mid-loop.
    {"dualvolt_typed", firmware_path("dualvolt"), 12 * kMs, typed_lines, true, Level::Low, true, 120000},
    {"levelset", firmware_path("levelset"), 50 * kMs, nothing, false},
    {"monovolt", firmware_path("monovolt"), 50 * kMs, nothing, false},
    {"pulsebank", firmware_path("pulsebank"), 50 * kMs, nothing, false},
    {"wavetable", firmware_path("wavetable"), 50 * kMs, nothing, false},
    {"busyloop", firmware_path("tests/busyloop"), 3 * kMs, nothing, true},
    {"dacdriver", firmware_path("tests/dacdriver"), 3 * kMs, nothing, false},
    {"sbrkcheck", firmware_path("tests/sbrkcheck"), 3 * kMs, nothing, false},
    {"spinloop", firmware_path("tests/spinloop"), 3 * kMs, nothing, false},
    {"bootcheck", firmware_path("tests/bootcheck"), 3 * kMs, nothing, false},
    {"loops", fixture_path("loops"), 20 * kMs, nothing, true},
    {"polls", fixture_path("polls"), 10 * kMs, button_at_8ms, true},
    {"systick", fixture_path("systick"), 2 * kMs, nothing, false},
    {"cpacr_loop", fixture_path("cpacr_loop"), 2 * kMs, nothing, true},
    {"ram_code", fixture_path("ram_code"), 1 * kMs, nothing, false},
    {"stack_overflow", fixture_path("stack_overflow"), 1 * kMs, nothing, false},
    {"fp_fault", fixture_path("fp_fault"), 1 * kMs, nothing, false},
    {"sleep_wfi", fixture_path("sleep_wfi"), 2 * kMs, nothing, false},
    {"sleep_wfe", fixture_path("sleep_wfe"), 2 * kMs, nothing, false},
    {"page_loops", fixture_path("page_loops"), 10 * kMs, nothing, true},
    {"divide_loops", fixture_path("divide_loops"), 2 * kMs, nothing, true},
    {"cold_loop", fixture_path("cold_loop"), 10 * kMs, nothing, true},
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

struct Outcome {
    std::vector<std::tuple<Picos, int, Level>> pins;
    std::vector<std::tuple<int, Picos, Picos, uint32_t>> uart;
    std::vector<uint32_t> registers;
    std::vector<uint8_t> sram;
    uint64_t cycles = 0, instructions = 0, skipped = 0, served_in_quantum = 0, deferrals = 0;
    Cpu::State state = Cpu::State::Running;
    std::vector<std::string> warnings;
    // Each converter's status and record, each stream's registers and count of transfers.
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t, Picos, std::map<int, unsigned>>> adc;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint64_t>> dma;
};

Outcome run(const Case &c, CycleModel model, bool fast_forward, bool events_in_quantum = true,
            bool quiet_behind_loops = true) {
    BoardConfig config;
    config.quiet_behind_loops = quiet_behind_loops;
    config.cycle_model = model;
    config.fast_forward = fast_forward;
    config.events_in_quantum = events_in_quantum;
    config.floating_reads_as = c.floating;
    config.crystal = c.crystal;
    OnBoard on(c.path, config);
    if (c.busy_wait) {
        EXPECT_EQ(shorten_busy_waits(on, 100000000, c.busy_wait), 1);
    }
    c.stimulus(on.board());
    on->run_for(c.duration);
    Outcome out;
    for (const PinChange &change : on->trace().changes())
        out.pins.emplace_back(change.time, change.pin.index(), change.level);
    for (int n = 1; n <= 6; ++n)
        for (const UartByte &byte : on->usart(n).transmitted())
            out.uart.emplace_back(n, byte.start, byte.end, byte.value);
    for (int r : {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5,
                  UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                  UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR})
        out.registers.push_back(on->cpu().reg(r));
    out.sram = on->memory().sram;
    out.cycles = on->cpu().cycles();
    out.instructions = on->cpu().instructions();
    out.skipped = on->cpu().skipped_passes();
    out.served_in_quantum = on->cpu().events_served_in_quantum();
    out.deferrals = on->cpu().quiet_deferrals();
    out.state = on->cpu().state();
    out.warnings = on->warnings();
    for (int n = 1; n <= Adc::kConverters; ++n) {
        const Adc::Stats &stats = on->adc().stats(n);
        out.adc.emplace_back(on->adc().status(n), stats.conversions, stats.overruns, stats.last_end,
                             stats.last_code);
    }
    for (int n = 1; n <= 2; ++n)
        for (int s = 0; s < Dma::kStreams; ++s)
            out.dma.emplace_back(on->dma(n).cr(s), on->dma(n).ndtr(s), on->dma(n).flags(s),
                                 on->dma(n).transfers(s));
    return out;
}

// Everything but the counts of work skipped.
void expect_alike(const Outcome &got, const Outcome &want) {
    EXPECT_EQ(got.pins, want.pins);
    EXPECT_EQ(got.uart, want.uart);
    EXPECT_EQ(got.registers, want.registers);
    EXPECT_TRUE(got.sram == want.sram);
    EXPECT_EQ(got.cycles, want.cycles);
    EXPECT_EQ(got.instructions, want.instructions);
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.warnings, want.warnings);
    EXPECT_EQ(got.adc, want.adc);
    EXPECT_EQ(got.dma, want.dma);
}

class FastForward : public ::testing::TestWithParam<std::tuple<Case, CycleModel>> {};

TEST_P(FastForward, ChangesNothingButSpeed) {
    const auto &[c, model] = GetParam();
    const Outcome slow = run(c, model, false), fast = run(c, model, true);
    EXPECT_EQ(slow.skipped, 0u);
    if (c.skips) {
        EXPECT_GT(fast.skipped, 0u);
    }
    expect_alike(fast, slow);
}

// Events served from the block hook without ending the quantum (a conversion moved into RAM, a
// timer's update), and quiet background work left for later while a loop that cannot see it runs:
// the same run with every such event ending its quantum instead. Every pass runs, so every event
// meets the core mid-loop; the interrupts of the images that take them (blinker, lineecho,
// systick) are events served there too, whose quantum then ends.
TEST_P(FastForward, ServingEventsInsideTheQuantumChangesNothing) {
    const auto &[c, model] = GetParam();
    const Outcome stopping = run(c, model, false, false), serving = run(c, model, false, true),
                  served_only = run(c, model, false, true, false);
    EXPECT_EQ(stopping.served_in_quantum, 0u);
    const std::string name = c.name;
    if (name == "dualvolt" || name == "pulsebank" || name == "wavetable" || name == "greeter") {
        EXPECT_GT(served_only.served_in_quantum, 0u);
    }
    // dualvolt's busy-waits touch one RAM word: its conversions are left for later while they run.
    EXPECT_EQ(stopping.deferrals + served_only.deferrals, 0u);
    if (name.rfind("dualvolt", 0) == 0) {
        EXPECT_GT(serving.deferrals, 0u);
    }
    expect_alike(serving, stopping);
    expect_alike(served_only, stopping);
}

INSTANTIATE_TEST_SUITE_P(Images, FastForward,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(CycleModel::Simple, CycleModel::M4)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == CycleModel::M4 ? "_m4" : "_simple");
                         });

} // namespace
} // namespace f4sim::testing

namespace f4sim::testing {
namespace {

// While a debugger's instruction hook runs, every pass of a loop runs: a watch on a word a loop
// the board would otherwise solve stores on every pass halts the core in front of each store.
TEST(FastForwardOff, AWatchedWordInALoopStopsEveryPass) {
    OnBoard on(fixture_path("loops"));
    // Into the loop that stores 2, 4, 6, ... 8000 to `after` (at 16 MHz it lasts a millisecond or two).
    const uint32_t after = on->symbol_address("after");
    while (!(on->read32(after) >= 2 && on->read32(after) < 7000) && on->now() < 50 * kMs)
        on->run_for(100 * kUs);
    ASSERT_LT(on->read32(after), 7000u);
    Cpu::DebugControl control;
    control.watches.push_back({after, 4, Cpu::DebugWatch::Kind::Write, on->read_bytes(after, 4)});
    on->cpu().attach_debugger(&control);
    uint32_t previous = on->read32(after);
    for (int hit = 0; hit < 4; ++hit) {
        on->cpu().debug_resume();
        on->run_for(1 * kMs);
        ASSERT_TRUE(on->cpu().debug_halted());
        EXPECT_EQ(control.reason, Cpu::DebugControl::Reason::Watchpoint);
        EXPECT_EQ(control.hit_address, after);
        // In front of the store: the word holds what the pass before stored.
        EXPECT_EQ(on->read32(after), previous + (hit ? 2 : 0));
        previous = on->read32(after);
    }
    on->cpu().attach_debugger(nullptr);
}

} // namespace
} // namespace f4sim::testing
