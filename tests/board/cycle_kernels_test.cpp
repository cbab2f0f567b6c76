// Small kernels timed by the firmware itself with DWT_CYCCNT (firmware/tests/cyclekernels), against
// the cycles the Cortex-M4 Technical Reference Manual gives for the same instructions (the figures
// and their reasoning: bench/cycle_kernels.cpp). Each run goes through the real ELF and the counts
// the firmware wrote to RAM, with fast-forward on and off: solving a loop must not change a count.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "../../bench/cycle_kernels.hpp"
#include "on_board.hpp"

namespace f4sim::testing {
namespace {

using f4kit_kernels::KernelRow;

std::vector<KernelRow> run_kernels(BoardConfig config) {
    return f4kit_kernels::run_cycle_kernels(firmware_path("tests/cyclekernels"), config);
}

// The rows of both fast-forward settings, which must agree row for row.
std::vector<KernelRow> run_both_ways(BoardConfig config) {
    config.fast_forward = false;
    const std::vector<KernelRow> every_pass = run_kernels(config);
    config.fast_forward = true;
    const std::vector<KernelRow> solved = run_kernels(config);
    EXPECT_EQ(every_pass.size(), solved.size());
    for (size_t n = 0; n < std::min(every_pass.size(), solved.size()); ++n)
        EXPECT_EQ(every_pass[n].board, solved[n].board) << every_pass[n].group << " " << every_pass[n].name;
    return every_pass;
}

// Under the simple model a cycle is an instruction: each figure is the kernel's instruction count
// (an exception's entry and return add none), whatever the flash set-up. The model is pinned: the
// default may change.
TEST(CycleKernels, CountOneCyclePerInstructionUnderTheSimpleModel) {
    const std::map<std::string, double> instructions = {
        {"delay loop (ldr/subs/str/cmp/bne)", 5},
        {"call chain (bl/push/pop, 3 deep)", 10}, // bl, push, bl, push, bl, bx, pop, pop, subs, bne
        {"vdiv.f32 + vsqrt.f32 (dependent)", 4},
        {"2 KiB loop from flash, ICEN on", 1023},
        {"2 KiB loop from flash, ICEN off", 1023},
        {"2 KiB loop from flash, ICEN off, PRFTEN on", 1023},
        {"512-byte loop from flash, ICEN on", 255},
        {"512-byte loop from flash, ICEN off", 255},
        {"512-byte loop from flash, ICEN off, PRFTEN on", 255},
        // The exception edges: the read in front and the instruction that leaves (SVC, BX lr).
        {"svc: read, svc -> handler's first instruction", 2},
        {"svc handler: read, str, movs, read (one block)", 3}, // the second read of a block is its own
        {"svc: read, bx lr -> thread", 2},
        {"tail-chain: read, bx lr -> PendSV's first instruction", 2},
        {"tail-chain: read, PendSV's bx lr -> thread", 2},
        {"svc with an FP context (lazy): read -> handler", 2},
        {"svc with an FP context (lazy): read, bx lr -> thread", 2},
    };
    BoardConfig config;
    config.cycle_model = CycleModel::Simple;
    const std::vector<KernelRow> rows = run_both_ways(config);
    size_t checked = 0;
    for (const KernelRow &row : rows) {
        SCOPED_TRACE(row.group + " " + row.name);
        if (row.group == "udiv" || row.group == "sdiv") {
            EXPECT_EQ(row.board, (6 - 3) / 4.0) << "4 divisions, subs, bne a pass; the rows take off 3";
        } else if (const auto expected = instructions.find(row.name); expected != instructions.end()) {
            EXPECT_EQ(row.board, expected->second);
            ++checked;
        }
    }
    EXPECT_EQ(checked, instructions.size()) << "every kernel named above has a row";
}

BoardConfig m4_board() {
    BoardConfig config;
    config.cycle_model = CycleModel::M4;
    return config;
}

void expect_trm(const KernelRow &row) {
    SCOPED_TRACE(row.group + " " + row.name + ": " + row.why);
    if (row.trm.exact) {
        EXPECT_EQ(row.board, row.trm.nominal);
    } else {
        EXPECT_GE(row.board, row.trm.low);
        EXPECT_LE(row.board, row.trm.high);
    }
}

// Every figure of the loop kernels under the M4 model: the TRM's own where the board models the
// sequence exactly (the bench's reading of P, a loop that stays in the instruction cache), within
// the range the TRM allows where the board approximates (divisions, flash waits).
TEST(CycleKernels, LoopsMatchTheTrmUnderTheM4Model) {
    for (const KernelRow &row : run_both_ways(m4_board()))
        if (row.group != "exception")
            expect_trm(row);
}

// The exception kernel's edges under the M4 model: entry 12, return 10, tail-chain 6, each with the
// LDR of the counter read in front; an FP context under lazy stacking changes none of them.
TEST(CycleKernels, ExceptionEdgesMatchTheTrmUnderTheM4Model) {
    for (const KernelRow &row : run_both_ways(m4_board()))
        if (row.group == "exception")
            expect_trm(row);
}

std::vector<KernelRow> group(const std::vector<KernelRow> &rows, const std::string &name) {
    std::vector<KernelRow> kept;
    for (const KernelRow &row : rows)
        if (row.group == name)
            kept.push_back(row);
    return kept;
}

double figure(const std::vector<KernelRow> &rows, const std::string &name) {
    for (const KernelRow &row : rows)
        if (row.name == name)
            return row.board;
    ADD_FAILURE() << "no row " << name;
    return 0;
}

// The divider ends early: a wider quotient never takes fewer cycles, the sweep reaches both ends of
// the TRM's 2 to 12 (an empty quotient the least, a full-width one the most), and all four
// divisions of a pass take the same whole number of cycles.
TEST(CycleKernels, DivisionsTakeLongerForWiderQuotients) {
    const std::vector<KernelRow> rows = run_kernels(m4_board());
    for (const char *op : {"udiv", "sdiv"}) {
        SCOPED_TRACE(op);
        const std::vector<KernelRow> sweep = group(rows, op);
        ASSERT_EQ(sweep.size(), 33u);
        for (size_t width = 0; width < sweep.size(); ++width) {
            EXPECT_EQ(sweep[width].board, std::floor(sweep[width].board)) << "width " << width;
            if (width > 0) {
                EXPECT_GE(sweep[width].board, sweep[width - 1].board) << "width " << width;
            }
        }
        EXPECT_EQ(sweep.front().board, 2) << "quotient 0";
        EXPECT_EQ(sweep.back().board, 12) << "quotient 32 bits wide";
    }
}

// A loop that fits the 1 KiB instruction cache runs wait-free once cached and visibly slower with
// ICEN off; one twice its size waits even with ICEN on; prefetch helps straight-line code either way.
TEST(CycleKernels, FlashLoopsWaitWhenTheyMissTheInstructionCache) {
    const std::vector<KernelRow> flash = group(run_kernels(m4_board()), "flash");
    const std::string large = "2 KiB loop from flash, ", small = "512-byte loop from flash, ";
    EXPECT_GT(figure(flash, large + "ICEN on"), 1024) << "a loop larger than the cache is not wait-free";
    EXPECT_EQ(figure(flash, small + "ICEN on"), 256) << "a loop that fits is wait-free after its first pass";
    EXPECT_GT(figure(flash, small + "ICEN off"), figure(flash, small + "ICEN on"));
    for (const std::string &loop : {large, small})
        EXPECT_LT(figure(flash, loop + "ICEN off, PRFTEN on"), figure(flash, loop + "ICEN off")) << loop;
}

} // namespace
} // namespace f4sim::testing
