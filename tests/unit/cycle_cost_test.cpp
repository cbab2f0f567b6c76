// The cycle model's costs per instruction class, against the figures of the Cortex-M4 Technical
// Reference Manual's instruction timing tables (processor and FPU). One row per class: the
// encodings are what arm-none-eabi-as makes of the instruction named.
#include "core/thumb.hpp"

#include <gtest/gtest.h>

namespace f4sim {
namespace {

struct Row {
    const char *instruction;
    uint16_t first, second;
    uint32_t alone, pipelined; // after a single load or store in the same run
};

TEST(CycleCost, EachInstructionClassCostsWhatTheManualSays) {
    const Row rows[] = {
        {"adds r0, r1, r2 (data processing)", 0x1888, 0, 1, 1},
        {"add.w r0, r1, r2, lsl #3 (shifted operand)", 0xEB01, 0x00C2, 1, 1},
        {"mul.w r0, r1, r0", 0xFB01, 0xF000, 1, 1},
        {"mla r0, r1, r2, r3", 0xFB01, 0x3002, 1, 1},
        {"mls r0, r1, r2, r3", 0xFB01, 0x3012, 1, 1},
        {"umull r0, r1, r2, r3 (long multiply)", 0xFBA2, 0x0103, 1, 1},
        {"smlal r0, r1, r2, r3 (long multiply-accumulate)", 0xFBC2, 0x0103, 1, 1},
        {"udiv r0, r1, r2 (least; the rest by the operands)", 0xFBB1, 0xF0F2, 2, 2},
        {"sdiv r0, r1, r2", 0xFB91, 0xF0F2, 2, 2},
        {"ldr r0, [r1, #4]", 0x6848, 0, 2, 1},
        {"ldr r0, [pc, #8] (literal)", 0x4802, 0, 2, 1},
        {"ldrb r0, [r1, r2]", 0x5C88, 0, 2, 1},
        {"ldr.w r0, [r1, #1024]", 0xF8D1, 0x0400, 2, 1},
        {"ldrsh.w r0, [r1, #-2]", 0xF931, 0x0C02, 2, 1},
        {"ldr.w pc, [r1] (2 + P: a load that branches never pipelines)", 0xF8D1, 0xF000, 2, 2},
        {"pld [r0] (a hint, no load)", 0xF890, 0xF000, 1, 1},
        {"str r0, [r1, #4] (the write buffer takes it)", 0x6048, 0, 1, 1},
        {"strb r0, [r1, r2] (a register offset: 2)", 0x5488, 0, 2, 1},
        {"str.w r0, [r1, r2, lsl #2]", 0xF841, 0x0022, 2, 1},
        {"str r0, [r1, #-4]! (immediate with write-back)", 0xF841, 0x0D04, 1, 1},
        {"str.w r0, [r1, #1024]", 0xF8C1, 0x0400, 1, 1},
        {"push {r4-r7, lr} (1 + N)", 0xB5F0, 0, 6, 6},
        {"pop {r4, pc} (1 + N + P)", 0xBD10, 0, 3, 3},
        {"ldmia r0!, {r1-r3}", 0xC80E, 0, 4, 4},
        {"stmdb sp!, {r4-r11}", 0xE92D, 0x0FF0, 9, 9},
        {"ldrd r0, r1, [r2, #8] (1 + 2)", 0xE9D2, 0x0102, 3, 3},
        {"strd r0, r1, [r2]", 0xE9C2, 0x0100, 3, 3},
        {"ldrex r0, [r1]", 0xE851, 0x0F00, 2, 2},
        {"tbb [pc, r0] (2 + P)", 0xE8DF, 0xF000, 2, 2},
        {"b.n (1 + P when taken)", 0xE7FE, 0, 1, 1},
        {"beq.n", 0xD0FE, 0, 1, 1},
        {"bl", 0xF7FF, 0xFFFE, 1, 1},
        {"bx lr", 0x4770, 0, 1, 1},
        {"cbz r0", 0xB108, 0, 1, 1},
        {"it eq", 0xBF08, 0, 1, 1},
        {"nop", 0xBF00, 0, 1, 1},
        {"wfi (the sleep aside)", 0xBF30, 0, 1, 1},
        {"vadd.f32", 0xEE30, 0x0A81, 1, 1},
        {"vmul.f32", 0xEE20, 0x0A81, 1, 1},
        {"vmla.f32", 0xEE00, 0x0A81, 3, 3},
        {"vfma.f32", 0xEEA0, 0x0A81, 3, 3},
        {"vdiv.f32", 0xEE80, 0x0A81, 14, 14},
        {"vsqrt.f32", 0xEEB1, 0x0AE0, 14, 14},
        {"vabs.f32", 0xEEB0, 0x0AE0, 1, 1},
        {"vcvt.f32.s32", 0xEEB8, 0x0AE0, 1, 1},
        {"vcmp.f32", 0xEEB4, 0x0A60, 1, 1},
        {"vldr s0, [r0]", 0xED90, 0x0A00, 2, 2},
        {"vstr s0, [r0, #4]", 0xED80, 0x0A01, 2, 2},
        {"vpush {s16-s19} (1 + N)", 0xED2D, 0x8A04, 5, 5},
        {"vldmia r0, {s0-s7}", 0xEC90, 0x0A08, 9, 9},
        {"vmov s0, r1", 0xEE00, 0x1A10, 1, 1},
        {"vmov r0, r1, s2, s3 (two registers)", 0xEC51, 0x0A11, 2, 2},
        {"vmrs APSR_nzcv, fpscr", 0xEEF1, 0xFA10, 1, 1},
        {"vmsr fpscr, r0", 0xEEE1, 0x0A10, 1, 1},
        {"mov pc, r0 (1 + P)", 0x4687, 0, 1, 1},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(thumb::cycle_cost(row.first, row.second, false), row.alone) << row.instruction;
        EXPECT_EQ(thumb::cycle_cost(row.first, row.second, true), row.pipelined) << row.instruction;
    }
}

TEST(CycleCost, OnlySingleLoadsAndStoresLetTheNextOnePipeline) {
    const struct {
        const char *instruction;
        uint16_t first, second;
        bool single;
    } rows[] = {
        {"ldr r0, [r1, #4]", 0x6848, 0, true},           {"ldr r0, [pc, #8]", 0x4802, 0, true},
        {"str r0, [sp, #4]", 0x9001, 0, true},           {"strb r0, [r1, r2]", 0x5488, 0, true},
        {"ldrsh.w r0, [r1, #-2]", 0xF931, 0x0C02, true}, {"str.w r0, [r1, #1024]", 0xF8C1, 0x0400, true},
        {"ldr.w pc, [r1]", 0xF8D1, 0xF000, false},       {"pld [r0]", 0xF890, 0xF000, false},
        {"push {r4-r7, lr}", 0xB5F0, 0, false},          {"ldrd r0, r1, [r2, #8]", 0xE9D2, 0x0102, false},
        {"ldrex r0, [r1]", 0xE851, 0x0F00, false},       {"vldr s0, [r0]", 0xED90, 0x0A00, false},
        {"adds r0, r1, r2", 0x1888, 0, false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(thumb::is_single_load_store(row.first, row.second), row.single) << row.instruction;
}

TEST(CycleCost, TheRefillGoesWithTheTargetAndHowItIsFound) {
    // A 16-bit target, or a 32-bit one in a word, comes in one fetch; a 32-bit one across a word
    // boundary needs two. An indirect branch's target is known only in execute.
    EXPECT_EQ(thumb::branch_refill(0x08000100, 0x6848, false), 1u);
    EXPECT_EQ(thumb::branch_refill(0x08000102, 0x6848, false), 1u);
    EXPECT_EQ(thumb::branch_refill(0x08000100, 0xF8D1, false), 1u);
    EXPECT_EQ(thumb::branch_refill(0x08000102, 0xF8D1, false), 2u);
    EXPECT_EQ(thumb::branch_refill(0x08000102, 0x6848, true), 2u);
    EXPECT_EQ(thumb::branch_refill(0x08000102, 0xF8D1, true), 3u);
    const struct {
        const char *instruction;
        uint16_t first, second;
        bool indirect;
    } rows[] = {
        {"bx lr", 0x4770, 0, true},
        {"pop {r4, pc}", 0xBD10, 0, true},
        {"mov pc, r0", 0x4687, 0, true},
        {"ldr.w pc, [r1]", 0xF8D1, 0xF000, true},
        {"tbb [pc, r0]", 0xE8DF, 0xF000, true},
        {"ldmia.w r0, {r1, pc}", 0xE890, 0x8002, true},
        {"b.n", 0xE7FE, 0, false},
        {"bl", 0xF7FF, 0xFFFE, false},
        {"pop {r4, r5}", 0xBC30, 0, false},
        {"ldr.w r0, [r1]", 0xF8D1, 0x0000, false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(thumb::is_indirect_branch(row.first, row.second), row.indirect) << row.instruction;
}

TEST(CycleCost, DivisionEndsEarlyByTheQuotientsSize) {
    const struct {
        uint32_t dividend, divisor;
        bool is_signed;
        uint32_t cycles;
    } rows[] = {
        {7, 0, false, 2},                                  // by zero: no iterations (0, or the trap)
        {3, 7, false, 2},                                  // quotient 0
        {7, 1, false, 2},                                  // 3 quotient bits: one step
        {8, 1, false, 3},                                  // 4 bits
        {1000, 10, false, 4},                              // 100: 7 bits
        {0xFFFFFFFF, 1, false, 12},                        // 32 bits: the most
        {0xFFFFFFFF, 0xFFFF, false, 7},                    // 0x10001: 17 bits
        {static_cast<uint32_t>(-1000), 10, true, 4},       // -100: by its magnitude
        {static_cast<uint32_t>(-1000), 10, false, 11},     // the same bits unsigned: 29 quotient bits
        {0x80000000, static_cast<uint32_t>(-1), true, 12}, // INT_MIN / -1: 2^31 as the divider sees it
        {0x80000000, 0x80000000, true, 2},                 // 1
    };
    for (const auto &row : rows)
        EXPECT_EQ(thumb::divide_cycles(row.dividend, row.divisor, row.is_signed), row.cycles)
            << row.dividend << (row.is_signed ? " sdiv " : " udiv ") << row.divisor;
}

} // namespace
} // namespace f4sim
