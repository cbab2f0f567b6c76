// The virtual board's core against small hand-written images: faults land where they land on the
// chip, exceptions stack and unstack the full context, SysTick keeps its period.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include <unicorn/unicorn.h>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kNoCp = 1u << 19, kForced = 1u << 30, kPreciseBusError = 1u << 9;

// The return address the core stacked on exception entry (frame word 6).
uint32_t stacked_pc(OnBoard &on) {
    return on->read32(on->cpu().reg(UC_ARM_REG_SP) + 24);
}

TEST(CoreFaults, FpuInstructionBeforeCpacrEscalatesToHardFault) {
    OnBoard on(fixture_path("fp_fault"));
    on->run_for(10 * kUs);
    EXPECT_EQ(on->cpu().pc(), on->symbol_address("hard_fault"));
    EXPECT_EQ(on->cpu().state(), Cpu::State::Faulted);
    EXPECT_EQ(stacked_pc(on), on->symbol_address("fp_instruction"));
    EXPECT_TRUE(on->cpu().fault_status().cfsr & kNoCp);
    EXPECT_TRUE(on->cpu().fault_status().hfsr & kForced);
    // The instruction did not run.
    EXPECT_EQ(on->cpu().reg(UC_ARM_REG_S0), 0u);
}

TEST(CoreFaults, FpuInstructionFaultsAsUsageFaultWhenThatIsEnabled) {
    OnBoard on(fixture_path("fp_usage_fault"));
    on->run_for(10 * kUs);
    EXPECT_EQ(on->cpu().pc(), on->symbol_address("usage_fault"));
    EXPECT_EQ(stacked_pc(on), on->symbol_address("fp_instruction"));
    EXPECT_FALSE(on->cpu().fault_status().hfsr & kForced);
}

TEST(CoreFaults, UnmappedLoadIsABusFaultReportedWithItsPlace) {
    OnBoard on(fixture_path("bus_fault"));
    on->run_for(10 * kUs);
    EXPECT_EQ(on->cpu().pc(), on->symbol_address("hard_fault"));
    EXPECT_EQ(on->cpu().state(), Cpu::State::Faulted);
    EXPECT_TRUE(on->cpu().fault_status().cfsr & kPreciseBusError);
    EXPECT_EQ(on->cpu().fault_status().bfar, 0x60000000u);
    const std::string report = on->cpu().fault_report();
    EXPECT_NE(report.find("read of unmapped address 0x60000000"), std::string::npos) << report;
    EXPECT_NE(report.find("bad_load"), std::string::npos) << report;
}

TEST(CoreExceptions, SysTickInterruptsPreserveIntegerAndFpuContext) {
    OnBoard on(fixture_path("systick"));
    on->run_for(1 * kMs);
    // 16 MHz internal oscillator, reload 999: one interrupt every 1000 cycles, 16 per millisecond.
    const uint32_t ticks = on.word_at("ticks");
    EXPECT_GE(ticks, 15u);
    EXPECT_LE(ticks, 16u);
    EXPECT_EQ(on.word_at("corrupted"), 0u);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Running);
    // Entry and return balance: the stack is back where the main loop keeps it.
    EXPECT_EQ(on->cpu().reg(UC_ARM_REG_SP) % 8, 0u);
    EXPECT_EQ(on->exceptions().active_count(), 0);
}

