// The loop solver on its own: loops written as machine code into flash, decoded and solved, the
// passes it skips checked against what running them gives (worked out by hand in each case).
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "core/loop_solver.hpp"
#include "core/memory.hpp"

namespace f4sim::loop {
namespace {

constexpr uint32_t kCode = map::kFlashBase + 0x100;
constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

// A loop at `head` (kCode unless given), and a bus with RAM only (no peripheral reads the same
// twice, none is idle). With `m4` its passes cost the Cortex-M4's cycles.
struct Loop {
    Memory memory;
    State start{};
    Bus bus;
    uint32_t head;
    bool m4 = false;

    explicit Loop(std::initializer_list<uint16_t> code) : Loop(std::vector<uint16_t>(code)) {}
    explicit Loop(const std::vector<uint16_t> &code, uint32_t at = kCode) : head(at) {
        for (uint16_t halfword : code) {
            std::memcpy(memory.host(at, 2), &halfword, 2);
            at += 2;
        }
        start.r[15] = head;
        bus.may_store = [](uint32_t) { return true; };
        bus.steady_load = [](uint32_t, unsigned, uint64_t &) { return std::optional<uint32_t>(); };
        bus.idle_store = [](uint32_t, unsigned, uint32_t) { return false; };
    }
    std::optional<Skip> solve(uint64_t cycles = 1'000'000) {
        const std::optional<Program> program = decode(memory, head, CycleRules{m4});
        if (!program)
            return std::nullopt;
        return loop::solve(*program, start, memory, cycles, bus);
    }
};

// B<cond> back to the start from the end of `code`.
uint16_t branch_back(int cond, size_t halfwords_before) {
    const auto offset = static_cast<int32_t>(-(2 * halfwords_before + 4)) / 2;
    return static_cast<uint16_t>(cond == 14 ? 0xE000 | (offset & 0x7FF) : 0xD000 | cond << 8 | (offset & 0xFF));
}

TEST(LoopSolver, FirstZeroFindsThePassOnWhichACounterReachesZero) {
    struct Row {
        uint32_t start, step;
        uint64_t expected;
    };
    const Row rows[] = {
        {10, 0u - 2, 5},                   // an even step that reaches zero
        {9, 0u - 2, kNever},               // an odd start never does
        {7, 0u - 1, 7},                    {0, 0u - 5, 0}, // already zero
        {5, 0, kNever},                    {0, 0, 0},
        {1, 3, 0x55555555},                // an odd step reaches zero from anywhere, after wrapping
        {0x80000000, 0x80000000, 1},       {12, 8, kNever}, // 8k never makes up the low bits of -12
        {0xFFFFFFF0, 1, 16},               // counting up through the wrap
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.start << " step " << row.step);
        EXPECT_EQ(first_zero(row.start, row.step), row.expected);
    }
}

// Loops solved whole, up to the budget, or not at all. `passes` are the ones skipped (never the
// one that leaves); r0 and r1 after them.
TEST(LoopSolver, SolvesTheExitOrTheBudgetOrDeclines) {
    struct Row {
        const char *what;
        std::vector<uint16_t> body; // the closing branch is added: BNE, or B for cond 14
        int cond;
        uint32_t r0, r1;
        uint64_t cycles;
        bool solved;
        uint64_t passes;
        uint32_t r0_after, r1_after;
        bool budget_bound;
        int byte_after = -1; // what the loop's byte at r4 holds after the skipped passes
    };
    const Row rows[] = {
        {"even step", {0x3802}, 1, 10, 0, 1000, true, 4, 2, 0, false},          // subs r0, #2
        {"odd step", {0x3803}, 1, 9, 0, 1000, true, 2, 3, 0, false},            // subs r0, #3
        {"no solution: the budget", {0x3802}, 1, 9, 0, 1001, true, 500, 9u - 1000u, 0, true},
        {"counting through the wrap", {0x3001}, 1, 0xFFFFFFF0, 0, 1000, true, 15, 0xFFFFFFFF, 0, false},
        {"EQ: one more pass", {0x3801}, 0, 1, 0, 1000, true, 1, 0, 0, false}, // subs r0, #1 ; beq
        {"EQ: leaves at once", {0x3801}, 0, 5, 0, 1000, true, 0, 5, 0, false},
        // adds r1, #1 ; b: 2^32 passes within the budget, r1 back where it started
        {"more than 2^32 passes", {0x3101}, 14, 0, 7, (2ull << 32) + 3, true, (1ull << 32) + 1, 0, 8, true},
        // cmp r5, #3 ; ite eq ; addeq r1, #2 ; addne r2, #1 ; subs r0, #1 ; bne
        {"IT block on constant flags", {0x2D03, 0xBF0C, 0x3102, 0x3201, 0x3801}, 1, 5, 0, 1000, true, 4, 1, 8,
         false},
        // strb r0, [r4] ; subs r0, #1 ; bne: a narrow store of the counter
        {"narrow store", {0x7020, 0x3801}, 1, 6, 0, 1000, true, 5, 1, 0, false, 2},
        // strb r1, [r4, #1] ; str r1, [r4] ; subs r0, #1 ; bne: overlapping stores of two sizes
        {"overlapping narrow store", {0x7061, 0x6021, 0x3801}, 1, 6, 0, 1000, false, 0, 0, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint16_t> code = row.body;
        code.push_back(branch_back(row.cond, code.size()));
        Loop loop(code);
        loop.start.r[0] = row.r0;
        loop.start.r[1] = row.r1;
        loop.start.r[4] = map::kSramBase + 0x100;
        loop.start.r[5] = 3;
        const std::optional<Skip> skip = loop.solve(row.cycles);
        ASSERT_EQ(skip.has_value(), row.solved);
        if (!skip)
            continue;
        EXPECT_EQ(skip->passes, row.passes);
        EXPECT_EQ(skip->instructions, row.passes * code.size());
        EXPECT_EQ(skip->cycles, skip->instructions); // one cycle each without M4 costs
        EXPECT_EQ(skip->state.r[0], row.r0_after);
        EXPECT_EQ(skip->state.r[1], row.r1_after);
        EXPECT_EQ(skip->budget_bound, row.budget_bound);
        if (row.byte_after >= 0) {
            EXPECT_EQ(*loop.memory.host(map::kSramBase + 0x100, 1), row.byte_after);
        }
    }
}

// A condition as the architecture defines it, for the expectations.
bool holds(int cond, uint32_t nzcv) {
    const bool n = nzcv & kN, z = nzcv & kZ, c = nzcv & kC, v = nzcv & kV;
    const bool base[] = {z, c, n, v, c && !z, n == v, !z && n == v};
    return cond >= 14 || (base[cond / 2] != (cond & 1));
}
uint32_t flags_read(int cond) {
    const uint32_t reads[] = {kZ, kC, kN, kV, kC | kZ, kN | kV, kN | kZ | kV};
    return cond >= 14 ? 0 : reads[cond / 2];
}

// A flag-setting instruction on r4 = 0x80000001 and r5 = 0x80000000 (constant in every pass), with
// the flags it writes and their values.
struct FlagForm {
    const char *name;
    std::vector<uint16_t> code;
    uint32_t writes, values;
};
const FlagForm kFlagForms[] = {
    {"movs_imm", {0x2000}, kN | kZ, kZ},                           // movs r0, #0
    {"tst", {0x422C}, kN | kZ, kN},                                // tst r4, r5
    {"ands", {0x4620, 0x4028}, kN | kZ, kN},                       // mov r0, r4 ; ands r0, r5
    {"lsls_0", {0x0020}, kN | kZ, kN},                             // movs r0, r4 (C stays)
    {"lsls_1", {0x0060}, kN | kZ | kC, kC},                        // lsls r0, r4, #1
    {"lsrs_1", {0x0860}, kN | kZ | kC, kC},                        // lsrs r0, r4, #1
    {"lsrs_32", {0x0820}, kN | kZ | kC, kZ | kC},                  // lsrs r0, r4, #32
    {"adds_reg", {0x1960}, kN | kZ | kC | kV, kC | kV},            // adds r0, r4, r5
    {"subs_reg", {0x1B60}, kN | kZ | kC | kV, kC},                 // subs r0, r4, r5
    {"cmp_imm", {0x2C01}, kN | kZ | kC | kV, kN | kC},             // cmp r4, #1
    {"cmp_reg", {0x42A5}, kN | kZ | kC | kV, kN},                  // cmp r5, r4
    {"movw_cmp", {0xF240, 0x0005, 0x2805}, kN | kZ | kC | kV, kZ | kC}, // movw r0, #5 ; cmp r0, #5
};

// Each condition against each flag-setting form, read by an IT block and by a branch inside the
// pass: a flag the pass did not write from constants before the read still holds what the entry
// (first pass) or the closing SUBS (later passes) left, so the condition is constant only when the
// form wrote every flag it reads.
TEST(LoopSolver, AConditionIsConstantOnlyWhenThePassWroteEveryFlagItReads) {
    const uint32_t entry = kN | kZ | kV;  // unlike what the closing SUBS leaves
    const uint32_t after_subs = kC;       // subs r3, #1 on r3 >= 2
    for (const FlagForm &form : kFlagForms)
        for (int cond = 0; cond < 14; ++cond)
            for (bool branch : {false, true}) {
                SCOPED_TRACE(::testing::Message() << form.name << " cond " << cond << (branch ? " branch" : " it"));
                std::vector<uint16_t> code = form.code;
                if (branch) // b<not cond> over the add
                    code.insert(code.end(), {static_cast<uint16_t>(0xD000 | (cond ^ 1) << 8), 0x1C49});
                else // it <cond> ; add<cond> r1, #1
                    code.insert(code.end(), {static_cast<uint16_t>(0xBF08 | cond << 4), 0x3101});
                code.push_back(0x3B01); // subs r3, #1
                const auto back = static_cast<int32_t>(-(2 * code.size() + 4)) / 2;
                code.push_back(static_cast<uint16_t>(0xD100 | (back & 0xFF))); // bne to the start
                Loop loop(code);
                loop.start.r[3] = 50;
                loop.start.r[4] = 0x80000001;
                loop.start.r[5] = 0x80000000;
                loop.start.nzcv = entry;
                const std::optional<Skip> skip = loop.solve();
                const bool constant = (flags_read(cond) & ~form.writes) == 0;
                if (!constant) {
                    EXPECT_TRUE(!skip || skip->passes == 0);
                    continue;
                }
                ASSERT_TRUE(skip);
                ASSERT_EQ(skip->passes, 49u); // all but the pass that leaves
                uint32_t adds = 0;
                for (uint64_t pass = 1; pass <= skip->passes; ++pass) {
                    const uint32_t before = pass == 1 ? entry : after_subs;
                    adds += holds(cond, (before & ~form.writes) | form.values) ? 1 : 0;
                }
                EXPECT_EQ(skip->state.r[1], adds);
                EXPECT_EQ(skip->state.r[3], 1u);
                EXPECT_EQ(skip->state.nzcv, after_subs);
            }
}

// TST sets N and Z only: C under IT CS comes from the previous pass's CMP and changes when the
// counter wraps past zero (set for the first 16 passes, clear after).
TEST(LoopSolver, CarryLeftByThePreviousPassIsNotTakenAsConstant) {
    Loop loop{0x422C, 0xBF28, 0x3101, 0x3301, 0x2B14, 0xD1F9}; // tst r4,r5; it cs; addcs r1,#1;
                                                               // adds r3,#1; cmp r3,#20; bne
    loop.start.r[3] = 0xFFFFFFF0;
    loop.start.r[4] = loop.start.r[5] = 1;
    loop.start.nzcv = kC;
    const std::optional<Skip> skip = loop.solve();
    if (skip && skip->passes > 0) {
        EXPECT_EQ(skip->state.r[1], std::min<uint64_t>(skip->passes, 16));
    }
}

// IT with condition AL makes a block like any other: the 16-bit ADD in it sets no flags, so the
// closing BNE tests the SUBS before it.
TEST(LoopSolver, AnItAlBlockKeepsItsAddFromSettingFlags) {
    Loop loop{0x3E01, 0xBFE8, 0x3401, 0xD1FB}; // subs r6,#1; it al; add r4,#1; bne
    loop.start.r[6] = 3;
    loop.start.r[4] = 0x1000;
    const std::optional<Skip> skip = loop.solve();
    ASSERT_TRUE(skip);
    EXPECT_EQ(skip->passes, 2u);
    EXPECT_EQ(skip->state.r[4], 0x1002u);
    EXPECT_EQ(skip->state.r[6], 1u);
}

// ---- cycles under the Cortex-M4's costs ----
// The TRM's figures used below: data processing 1, LDR 2 (1 right behind a single load or store in
// the same block), STR 1, a branch 1 and, taken, a refill P of 1 (2 to a 32-bit instruction on an
// odd halfword, one more after an indirect branch such as BX LR). The core's blocks count an
// instruction an IT block skips as if it ran, and a branch to its own fall-through without refill.

constexpr uint16_t kLdrR1 = 0x6821, kLdrR2 = 0x6822, kLdrR2Off4 = 0x6862, kLdrR3Off8 = 0x68A3;
constexpr uint16_t kSubsR0 = 0x3801, kAddR3 = 0x3301;

// One pass's cycles along the path the core runs: where pipelining holds and where a block ends
// (a branch taken or not, a 1 KB page), what IT skips, and each refill (calls and returns too).
TEST(LoopSolverCycles, APassCostsWhatTheCoreCountsForItsBlocks) {
    struct Row {
        const char *what;
        uint32_t offset; // of the loop's start from the flash's base
        std::vector<uint16_t> code; // a BNE back to the start is added unless `closed`
        uint32_t r5;
        uint64_t instructions, cycles; // of one pass
        bool closed = false;
    };
    const Row rows[] = {
        {"a load behind a load", 0x100, {kLdrR1, kLdrR2Off4, kSubsR0}, 0, 4, 2 + 1 + 1 + 2},
        {"a load behind a store", 0x100, {0x60A5, kLdrR1, kSubsR0}, 0, 4, 1 + 1 + 1 + 2}, // str r5, [r4, #8]
        {"loads apart", 0x100, {kLdrR1, kAddR3, kLdrR2, kSubsR0}, 0, 5, 2 + 1 + 2 + 1 + 2},
        // ldr ; cbz r5, over ; ldr ; over: subs: not taken it still ends the block
        {"a branch not taken", 0x100, {kLdrR1, 0xB105, kLdrR2, kSubsR0}, 1, 5, 2 + 1 + 2 + 1 + 2},
        {"a branch taken", 0x100, {kLdrR1, 0xB105, kLdrR2, kSubsR0}, 0, 4, 2 + (1 + 1) + 1 + 2},
        // cmp r5, #3 ; ite eq ; ldreq r1, [r4] ; addne r3, #1
        {"IT runs the load", 0x100, {0x2D03, 0xBF0C, kLdrR1, kAddR3, kSubsR0}, 3, 6, 1 + 1 + 2 + 1 + 1 + 2},
        {"IT skips the load", 0x100, {0x2D03, 0xBF0C, kLdrR1, kAddR3, kSubsR0}, 4, 6, 1 + 1 + 2 + 1 + 1 + 2},
        // ... ite ne ; ldrne r1, [r4] (skipped) ; ldreq r2, [r4]: pipelined behind it all the same
        {"a load behind a skipped load", 0x100, {0x2D03, 0xBF14, kLdrR1, kLdrR2, kSubsR0}, 3, 6,
         1 + 1 + 2 + 1 + 1 + 2},
        // ldr ; b next ; next: ldr, and cmp r5, #3 ; beq next ; next: ldr: each ends its block,
        // and the next block is its fall-through
        {"a B to the next instruction", 0x100, {kLdrR1, 0xE7FF, kLdrR2, kSubsR0}, 0, 5, 2 + 1 + 2 + 1 + 2},
        {"a BEQ to the next instruction", 0x100, {0x2D03, 0xD0FF, kLdrR1, kSubsR0}, 3, 5, 1 + 1 + 2 + 1 + 2},
        // bl sub ; subs ; bne ; sub: ldr ; bx lr
        {"a call and its return", 0x100, {0xF000, 0xF802, kSubsR0, 0xD1FB, kLdrR1, 0x4770}, 0, 5,
         (1 + 1) + 2 + (1 + 2) + 1 + 2, true},
        {"a wide start on a word", 0x100, {0xF8D4, 0x1000, kSubsR0}, 0, 3, 2 + 1 + 2}, // ldr.w r1, [r4]
        {"a wide start on a halfword", 0x102, {0xF8D4, 0x1000, kSubsR0}, 0, 3, 2 + 1 + (1 + 2)},
        {"a load behind a load across a page", 0x3FE, {kLdrR1, kLdrR2Off4, kSubsR0}, 0, 4, 2 + 2 + 1 + 2},
        // ldr ; ldr.w r2, [r4, #4] over the boundary (a block of its own) ; ldr
        {"an instruction across a page", 0x3FC, {kLdrR1, 0xF8D4, 0x2004, kLdrR3Off8, kSubsR0}, 0, 5,
         2 + 2 + 2 + 1 + 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint16_t> code = row.code;
        if (!row.closed)
            code.push_back(branch_back(1, code.size()));
        Loop loop(code, map::kFlashBase + row.offset);
        loop.m4 = true;
        loop.start.r[0] = 11;
        loop.start.r[4] = map::kSramBase + 0x100;
        loop.start.r[5] = row.r5;
        const std::optional<Skip> skip = loop.solve();
        ASSERT_TRUE(skip);
        ASSERT_EQ(skip->passes, 10u);
        EXPECT_EQ(skip->instructions, 10 * row.instructions);
        EXPECT_EQ(skip->cycles, 10 * row.cycles);
    }
}

// The budget is in cycles: the passes that end before its last cycle, so the next one starts in it.
TEST(LoopSolverCycles, TheBudgetCountsCycles) {
    for (const auto &[budget, passes] : {std::pair<uint64_t, uint64_t>{61, 10}, {60, 9}, {7, 1}, {6, 0}}) {
        SCOPED_TRACE(budget);
        Loop loop({kLdrR1, kLdrR2Off4, kSubsR0, branch_back(1, 3)}); // 6 cycles a pass
        loop.m4 = true;
        loop.start.r[0] = 1000;
        loop.start.r[4] = map::kSramBase + 0x100;
        const std::optional<Skip> skip = loop.solve(budget);
        ASSERT_TRUE(skip);
        EXPECT_EQ(skip->passes, passes);
        EXPECT_EQ(skip->cycles, 6 * passes);
        EXPECT_EQ(skip->instructions, 4 * passes);
        EXPECT_EQ(skip->state.r[0], 1000 - passes);
    }
}

// Under m4 rules the passes are only skipped when fetching their code and literals waits for the
// flash on none of them; the bus is asked with the lines the pass uses, and a refusal writes
// nothing. One cycle per instruction knows no flash waits.
TEST(LoopSolverCycles, PassesThatWouldWaitForTheFlashAreNotSkipped) {
    std::vector<uint16_t> code = {0x4905, 0x6021, kSubsR0, branch_back(1, 3)}; // ldr r1, [pc, #20] ; str r1, [r4]
    code.resize(12, 0xBF00);
    code.insert(code.end(), {0x5678, 0x1234}); // the literal, at kCode + 24
    for (const bool m4 : {true, false})
        for (const bool free : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (m4 ? "M4" : "one cycle each") << (free ? ", waits free" : ""));
            Loop loop(code);
            loop.m4 = m4;
            loop.start.r[0] = 5;
            loop.start.r[4] = map::kSramBase + 0x100;
            std::vector<uint32_t> asked_code, asked_data;
            int asked = 0;
            loop.bus.waits_free = [&](const std::vector<uint32_t> &lines, const std::vector<uint32_t> &data) {
                ++asked, asked_code = lines, asked_data = data;
                return free;
            };
            uint32_t before, word;
            std::memcpy(&before, loop.memory.host(map::kSramBase + 0x100, 4), 4);
            const std::optional<Skip> skip = loop.solve();
            std::memcpy(&word, loop.memory.host(map::kSramBase + 0x100, 4), 4);
            EXPECT_EQ(asked, m4 ? 1 : 0);
            if (m4) {
                EXPECT_EQ(asked_code, std::vector<uint32_t>{kCode});
                EXPECT_EQ(asked_data, std::vector<uint32_t>{kCode + 16});
            }
            if (m4 && !free) {
                EXPECT_FALSE(skip);
                EXPECT_EQ(word, before);
                continue;
            }
            ASSERT_TRUE(skip);
            EXPECT_EQ(skip->passes, 4u);
            EXPECT_EQ(word, 0x12345678u);
        }
}

// A division's time depends on its operands: the core does not skip passes of a loop with one.
TEST(LoopSolverCycles, DecodeTellsOfADivisionInReach) {
    // cbz r5, over ; sdiv r1, r2, r3 (or add r1, r2 and a nop) ; over: subs ; bne
    Loop with_division({0xB10D, 0xFB92, 0xF1F3, kSubsR0, branch_back(1, 4)});
    Loop without({0xB10D, 0x4411, 0xBF00, kSubsR0, branch_back(1, 4)});
    const std::optional<Program> with = decode(with_division.memory, kCode), plain = decode(without.memory, kCode);
    ASSERT_TRUE(with && plain);
    EXPECT_TRUE(with->has_division);
    EXPECT_FALSE(plain->has_division);
}

} // namespace
} // namespace f4sim::loop
