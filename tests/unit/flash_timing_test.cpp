// The flash interface's wait states and the ART accelerator on their own: loops given as the
// lines their blocks span, entered pass after pass as the CPU enters them.
#include <gtest/gtest.h>

#include <vector>

#include "core/flash_timing.hpp"
#include "core/memory.hpp"

namespace f4sim {
namespace {

using Settings = FlashTiming::Settings;
constexpr uint32_t kLatency = 5; // 168 MHz at 2.7-3.6 V

// A loop of `blocks` blocks, each `lines` lines long and starting `stride` lines after the one
// before (stride == lines: straight-line code; more: each block is reached by a taken branch),
// the last branching back to the first.
struct Loop {
    uint32_t blocks, lines, stride;
    std::vector<uint32_t> literals; // lines the first block's literal loads read

    // Wait states of one pass, the core coming from `previous` (the last line fetched).
    uint32_t pass(FlashTiming &flash, uint32_t &previous) const {
        uint32_t waits = 0;
        for (uint32_t b = 0; b < blocks; ++b) {
            const uint32_t first = b * stride, last = first + lines - 1;
            waits += flash.enter(first, last, previous, b == 0 ? literals : std::vector<uint32_t>{}).waits;
            previous = last;
        }
        return waits;
    }
    std::vector<uint32_t> all_lines() const {
        std::vector<uint32_t> all;
        for (uint32_t b = 0; b < blocks; ++b)
            for (uint32_t l = 0; l < lines; ++l)
                all.push_back(b * stride + l);
        return all;
    }
};

struct Case {
    const char *what;
    Loop loop;
    Settings settings;
    uint32_t first_pass, later_passes; // wait states
};

// Each figure is LATENCY times the misses of a pass: a line is free when it is the one being
// executed, in the instruction cache, or (prefetch on) the line after the previous one.
// clang-format off
const Case kCases[] = {
    // 10 lines of straight code, a loop that fits the 64-line cache: every line misses once.
    {"fits, no prefetch", {1, 10, 10, {}}, {kLatency, false, true, false}, 10 * kLatency, 0},
    // ... with prefetch only the first line of the first pass misses.
    {"fits, prefetch", {1, 10, 10, {}}, {kLatency, true, true, false}, kLatency, 0},
    // 65 lines in a 64-line round-robin cache: each line is evicted before the loop is back to it.
    {"65 lines, no prefetch", {5, 13, 13, {}}, {kLatency, false, true, false}, 65 * kLatency, 65 * kLatency},
    // ... with prefetch the straight run is covered; the branch back to the evicted first line is not.
    {"65 lines, prefetch", {5, 13, 13, {}}, {kLatency, true, true, false}, kLatency, kLatency},
    // 70 one-line blocks each reached by a taken branch: the prefetch buffer never holds the target.
    {"70 branch targets, prefetch", {70, 1, 2, {}}, {kLatency, true, true, false}, 70 * kLatency,
     70 * kLatency},
    {"60 branch targets, prefetch", {60, 1, 2, {}}, {kLatency, true, true, false}, 60 * kLatency, 0},
    // Caches off: every line fetched anew, by prefetch or with LATENCY.
    {"caches off, no prefetch", {2, 5, 5, {}}, {kLatency, false, false, false}, 10 * kLatency, 10 * kLatency},
    {"caches off, prefetch", {2, 5, 5, {}}, {kLatency, true, false, false}, kLatency, kLatency},
    {"caches off, branch targets", {4, 1, 3, {}}, {kLatency, true, false, false}, 4 * kLatency, 4 * kLatency},
    // A loop inside one line runs from the line buffer, cache or not.
    {"one line, caches off", {1, 1, 1, {}}, {kLatency, false, false, false}, kLatency, 0},
    // Literal pools through the 8-line data cache.
    {"8 literal lines", {1, 1, 1, {100, 101, 102, 103, 104, 105, 106, 107}}, {kLatency, false, true, true},
     9 * kLatency, 0},
    {"9 literal lines", {1, 1, 1, {100, 101, 102, 103, 104, 105, 106, 107, 108}}, {kLatency, false, true, true},
     10 * kLatency, 9 * kLatency},
    {"literals, data cache off", {1, 1, 1, {100, 100}}, {kLatency, false, true, false}, 3 * kLatency,
     2 * kLatency},
    // No wait states: nothing costs anything.
    {"latency 0", {70, 1, 2, {100}}, {0, false, false, false}, 0, 0},
};
// clang-format on

TEST(FlashTiming, PassesCostTheirMisses) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        FlashTiming flash;
        flash.configure(c.settings);
        uint32_t previous = FlashTiming::kNoLine;
        EXPECT_EQ(c.loop.pass(flash, previous), c.first_pass);
        for (int pass = 2; pass <= 4; ++pass)
            EXPECT_EQ(c.loop.pass(flash, previous), c.later_passes) << "pass " << pass;
        // The loop solver's question: wait-free exactly when a pass costs nothing for a resident
        // reason (a one-line loop in the line buffer is free, but not by the caches).
        const bool resident = c.later_passes == 0 && (c.settings.latency == 0 || c.settings.icache);
        EXPECT_EQ(flash.waits_free(c.loop.all_lines(), c.loop.literals), resident);
    }
}

