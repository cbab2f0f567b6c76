// The kernels of firmware/tests/cyclekernels, their cycles on the board, and what the Cortex-M4
// Technical Reference Manual's timings give for the same instructions.
//
// The manual's costs used here (its instruction timing table, the notes on load/store timing, the
// FPU's instruction table, and the exception timing of the nested vectored interrupt controller):
//   MOV, ADD, SUB, CMP, NOP and the other data-processing instructions   1
//   LDR                                                                 2
//       (a single load right after another single load or store can pipeline with it and take 1;
//       no timed sequence below has such a pair: each load follows a data-processing instruction)
//   STR with an immediate offset                                        1
//       (the table says 2, the load/store notes "always one cycle": the data phase overlaps the
//       next instruction, which is why the table's footnote lets neighbouring transfers pipeline)
//   PUSH, POP, LDM, STM                                                 1 + N   (N registers)
//   B<cond> not taken                                                   1
//   B<cond> taken, B, BL, BX                                            1 + P
//   POP {..., pc}                                                       1 + N + P
//   SDIV, UDIV                                                          2 to 12 (early termination)
//   VDIV.F32, VSQRT.F32                                                 14
//   exception entry 12, exception return 10, tail-chaining 6 (zero wait-state memory)
//
// P, the pipeline refill, is "1 to 3 depending on the alignment and width of the target instruction,
// and whether the processor manages to speculate the address early". The nominal figures read that
// as: P = 1 for a branch whose target the instruction itself gives (B, BL, B<cond>) and whose target
// is a 16-bit instruction or a word-aligned 32-bit one; one more when the target is a 32-bit
// instruction on a halfword (two fetches before it can issue); one more when the address comes from
// a register or a load (BX, POP {pc}): it is known only once the instruction executes, too late to
// fetch early. The image places every target on a word, so only that last part applies to it.
//
// SVC has no figure of its own in the table: its cost is the exception entry's. With lazy FP state
// preservation (FPCCR.LSPEN, on from reset) an entry with an FP context only reserves the FP frame, so
// entry and return take what they take without one.
//
// Flash (the STM32F40x reference manual, embedded flash read interface): a read of the 128-bit flash
// line takes LATENCY wait states; the ART's instruction cache keeps 64 lines (1 KiB), its data cache 8;
// with PRFTEN the next sequential line is read while the current one executes. The kit's SystemInit
// sets LATENCY 5, ICEN and DCEN, prefetch off. A NOP loop's line takes 8 cycles to execute, more than
// the 6 of a read, so with prefetch only the line after the taken branch waits. Without it, each line
// fetched from the array waits up to LATENCY: how much of that the core's own fetch queue hides is not
// documented, hence a range. A loop of more lines than the cache holds misses every line on every
// pass when the line evicted is the one used (LRU) or brought in (round-robin) longest ago.
#include "cycle_kernels.hpp"

#include <cmath>
#include <cstdio>

