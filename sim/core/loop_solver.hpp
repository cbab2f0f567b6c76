// Exact fast-forward of self-contained loops: a translated block that branches back to its own
// start, made only of a few simple Thumb instructions that touch registers and RAM (a delay count,
// a register counter, a poll of a RAM flag). One pass is run symbolically, each value written in
// it expressed as a value from the start of the pass plus a constant; if every written register
// and word steps by a constant or follows one that does, the exit condition is solved in closed
// form and the passes up to a given budget are skipped: the state after them is that of running
// them, register for register, word for word, flag for flag, and their time is what the core's
// own accounting would have counted for them, cycle for cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "memory.hpp"
#include "thumb.hpp"

namespace f4sim::loop {

// The decoded instructions of a loop block (flash only: they never change under the core), in
// the form the Thumb decoder gives them; `cond` is kAlways outside IT blocks.
using Op = thumb::DataOp;
using thumb::kAlways;

// One instruction of a loop's code: what it computes (if anything) and where it goes next.
struct Insn {
    enum Flow : uint8_t { Next, Jump, Branch, Cbz, Cbnz, Call, Return, Unknown };
    Flow flow = Next;
    bool has_op = false;
    Op op;
    uint8_t length = 2;
    uint8_t cond = kAlways; // Branch: its condition
    uint8_t reg = 0;     // Cbz, Cbnz: the register tested
    uint32_t target = 0; // Jump, Branch, Cbz, Cbnz, Call
    uint16_t first = 0, second = 0; // the encoding, for its cost
};

// How the core counts a pass's cycles, so that the solver counts them the same way.
struct CycleRules {
    bool m4 = false; // each instruction's cost from thumb::cycle_cost, else one cycle each
};

// The code reachable from a loop's start (Unknown where it leaves the whitelist).
struct Program {
    uint32_t head = 0;
    std::unordered_map<uint32_t, Insn> code;
    CycleRules rules;
    // Some instruction in reach is a division, whose time depends on its operands.
    bool has_division = false;
};

// The code from `address` on, if a branch back to `address` can be reached: straight on, through
// branches, calls of routines that return with BX LR and IT blocks (one block, or a few with a
// call such as a driver's flag read). Which way each branch goes is found when solving.
std::optional<Program> decode(Memory &memory, uint32_t address, const CycleRules &rules = {});

// The 16-byte flash lines (their addresses) that the instructions in [address, address + length)
// are fetched from, added to `lines` in order without repeats.
void fetch_lines(uint32_t address, uint32_t length, std::vector<uint32_t> &lines);

// The core's registers at the start of a pass: r0-r15 and the flags as APSR holds them (bits 31-28).
struct State {
    uint32_t r[16];
    uint32_t nzcv;
};

// What the solver may touch besides flash and RAM.
struct Bus {
    // Whether a RAM word may be written behind the core's back (not on a page holding code).
    std::function<bool(uint32_t address)> may_store;
    // A load from outside memory (a peripheral register): its value if every pass would read the
    // same, lowering `cycles` to those that stay before it could change; else nothing.
    std::function<std::optional<uint32_t>(uint32_t address, unsigned size, uint64_t &cycles)> steady_load;
    // Whether a store to a peripheral register would change nothing at all.
    std::function<bool(uint32_t address, unsigned size, uint32_t value)> idle_store;
    // With m4 rules: whether a pass fetching its code from these flash lines, and making literal
    // loads from `data_lines`, waits for the flash on no pass (every line stays in the flash
    // accelerator's caches, or the flash needs no wait states). Unset: the flash never waits.
    std::function<bool(const std::vector<uint32_t> &code_lines, const std::vector<uint32_t> &data_lines)>
        waits_free;
};

// What the loop's passes read or write (the same addresses on every pass): a span of RAM and a span
// of peripheral registers (only reads that stay the same and writes that change nothing). Anything
// running beside the skipped passes must stay clear of both.
struct Footprint {
    bool known = false;
    uint32_t ram_low = UINT32_MAX, ram_high = 0; // [low, high); empty when low >= high
    uint32_t io_low = UINT32_MAX, io_high = 0;
};
struct Skip {
    uint64_t passes = 0;
    uint64_t instructions = 0;
    uint64_t cycles = 0; // with m4 rules, the passes' cycles; else their instructions
    State state{};
    bool budget_bound = false; // the loop goes on past the budget: a larger one would skip more
    Footprint touches;
};
// How many passes to skip (those that end before the last of `cycles`, so that the pass after them
// still starts within it; never the one that leaves the loop; maybe none), their instructions and
// cycles and the state after them; nothing when the loop cannot be solved here (then it simply
// runs). On success the skipped passes' stores are already in `memory`.
//
// With m4 rules a pass's cycles are the core's block accounting replayed on its path: each
// instruction's cost from thumb::cycle_cost, one cycle less for a load right behind a single load
// or store in the same translated block (unicorn's blocks end at every branch, taken or not, at
// every 1 KB page boundary and around an instruction that crosses one), an instruction of an IT
// block as if its condition passed (the core's blocks count them so), and each taken branch's
// pipeline refill (thumb::branch_refill, one cycle more after BX LR), which the core settles as the
// next block starts: none where the target is the branch's own fall-through, since the core sees
// a block that simply goes on.
std::optional<Skip> solve(const Program &program, const State &start, Memory &memory, uint64_t cycles,
                          const Bus &bus);

// The least k >= 0 with start + k * step == 0 (mod 2^32), or kNever: the pass on which a counter
// stepping by `step` from `start` first reads zero.
constexpr uint64_t kNever = ~0ull;
uint64_t first_zero(uint32_t start, uint32_t step);

} // namespace f4sim::loop
