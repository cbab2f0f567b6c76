// Flash wait states and the ART accelerator as firmware sees them: tests/fixtures/flash_waits.S
// times four kernels with DWT_CYCCNT at 168 MHz with LATENCY 5, from flash and from a copy in
// SRAM, under four FLASH_ACR settings, both caches reset before every run. Code in SRAM runs with
// no wait state, so a kernel's cycles from flash less those of its copy are the waits the flash
// cost it; each expected figure below is worked out from LATENCY and the lines the kernel spans.
#include <gtest/gtest.h>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kLatency = 5;
constexpr uint32_t kPrften = 1u << 8, kIcen = 1u << 9, kDcen = 1u << 10;
constexpr uint32_t kSettings[] = {kLatency | kIcen | kDcen, kLatency | kPrften | kIcen | kDcen, kLatency,
                                  kLatency | kPrften};
enum Kernel { kFits, kBig, kLiteral, kSplit, kKernels };
enum Run { kFlash1, kFlash10, kSram1, kSram10, kRuns };

struct Timings {
    uint32_t cycles[4][kKernels][kRuns];
    uint32_t to_read[4][kKernels][kRuns]; // split: cycles to its own read of the counter
    uint32_t lines[kKernels];             // the code lines each kernel spans
    uint64_t skipped_passes;
};

Timings measure(bool fast_forward, CycleModel model = CycleModel::M4) {
    BoardConfig config;
    config.cycle_model = model;
    config.fast_forward = fast_forward;
    OnBoard board(fixture_path("flash_waits"), config);
    board->run_for(2 * kMs);
    EXPECT_EQ(board.word_at("finished"), 1u);
    Timings t{};
    uint32_t index = 0;
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < kKernels; ++k)
            for (int r = 0; r < kRuns; ++r) {
                t.cycles[s][k][r] = board.word_at("results", index++);
                t.to_read[s][k][r] = board.word_at("results", index++);
            }
    const char *names[] = {"fits", "big", "literal", "split"};
    for (int k = 0; k < kKernels; ++k) {
        const std::string name = names[k];
        const uint32_t end =
            k == kLiteral ? board->symbol_address("literal_word") : board->symbol_address(name + "_end");
        t.lines[k] = (end - board->symbol_address(name) + 15) / 16;
    }
    t.skipped_passes = board->cpu().skipped_passes();
    return t;
}

