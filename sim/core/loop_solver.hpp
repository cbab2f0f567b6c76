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
    enum Kind : uint8_t { Nop, MovImm, MovReg, AddImm, SubImm, AddReg, SubReg, CmpImm, CmpReg, Load, Store };
    Kind kind = Nop;
    uint8_t rd = 0, rn = 0, rm = 0;
    uint8_t size = 4;     // loads and stores: bytes
    bool flags = false;   // sets NZCV (N and Z only for MovImm)
    bool literal = false; // a load from a fixed flash address (`imm` is the address)
    uint32_t imm = 0;
};

struct Program {
    std::vector<Op> ops;
    enum Condition : uint8_t { Always, WhileZero, WhileNotZero } condition = Always;
    uint32_t instructions = 0;
};

// The block at `address` as a loop program, if it is one: it ends in a branch to `address` and
// holds nothing outside the whitelist.
std::optional<Program> decode(Memory &memory, uint32_t address, uint32_t size);

// The core's registers at the start of a pass: r0-r15 and the flags as APSR holds them (bits 31-28).
struct State {
    uint32_t r[16];
    uint32_t nzcv;
};

// How many passes to skip (at most `budget`, never the one that leaves the loop; maybe none) and
// the state after them; nothing when the loop cannot be solved here (then it simply runs). Stores go only to
// RAM words `may_store` accepts; on success the skipped passes' stores are already in `memory`.
struct Skip {
    uint64_t passes = 0;
    State state{};
};
std::optional<Skip> solve(const Program &program, const State &start, Memory &memory, uint64_t budget,
                          const std::function<bool(uint32_t)> &may_store);

} // namespace f4sim::loop