TEST(CoreWatch, StackBelowItsArrayAndUnmodelledRegistersAreReportedAndAParkedCoreIdles) {
    OnBoard on(fixture_path("stack_overflow"));
    on->run_for(1 * kMs);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Parked);
    EXPECT_EQ(on->cpu().pc(), on->symbol_address("park"));
    EXPECT_LE(on->cpu().lowest_sp(), 0x20000F00u);
    const auto &warnings = on->warnings();
    auto said = [&](const std::string &text) {
        return std::any_of(warnings.begin(), warnings.end(),
                           [&](const std::string &w) { return w.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(said("stack overflow: SP 0x20000ffc went below pulStack (0x20001000)"));
    EXPECT_TRUE(said("unmodelled register 0x40007c00 read"));
    // Parked: time passes, nothing executes.
    const uint64_t executed = on->cpu().instructions();
    on->run_for(1 * kMs);
    EXPECT_EQ(on->cpu().instructions(), executed);
    EXPECT_EQ(on->cpu().cycles(), 32'000u);
}

// Stores to a RAM page without translated code skip unicorn's code check; once the page holds
// code, a store to it must still make the core run what was written.
class CoreCode : public ::testing::TestWithParam<const char *> {};

TEST_P(CoreCode, CodeRewrittenInRamRunsAsRewritten) {
    OnBoard on(fixture_path(GetParam()));
    on->run_for(100 * kUs);
    EXPECT_EQ(on.word_at("results", 0), 1u);
    EXPECT_EQ(on.word_at("results", 1), 2u);
    EXPECT_EQ(on->cpu().pc(), on->symbol_address("park"));
}

INSTANTIATE_TEST_SUITE_P(Pages, CoreCode, ::testing::Values("ram_code", "ram_data_then_code"));

TEST(CoreModel, TheCoreIsACortexM4WithoutTheStackLimitsOfArmv8M) {
    OnBoard on(fixture_path("m4_model"));
    on->run_for(20 * kUs);
    EXPECT_EQ(on.word_at("results", 0), 0u); // no MSPLIM to read back
    EXPECT_EQ(on.word_at("results", 1), 1u); // the push below it did not fault
    EXPECT_EQ(on->cpu().pc(), on->symbol_address("park"));
    EXPECT_EQ(on->cpu().state(), Cpu::State::Parked);
}

TEST(CoreTiming, ARegisterWriteHappensAtItsInstruction) {
    OnBoard on(fixture_path("access_timing"));
    on->run_for(20 * kUs);
    const auto edges = on->trace().changes_of(PinId{3, 12});
    ASSERT_EQ(edges.size(), 3u); // configured low, set, reset
    EXPECT_EQ(edges[1].level, Level::High);
    EXPECT_EQ(edges[2].level, Level::Low);
    // str, b, five nops, str: 7 cycles of the 16 MHz internal oscillator.
    EXPECT_EQ(edges[2].time - edges[1].time, 7 * kPicosPerSecond / 16'000'000);
}

// A quantum may end at any block boundary (a timer, a register access): ending one at every
// boundary of a loop with write-back addressing must not run any instruction twice, whatever CPACR
// says and however often it changes.
TEST(CoreQuanta, EndingAQuantumAtEveryBlockBoundaryRunsEachInstructionOnce) {
    OnBoard on(fixture_path("cpacr_loop"));
    const Picos cycle = kPicosPerSecond / 16'000'000;
    std::deque<Timer> every_cycle;
    for (Picos t = cycle; t < 1 * kMs; t += cycle) {
        every_cycle.emplace_back([] {});
        on->schedule(every_cycle.back(), t);
    }
    on->run_for(1 * kMs);
    EXPECT_EQ(on.word_at("copies"), 41u);
    EXPECT_EQ(on.word_at("errors"), 0u);
    // The last loop, translated while CPACR granted the FPU, runs after it denies it again; the
    // run still ends on time (within a block) and the FPU instruction after it, whose block ran
    // while CPACR granted the FPU, faults.
    EXPECT_LE(on->cpu().cycles(), 16'000u + 4);
    on->run_for(20 * kMs);
    EXPECT_EQ(on->cpu().pc(), on->symbol_address("hard_fault"));
    EXPECT_EQ(stacked_pc(on), on->symbol_address("fp_after_deny"));
    EXPECT_TRUE(on->cpu().fault_status().cfsr & kNoCp);
}

// Code rewritten where it already ran (a debugger's load or memory write into flash) runs and is
// timed as written. spinloop's loop (adds, eors, adds, b) costs 5 cycles a pass under the M4 model;
// with its EORS replaced by LDR r1, [sp] (2 cycles, the same length, so the blocks stay as they
// were) it costs 6.
TEST(CoreCode, CodeRewrittenAfterItRanIsTimedAsWritten) {
    BoardConfig config;
    config.fast_forward = false; // every pass runs
    OnBoard on(firmware_path("tests/spinloop"), config);
    const uint16_t loop[] = {0x3001, 0x4041, 0x3103, 0xE7FB};
    uint8_t *code = nullptr;
    for (uint32_t at = on->symbol_address("main"); !code && at < on->symbol_address("main") + 64; at += 2)
        if (uint8_t *bytes = on->memory().host(at, sizeof loop);
            bytes && std::memcmp(bytes, loop, sizeof loop) == 0)
            code = bytes;
    ASSERT_NE(code, nullptr);
    const auto cycles_per_pass = [&] {
        on->run_for(1 * kMs);
        const uint64_t cycles = on->cpu().cycles(), instructions = on->cpu().instructions();
        on->run_for(1 * kMs);
        return static_cast<double>(on->cpu().cycles() - cycles) * 4 /
               static_cast<double>(on->cpu().instructions() - instructions);
    };
    EXPECT_EQ(cycles_per_pass(), 5.0);
    const uint16_t load = 0x9900; // ldr r1, [sp, #0]
    std::memcpy(code + 2, &load, 2);
    on->cpu().code_changed(on->symbol_address("main"), 64);
    EXPECT_EQ(cycles_per_pass(), 6.0);
}

// WFI and WFE sleep until an interrupt wakes the core: time passes, nothing executes, and each
// SysTick interrupt (every 10000 cycles) wakes the loop once. YIELD and SEV are hints, not faults.
// Exception entry and return set the event register, so after each interrupt WFE passes once
// without sleeping.
struct Sleeper {
    const char *fixture;
    uint32_t wakes_per_tick, extra_wakes;
};
class CoreSleep : public ::testing::TestWithParam<Sleeper> {};

TEST_P(CoreSleep, SleepsUntilAnInterruptWakesTheCore) {
    OnBoard on(fixture_path(GetParam().fixture));
    // 165000 cycles of the 16 MHz internal oscillator: an interrupt every 10000, the core asleep
    // (half a period after the last) when the run ends.
    on->run_for(10 * kMs + 5000 * kPicosPerSecond / 16'000'000);
    const uint32_t ticks = on.word_at("ticks");
    EXPECT_GE(ticks, 16u);
    EXPECT_EQ(on.word_at("wakes"), ticks * GetParam().wakes_per_tick + GetParam().extra_wakes);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Sleeping);
    EXPECT_EQ(on->cpu().pc(), on->symbol_address("idle") + 2);
    EXPECT_LT(on->cpu().instructions(), ticks * 30 + 40); // only the handler and the loop's passes ran
    EXPECT_EQ(on->cpu().cycles(), 165'000u);
}

// WFI wakes for an interrupt PRIMASK masks too, without taking it: once SysTick is pending, every
// WFI passes at once.
TEST(CoreSleepMasked, WfiWakesForAMaskedInterruptWithoutTakingIt) {
    OnBoard on(fixture_path("sleep_masked"));
    on->run_for(5 * kMs);
    EXPECT_EQ(on.word_at("ticks"), 0u);
    EXPECT_GT(on.word_at("wakes"), 1000u);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Running);
    EXPECT_TRUE(on->exceptions().pending(15));
}

INSTANTIATE_TEST_SUITE_P(Hints, CoreSleep,
                         ::testing::Values(Sleeper{"sleep_wfi", 1, 0}, Sleeper{"sleep_wfe", 2, 0}),
                         [](const auto &info) { return std::string(info.param.fixture); });

} // namespace
} // namespace f4sim::testing
