// The two cycle models on short runs of code (tests/fixtures/m4_timing.S) that time themselves with
// the DWT's cycle counter: under M4 each run takes the sum of the Cortex-M4 TRM's costs of its
// instructions, worked out below; under Simple, one cycle per instruction. The two reads of a run
// often share a block with other accesses, so the counts are also the model's mid-block ones.
#include <gtest/gtest.h>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

struct Run {
    const char *what;
    uint32_t m4, simple;
};

// Each run's first read (LDR, 2: the NOP before it keeps it from pipelining) and the MOVS after it
// (1) are counted; its second read is not (the count is taken in front of it). So every run starts
// with 3 cycles of 2 instructions.
const Run kRuns[] = {
    // adds 1, muls 1, mla 1 (the M4 multiplies in one cycle), ldr 2, ldr 1 (pipelined after a
    // load), str 1, push {2 regs} 1+2, pop 1+2, ldrd 1+2
    {"data processing, multiplies, loads and stores", 3 + 1 + 1 + 1 + 2 + 1 + 1 + 3 + 3 + 3, 2 + 9},
    // movw 1; 1000 passes of subs 1, bne 1, 999 of them taken with a refill of 1 (a 16-bit target)
    {"a loop back to a 16-bit instruction", 3 + 1 + 1000 * 2 + 999 * 1, 2 + 1 + 1000 * 2},
    // movw 1, b.n 1 + P; 1000 passes of subs.w, bne, 999 taken; each refill 2: the 32-bit target
    // straddles a word and needs two fetches
    {"a loop back to a 32-bit instruction across a word", 3 + 1 + 3 + 1000 * 2 + 999 * 2, 2 + 2 + 1000 * 2},
    // movw 1, movs 1, udiv 1000/10 (quotient 100: 7 bits, 1 + 3 steps), movs, subs, movs 3,
    // udiv 0xFFFFFFFF/1 (32 bits: 1 + 11)
    {"divisions whose operands the block computes", 3 + 2 + 4 + 3 + 12, 2 + 7},
    // ldr 2, movs 1, udiv 1000/10 4 (from its quotient, after the block), b 1 + P 1
    {"a division of a loaded value", 3 + 2 + 1 + 4 + 2, 2 + 4},
    // movs 1, cmp 1, it 1, ldrne 2, b 1 + P 1: an instruction of an IT block counts as if its
    // condition passed, whether it does or not
    {"a conditional load that does not run", 3 + 3 + 2 + 2, 2 + 5},
    {"a conditional load that runs", 3 + 3 + 2 + 2, 2 + 5},
    // svc and entry 12 (the SVC has no cycles of its own), handler: cbz taken 1 + P 1 (to BX),
    // bx lr and return 10 (the returning BX inside them, no refill)
    {"SVC: exception entry and return", 3 + 12 + 2 + 10, 2 + 1 + 2},
    // svc and entry 12, handler: cbz not taken 1, str 1 (pends PendSV), bx lr and tail-chain 6,
    // PendSV's bx lr and return 10
    {"SVC whose return tail-chains into PendSV", 3 + 12 + 2 + 6 + 10, 2 + 1 + 3 + 1},
    // ldr 2, movs 1, udiv 1000/10 4 (from its operands after the block: MLS overwrote the
    // quotient), mls 1, b 1 + P 1
    {"a remainder of a loaded value", 3 + 2 + 1 + 4 + 1 + 2, 2 + 5},
};

