// Exact fast-forward of self-contained loops: a translated block that branches back to its own
// start, made only of a few simple Thumb instructions that touch registers and RAM (a delay count,
// a register counter, a poll of a RAM flag). One pass is run symbolically, each value written in
// it expressed as a value from the start of the pass plus a constant; if every written register
// and word steps by a constant or follows one that does, the exit condition is solved in closed
// form and the passes up to a given budget are skipped: the state after them is that of running
// them, register for register, word for word, flag for flag.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "memory.hpp"

namespace f4sim::loop {

// The decoded instructions of a loop block (flash only: they never change under the core).
struct Op {
    enum Kind : uint8_t {
        Nop,
        MovImm,
        MovReg,
        AddImm,
        SubImm,
        AddReg,
        SubReg,
        CmpImm,
        CmpReg,
        TstReg,
        AndReg,
        LslImm,
        LsrImm,
        Uxtb,
        Uxth,
        Load,
        Store
    };
    Kind kind = Nop;
    uint8_t rd = 0, rn = 0, rm = 0;
    uint8_t size = 4;     // loads and stores: bytes
    bool flags = false;   // sets NZCV (N and Z only for MovImm, TST and ANDS; N, Z and C for shifts)
    bool literal = false; // a load from a fixed flash address (`imm` is the address)
    uint32_t imm = 0;
    uint8_t cond = 14; // inside an IT block: the condition it runs on (14: always)
};

struct Program {
    std::vector<Op> ops;
    uint8_t condition = 14; // of the closing branch: EQ, NE, ... (0-13), or 14 for always
    uint32_t instructions = 0;
};

// The loop starting at `address`, if the code from there comes back to it: straight on, through
// unconditional branches and calls of routines that return with BX LR, to a branch back to
// `address` (one block, or a few with a call such as a driver's flag read), with nothing outside
// the whitelist on the way.
std::optional<Program> decode(Memory &memory, uint32_t address);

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
    // same, lowering `budget` to the passes that stay before it could change; else nothing.
    std::function<std::optional<uint32_t>(uint32_t address, unsigned size, uint64_t &budget)> steady_load;
};

// How many passes to skip (at most `budget`, never the one that leaves the loop; maybe none) and
// the state after them; nothing when the loop cannot be solved here (then it simply runs). On
// success the skipped passes' stores are already in `memory`.
struct Skip {
    uint64_t passes = 0;
    State state{};
};
std::optional<Skip> solve(const Program &program, const State &start, Memory &memory, uint64_t budget,
                          const Bus &bus);

} // namespace f4sim::loop