namespace f4kit_kernels {
namespace {

using namespace f4sim;

constexpr double kLatency = 5;          // wait states at 168 MHz
constexpr double kLargeLines = 128;     // kernel_flash_large: 2 KiB
constexpr double kSmallLines = 32;      // kernel_flash_small: 512 bytes
constexpr double kLargeCycles = 1024;   // 1021 NOPs + SUBS + BNE.W taken (1 + P, P 1)
constexpr double kSmallCycles = 256;    // 253 NOPs + SUBS + BNE.W taken
constexpr double kLargeMost = kLargeCycles + kLargeLines * kLatency; // every line waits in full
constexpr double kSmallMost = kSmallCycles + kSmallLines * kLatency;
constexpr double kLoopTail = 1 + 2;     // SUBS + a taken B<cond> to a word-aligned target
constexpr double kDivisionsPerPass = 4;
constexpr int kQuotientWidths = 33;
const double kNone = std::nan("");

TrmFigure exact(double cycles, double low, double high) {
    return {cycles, low, high, true};
}
TrmFigure bounded(double nominal, double low, double high) {
    return {nominal, low, high, false};
}

struct Flash {
    const char *setup;
    TrmFigure large, small;
    const char *large_why, *small_why;
};

// cycles_flash_large and cycles_flash_small, in the image's order of ACR set-ups.
const Flash kFlash[] = {
    {"ICEN on", bounded(kLargeMost, kLargeCycles, kLargeMost),
     exact(kSmallCycles, kSmallCycles, kSmallCycles),
     "1024 + 128 lines x 5: each line evicted before its next use", "256: all 32 lines stay cached"},
    {"ICEN off", bounded(kLargeMost, kLargeCycles, kLargeMost),
     bounded(kSmallMost, kSmallCycles, kSmallMost),
     "1024 + 128 lines x up to 5", "256 + 32 lines x up to 5"},
    {"ICEN off, PRFTEN on", bounded(kLargeCycles + kLatency, kLargeCycles, kLargeMost),
     bounded(kSmallCycles + kLatency, kSmallCycles, kSmallMost),
     "1024 + 5: lines prefetched but the branch target's", "256 + 5: lines prefetched but the branch target's"},
};

class Reader {
public:
    Reader(Board &board) : board_(board) {}
    uint32_t word(const char *symbol, uint32_t index) {
        return board_.read32(board_.symbol_address(symbol) + 4 * index);
    }
    // The cycles one pass adds: (long run - short run) / (long passes - short passes), for the
    // `pair`-th pair of words at `symbol`.
    double per_pass(const char *symbol, uint32_t pair = 0) {
        const double passes = word("cycles_passes", 1) - word("cycles_passes", 0);
        return static_cast<uint32_t>(word(symbol, 2 * pair + 1) - word(symbol, 2 * pair)) / passes;
    }
    // Between two of the exception kernel's counts (t0 t1 t2 tp tq t3) of run `run`.
    double edge(uint32_t run, uint32_t from, uint32_t to) {
        return static_cast<uint32_t>(word("cycles_exception", 6 * run + to) - word("cycles_exception", 6 * run + from));
    }

private:
    Board &board_;
};

enum Count { kT0, kT1, kT2, kTp, kTq, kT3 };

} // namespace

std::vector<KernelRow> run_cycle_kernels(const std::string &elf, const BoardConfig &config) {
    const ElfImage image = ElfImage::load_file(elf);
    Board board(image, config);
    const uint32_t done = board.symbol_address("kernels_done");
    for (int ms = 0; ms < 200 && board.read32(done) != 1; ++ms)
        board.run_for(kPicosPerSecond / 1000);
    if (board.read32(done) != 1)
        throw ImageError(elf + ": the kernels did not finish within 200 ms of simulated time");
    Reader read(board);

    std::vector<KernelRow> rows;
    auto row = [&rows](const char *group, std::string name, TrmFigure trm, const char *why, double board) {
        rows.push_back({group, std::move(name), trm, why, board});
    };
    row("loop", "delay loop (ldr/subs/str/cmp/bne)", exact(7, 7, 9),
        "LDR 2 + SUBS 1 + STR 1 + CMP 1 + BNE 1+P (P 1: 16-bit target)", read.per_pass("cycles_delay_loop"));
    // BL x3: 2 each; PUSH {r4,lr} 3, PUSH {r4,r5,lr} 4; BX lr 1+2; POP {r4,r5,pc} 4+2, POP {r4,pc} 3+2;
    // SUBS 1, BNE 2. With every P 1: 27; with every P 3: 41.
    row("loop", "call chain (bl/push/pop, 3 deep)", exact(30, 27, 41),
        "3 BL 1+P + PUSH 3 + PUSH 4 + BX 1+P + POP 4+P + POP 3+P + SUBS 1 + BNE 1+P (direct P 1, indirect 2)",
        read.per_pass("cycles_call_chain"));
    row("loop", "vdiv.f32 + vsqrt.f32 (dependent)", exact(31, 31, 33), "VDIV 14 + VSQRT 14 + SUBS 1 + BNE 1+P",
        read.per_pass("cycles_fp_divide"));
    for (const auto &[symbol, group] : {std::pair{"cycles_udiv", "udiv"}, std::pair{"cycles_sdiv", "sdiv"}})
        for (int width = 0; width < kQuotientWidths; ++width)
            row(group, std::to_string(width), bounded(kNone, 2, 12), "2 to 12 by the operands' leading bits",
                (read.per_pass(symbol, width) - kLoopTail) / kDivisionsPerPass);
    for (uint32_t setup = 0; setup < 3; ++setup) {
        const Flash &flash = kFlash[setup];
        row("flash", std::string("2 KiB loop from flash, ") + flash.setup, flash.large, flash.large_why,
            read.per_pass("cycles_flash_large", setup));
        row("flash", std::string("512-byte loop from flash, ") + flash.setup, flash.small, flash.small_why,
            read.per_pass("cycles_flash_small", setup));
    }
    const char *entry = "LDR 2 + entry 12 (SVC: the entry's cost)";
    const char *ret = "LDR 2 + return 10";
    row("exception", "svc: read, svc -> handler's first instruction", exact(14, 14, 14), entry,
        read.edge(0, kT0, kT1));
    row("exception", "svc handler: read, str, movs, read (one block)", exact(4, 4, 4), "LDR 2 + STR 1 + MOVS 1",
        read.edge(0, kT1, kT2));
    row("exception", "svc: read, bx lr -> thread", exact(12, 12, 12), ret, read.edge(0, kT2, kT3));
    row("exception", "tail-chain: read, bx lr -> PendSV's first instruction", exact(8, 8, 8),
        "LDR 2 + tail-chain 6", read.edge(1, kT2, kTp));
    row("exception", "tail-chain: read, PendSV's bx lr -> thread", exact(12, 12, 12), ret, read.edge(1, kTq, kT3));
    row("exception", "svc with an FP context (lazy): read -> handler", exact(14, 14, 14),
        "LDR 2 + entry 12 (the FP frame reserved, not written)", read.edge(2, kT0, kT1));
    row("exception", "svc with an FP context (lazy): read, bx lr -> thread", exact(12, 12, 12),
        "LDR 2 + return 10 (nothing of the FP frame to restore)", read.edge(2, kT2, kT3));
    return rows;
}

} // namespace f4kit_kernels