TEST(FlashWaits, EachRunFromFlashCostsTheWaitsItsLinesAndSettingsGive) {
    const Timings t = measure(false);
    ASSERT_EQ(t.lines[kFits], 4u);
    ASSERT_EQ(t.lines[kBig], 70u);
    ASSERT_EQ(t.lines[kLiteral], 1u);
    ASSERT_EQ(t.lines[kSplit], 3u);
    const uint32_t fits = t.lines[kFits], big = t.lines[kBig], split = t.lines[kSplit], L = kLatency;
    // Waits of 1 and of 10 passes for each setting and kernel. The harness calls each kernel from
    // SRAM, so its first line always misses; after that a line costs nothing when the core is
    // still in it, when the instruction cache holds it, or (PRFTEN) when it follows the line
    // before. The instruction cache keeps 64 lines, the data cache 8. `split` runs once however
    // many passes it is given: straight through its three lines.
    struct Expected {
        uint32_t one, ten;
    };
    const Expected expected[4][kKernels] = {
        // ICEN, DCEN: a loop that fits misses each line once, then runs from the cache; the big
        // one evicts each line before coming back to it and misses all of them every pass; the
        // literal misses once in the data cache.
        {{fits * L, fits * L}, {big * L, 10 * big * L}, {2 * L, 2 * L}, {split * L, split * L}},
        // ... and PRFTEN: straight-line code misses only where it is entered: the first line, and
        // in the big loop each pass's branch back to its first line (evicted by then).
        {{L, L}, {L, 10 * L}, {2 * L, 2 * L}, {L, L}},
        // The accelerator off: every line on every pass; the literal loop stays inside its line,
        // so there only the literal costs, every pass.
        {{fits * L, 10 * fits * L}, {big * L, 10 * big * L}, {L + L, L + 10 * L}, {split * L, split * L}},
        // Prefetch only: each pass's first line, and the literal every pass.
        {{L, 10 * L}, {L, 10 * L}, {L + L, L + 10 * L}, {L, L}},
    };
    const char *kernels[] = {"fits", "big", "literal", "split"};
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < kKernels; ++k) {
            SCOPED_TRACE(std::string("ACR ") + hex32(kSettings[s]) + ", " + kernels[k]);
            const uint32_t *c = t.cycles[s][k];
            EXPECT_EQ(c[kFlash1] - c[kSram1], expected[s][k].one);
            EXPECT_EQ(c[kFlash10] - c[kSram10], expected[s][k].ten);
            // SRAM is zero-wait whatever ACR says: its runs match those of the first setting.
            EXPECT_EQ(c[kSram1], t.cycles[0][k][kSram1]);
            EXPECT_EQ(c[kSram10], t.cycles[0][k][kSram10]);
        }
    // A read of the counter in split's first line comes before its other lines are fetched: it
    // sees only the first line's waits, whichever setting.
    for (int s = 0; s < 4; ++s) {
        SCOPED_TRACE(std::string("ACR ") + hex32(kSettings[s]) + ", split's own read");
        EXPECT_EQ(t.to_read[s][kSplit][kFlash1] - t.to_read[s][kSplit][kSram1], L);
    }
    // The loop that fits is wait-free from its second pass: nine more passes cost what they cost
    // in SRAM. With the caches off it runs visibly slower.
    const uint32_t *cached = t.cycles[0][kFits], *uncached = t.cycles[2][kFits];
    EXPECT_EQ(cached[kFlash10] - cached[kFlash1], cached[kSram10] - cached[kSram1]);
    EXPECT_GT(uncached[kFlash10], cached[kFlash10] + 9 * fits * L - 1);
}

// The solver takes on a loop only while its lines are resident: the passes it skips cost no waits.
TEST(FlashWaits, SolvedPassesCostWhatRunPassesCost) {
    const Timings solved = measure(true), run = measure(false);
    EXPECT_GT(solved.skipped_passes, 0u);
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < kKernels; ++k)
            for (int r = 0; r < kRuns; ++r)
                EXPECT_EQ(solved.cycles[s][k][r], run.cycles[s][k][r]) << s << " " << k << " " << r;
}

TEST(FlashWaits, TheSimpleModelHasNone) {
    const Timings t = measure(true, CycleModel::Simple);
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < kKernels; ++k) {
            EXPECT_EQ(t.cycles[s][k][kFlash1], t.cycles[s][k][kSram1]) << s << " " << k;
            EXPECT_EQ(t.cycles[s][k][kFlash10], t.cycles[s][k][kSram10]) << s << " " << k;
        }
}

TEST(FlashWaits, AcrWritesTheChipDoesNotAllowAreWarnedAbout) {
    BoardConfig config;
    config.cycle_model = CycleModel::M4;
    OnBoard board(fixture_path("flash_waits"), config);
    board->run_for(2 * kMs);
    ASSERT_EQ(board.word_at("finished"), 1u);
    EXPECT_EQ(board.word_at("acr_after"), kLatency | kIcen | kDcen) << "ICRST not taken";
    ASSERT_EQ(board->warnings().size(), 1u);
    EXPECT_NE(board->warnings()[0].find("FLASH_ACR.ICRST written while the instruction cache is enabled"),
              std::string::npos)
        << board->warnings()[0];
    const FlashTiming::Settings settings = board->cpu().flash_timing().settings();
    EXPECT_EQ(settings.latency, kLatency);
    EXPECT_TRUE(settings.icache && settings.dcache && !settings.prefetch);
    // Too few wait states for 168 MHz, set by an ACR write rather than by a clock change.
    board.poke(0x40023C00, 4 | kIcen | kDcen);
    ASSERT_EQ(board->warnings().size(), 2u);
    EXPECT_NE(board->warnings()[1].find("flash latency of 4 wait states is too short for HCLK 168000000 Hz"),
              std::string::npos)
        << board->warnings()[1];
}

} // namespace
} // namespace f4sim::testing