TEST(FlashTiming, TheEpochMovesOnlyWhenALineIsEvicted) {
    FlashTiming flash;
    flash.configure({kLatency, false, true, true});
    const Loop fits{4, 2, 2, {100}}, thrashes{70, 1, 1, {}};
    uint32_t previous = FlashTiming::kNoLine;
    fits.pass(flash, previous);
    const uint32_t warm = flash.epoch();
    for (uint32_t b = 0; b < fits.blocks; ++b) {
        const FlashTiming::Entry entry =
            flash.enter(b * 2, b * 2 + 1, previous, b == 0 ? fits.literals : std::vector<uint32_t>{});
        EXPECT_EQ(entry.waits, 0u);
        EXPECT_TRUE(entry.settled) << "block " << b;
        previous = b * 2 + 1;
    }
    EXPECT_EQ(flash.epoch(), warm);
    thrashes.pass(flash, previous);
    EXPECT_NE(flash.epoch(), warm);
    // A block larger than the cache evicts its own lines: never settled.
    EXPECT_FALSE(flash.enter(200, 200 + 64, FlashTiming::kNoLine, {}).settled);
    // Code running off the end of the array costs its last line, and nothing past it.
    EXPECT_EQ(flash.enter(FlashTiming::kLines - 1, FlashTiming::kNoLine, FlashTiming::kNoLine, {}).waits,
              kLatency);
    // Caches off: resident or not, nothing is settled while wait states are due.
    flash.configure({kLatency, false, false, false});
    EXPECT_FALSE(flash.enter(0, 0, FlashTiming::kNoLine, {}).settled);
    flash.configure({0, false, false, false});
    EXPECT_TRUE(flash.enter(0, 0, FlashTiming::kNoLine, {}).settled);
}

TEST(FlashTiming, ResetsAndSettingChangesDropWhatTheyShould) {
    FlashTiming flash;
    flash.configure({kLatency, false, true, true});
    const Loop loop{1, 4, 4, {100}};
    uint32_t previous = FlashTiming::kNoLine;
    loop.pass(flash, previous);
    ASSERT_EQ(loop.pass(flash, previous), 0u);

    uint32_t epoch = flash.epoch();
    flash.flush_data();
    EXPECT_NE(flash.epoch(), epoch);
    EXPECT_EQ(loop.pass(flash, previous), kLatency); // the literal line only
    epoch = flash.epoch();
    flash.flush_instructions();
    EXPECT_NE(flash.epoch(), epoch);
    EXPECT_EQ(loop.pass(flash, previous), 4 * kLatency); // the code lines only

    // Switched off and on without a reset the cache still holds its lines.
    flash.configure({kLatency, false, false, true});
    EXPECT_EQ(loop.pass(flash, previous), 4 * kLatency);
    flash.configure({kLatency, false, true, true});
    EXPECT_EQ(loop.pass(flash, previous), 0u);
    // While there are no wait states nothing is followed: wait states again start from empty.
    flash.configure({0, false, true, true});
    EXPECT_EQ(loop.pass(flash, previous), 0u);
    flash.configure({kLatency, false, true, true});
    EXPECT_EQ(loop.pass(flash, previous), 5 * kLatency);
}

TEST(FlashTiming, LiteralLoadsNameTheLinesTheyRead) {
    struct Literal {
        const char *what;
        uint16_t first, second;
        uint32_t pc;
        uint32_t line, last; // kNoLine: not a literal load from flash
    };
    constexpr uint32_t kBase = map::kFlashBase, kNo = FlashTiming::kNoLine;
    const Literal cases[] = {
        // Align(0x08000102 + 4, 4) + 2 * 4 = 0x0800010C
        {"LDR r0, [pc, #8]", 0x4802, 0, kBase + 0x102, 0x10, 0x10},
        {"LDR r0, [pc, #8] in the alias", 0x4802, 0, 0x102, 0x10, 0x10},
        // 0x08000104 - 0x14 = 0x080000F0
        {"LDR.W r1, [pc, #-20]", 0xF85F, 0x1014, kBase + 0x100, 0x0F, 0x0F},
        {"LDR.W pc, [pc, #12]", 0xF8DF, 0xF00C, kBase + 0x100, 0x11, 0x11},
        {"LDRH.W r2, [pc, #10]", 0xF8BF, 0x200A, kBase + 0x100, 0x10, 0x10},
        {"LDRSB.W r2, [pc, #11]", 0xF99F, 0x200B, kBase + 0x100, 0x10, 0x10},
        // 0x08000104 + 8 = 0x0800010C: eight bytes, two lines
        {"LDRD r0, r1, [pc, #8]", 0xE9DF, 0x0102, kBase + 0x100, 0x10, 0x11},
        {"VLDR d0, [pc, #8]", 0xED9F, 0x0B02, kBase + 0x100, 0x10, 0x11},
        {"VLDR s0, [pc, #-4]", 0xED1F, 0x0A01, kBase + 0x100, 0x10, 0x10},
        {"PLD [pc, #8]", 0xF89F, 0xF008, kBase + 0x100, kNo, kNo},
        {"LDR r0, [r1, #8]", 0x6888, 0, kBase + 0x100, kNo, kNo},
        {"LDR.W r0, [r1, #8]", 0xF8D1, 0x0008, kBase + 0x100, kNo, kNo},
        {"LDR r0, [pc, #8] in SRAM", 0x4802, 0, 0x20000100, kNo, kNo},
        {"past the end of flash", 0x48FF, 0, kBase + map::kFlashSize - 8, kNo, kNo},
    };
    for (const Literal &c : cases) {
        SCOPED_TRACE(c.what);
        const FlashTiming::Lines lines = FlashTiming::literal_lines(c.first, c.second, c.pc);
        EXPECT_EQ(lines.first, c.line);
        EXPECT_EQ(lines.last, c.last);
    }
}

} // namespace
} // namespace f4sim