namespace {

using f4kit_kernels::KernelRow;

std::string trm_text(const f4kit_kernels::TrmFigure &trm) {
    char text[48];
    if (std::isnan(trm.nominal))
        std::snprintf(text, sizeof text, "%g..%g", trm.low, trm.high);
    else if (trm.low == trm.high)
        std::snprintf(text, sizeof text, "%g", trm.nominal);
    else
        std::snprintf(text, sizeof text, "%g (%g..%g)", trm.nominal, trm.low, trm.high);
    return text;
}

const char *verdict(const KernelRow &row) {
    if (row.board >= row.trm.low && row.board <= row.trm.high)
        return row.board == row.trm.nominal ? (row.trm.exact ? "= TRM" : "= reading")
                                            : row.trm.exact ? "in range, not the reading" : "in range";
    return "OUTSIDE";
}

std::string division_figures(const std::vector<KernelRow> &rows, size_t from) {
    std::string figures;
    for (size_t n = from; n < rows.size() && rows[n].group == rows[from].group; ++n) {
        char one[16];
        std::snprintf(one, sizeof one, " %g", rows[n].board);
        figures += one;
    }
    return figures;
}

} // namespace

int cycle_kernels(const std::string &test_images) {
    using namespace f4sim;
    const std::string elf = test_images + "cyclekernels.elf";
    std::vector<KernelRow> m4, simple;
    try {
        BoardConfig config;
        config.cycle_model = CycleModel::M4;
        m4 = f4kit_kernels::run_cycle_kernels(elf, config);
        config.cycle_model = CycleModel::Simple;
        simple = f4kit_kernels::run_cycle_kernels(elf, config);
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
    std::printf("kernels   cycles per pass timed by the firmware with DWT_CYCCNT at 168 MHz "
                "(tests/cyclekernels), board beside the Cortex-M4 TRM\n");
    std::printf("kernels   %-54s %8s %8s  %-18s %-12s %s\n", "", "m4", "simple", "TRM", "m4 vs TRM",
                "TRM reasoning");
    for (size_t n = 0; n < m4.size(); ++n) {
        const KernelRow &row = m4[n];
        if (row.group == "udiv" || row.group == "sdiv") {
            if (row.name != "0")
                continue;
            bool inside = true;
            for (size_t w = n; w < m4.size() && m4[w].group == row.group; ++w)
                inside = inside && m4[w].board >= row.trm.low && m4[w].board <= row.trm.high;
            std::printf("kernels   %s per division, quotient 0..32 bits wide (TRM %s, %s):\n"
                        "kernels       m4    %s\nkernels       simple%s\n",
                        row.group.c_str(), trm_text(row.trm).c_str(), inside ? "all in range" : "some OUTSIDE",
                        division_figures(m4, n).c_str(), division_figures(simple, n).c_str());
            continue;
        }
        std::printf("kernels   %-54s %8.2f %8.2f  %-18s %-12s %s\n", row.name.c_str(), row.board, simple[n].board,
                    trm_text(row.trm).c_str(), verdict(row), row.why);
    }
    return 0;
}