TEST(CycleModel, RunsTakeTheManualsCostsUnderM4AndOneCycleEachUnderSimple) {
    for (const CycleModel model : {CycleModel::M4, CycleModel::Simple})
        for (const bool fast_forward : {false, true}) {
            SCOPED_TRACE(std::string(model == CycleModel::M4 ? "m4" : "simple") +
                         (fast_forward ? ", loops solved" : ", every pass run"));
            BoardConfig config;
            config.cycle_model = model;
            config.fast_forward = fast_forward;
            OnBoard board(fixture_path("m4_timing"), config);
            board->run_for(1 * kMs);
            ASSERT_EQ(board.word_at("done"), 1u);
            for (uint32_t i = 0; i < sizeof kRuns / sizeof kRuns[0]; ++i)
                EXPECT_EQ(board.word_at("results", i),
                          model == CycleModel::M4 ? kRuns[i].m4 : kRuns[i].simple)
                    << kRuns[i].what;
            EXPECT_EQ(board->cpu().skipped_passes() > 0, fast_forward) << "the countdowns solved, or all run";
        }
}


// A core asleep or parked counts its clock's cycles, however the models' events cut its idle time
// into spans: 10 ms at 168 MHz are 1 680 000 cycles whether a PWM timer (dimmer), a DAC's timer and
// DMA (wavetable) or a timer and DMA 10.5 million times a second (pulsebank) end spans meanwhile.
TEST(IdleCycles, AnIdleCoreCountsItsClockWhateverEndsItsSpans) {
    for (const char *image : {"dimmer", "wavetable", "pulsebank"}) {
        OnBoard on(firmware_path(image));
        on->run_until(10 * kPicosPerSecond / 1000);
        const uint64_t at_10ms = on->cpu().cycles();
        on->run_until(20 * kPicosPerSecond / 1000);
        EXPECT_EQ(on->cpu().cycles() - at_10ms, 1'680'000u) << image;
    }
}

// An interrupt that comes while a core is back asleep (SLEEPONEXIT) is a new entry, 12 cycles from
// wherever its clock stands, even when it comes within the clock cycle the return ended in: no time
// passed for the core then, but it did return and sleep, so there is no tail-chain to count.
TEST(IdleCycles, AWakeRightAfterAReturnToSleepIsAnEntry) {
    constexpr Picos kFirstWake = 3 * kPicosPerSecond / 1000 + 1'234'567;
    struct Edge {
        Picos at = 0;
        uint64_t cycles = 0;
    };
    // SysTick pended at kFirstWake, and at `second` if given; the return after the first handler,
    // and the next entry after that.
    auto run = [](Picos second, Edge &returned, Edge &entered) {
        OnBoard on(firmware_path("tests/coreregs"));
        on->run_until(2 * kPicosPerSecond / 1000);
        uint32_t scr = 0;
        ASSERT_TRUE(on->debug_read(0xE000ED10, 4, scr));
        ASSERT_TRUE(on->debug_write(0xE000ED10, 4, scr | 2)); // SCR.SLEEPONEXIT
        on->on_exception = [&](int number) {
            const Edge now{on->cpu().now(), on->cpu().cycles()};
            if (number == 0 && returned.at == 0 && now.at > kFirstWake)
                returned = now;
            else if (number == 15 && returned.at != 0 && entered.at == 0)
                entered = now;
        };
        Timer first([&] { on->exceptions().set_pending(15); }), again([&] { on->exceptions().set_pending(15); });
        on->scheduler().arm(first, kFirstWake);
        if (second)
            on->scheduler().arm(again, second);
        on->run_until(kFirstWake + 2 * kPicosPerSecond / 1'000'000);
    };
    Edge returned, entered, unused;
    run(0, returned, unused);
    ASSERT_NE(returned.at, 0) << "the first handler never returned";
    for (const Picos after : {Picos{1}, Picos{500}, Picos{50'000}}) {
        Edge returned_again, second_entry;
        run(returned.at + after, returned_again, second_entry);
        ASSERT_EQ(returned_again.cycles, returned.cycles);
        ASSERT_NE(second_entry.at, 0) << after;
        EXPECT_GE(second_entry.cycles, returned.cycles + 12) << after;
        EXPECT_GE(second_entry.at, returned.at + after) << after;
        EXPECT_LT(second_entry.at, returned.at + after + kPicosPerSecond / 1'000'000) << after;
    }
}

} // namespace
} // namespace f4sim::testing
