#include "loop_solver.hpp"

#include <algorithm>
#include <cstring>

namespace f4sim::loop {

namespace {

uint16_t halfword(Memory &memory, uint32_t at, bool &ok) {
    const uint8_t *p = memory.host(at, 2);
    ok = ok && p;
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
}

int32_t sign_extend(uint32_t value, int bits) {
    const uint32_t sign = 1u << (bits - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}

// Whether the solver runs `op` symbolically: the 16-bit data processing it models on r0-r12
// (ADD with SP or high registers and ADR are left out: not loop counters), loads and stores
// with an immediate offset, MOV.W and MOVW without flags (MOVS.W takes C from its constant's
// rotation, which the solver does not model).
bool followed(const Op &op) {
    switch (op.kind) {
    case Op::None:
    case Op::Movt:
    case Op::Adr:
        return false;
    case Op::Load:
    case Op::Store:
        return op.rd < 13;
    case Op::MovImm:
        return op.wide ? !op.flags && op.rd < 13 : op.flags;
    case Op::MovReg:
        return !op.wide && op.rd < 13 && op.rm < 13;
    case Op::AddImm:
    case Op::AddReg:
        return !op.wide && op.flags;
    default:
        return !op.wide;
    }
}

// The instruction at `at` if the solver follows it.
bool decode_op(Memory &memory, uint32_t at, Op &op) {
    bool ok = true;
    const uint16_t first = halfword(memory, at, ok), second = halfword(memory, at + 2, ok);
    op = thumb::decode_data(first, second, at);
    return ok && followed(op);
}

// A value met in the symbolic pass: a constant, a value from the start of the pass plus a constant
// (register 0-15, or carried word 16+i), or something the solver does not follow.
struct Val {
    enum Kind : uint8_t { Const, Lin, Unknown } kind = Unknown;
    uint8_t slot = 0;
    uint32_t c = 0;
};
Val constant(uint32_t c) {
    return {Val::Const, 0, c};
}
Val add(Val a, Val b) {
    if (a.kind == Val::Const && b.kind == Val::Const)
        return constant(a.c + b.c);
    if (a.kind == Val::Lin && b.kind == Val::Const)
        return {Val::Lin, a.slot, a.c + b.c};
    if (a.kind == Val::Const && b.kind == Val::Lin)
        return {Val::Lin, b.slot, a.c + b.c};
    return {};
}
Val sub(Val a, Val b) {
    if (b.kind == Val::Const)
        return add(a, constant(0u - b.c));
    if (a.kind == Val::Lin && b.kind == Val::Lin && a.slot == b.slot)
        return constant(a.c - b.c);
    return {};
}

constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

void set_flags_nz(uint32_t &nzcv, uint32_t result) {
    nzcv = (nzcv & (kC | kV)) | (result >> 31 ? kN : 0) | (result == 0 ? kZ : 0);
}
uint32_t add_with_flags(uint32_t a, uint32_t b, uint32_t &nzcv) {
    const uint32_t r = a + b;
    set_flags_nz(nzcv, r);
    nzcv = (nzcv & ~(kC | kV)) | (r < a ? kC : 0) | ((~(a ^ b) & (a ^ r)) >> 31 ? kV : 0);
    return r;
}
uint32_t sub_with_flags(uint32_t a, uint32_t b, uint32_t &nzcv) {
    const uint32_t r = a - b;
    set_flags_nz(nzcv, r);
    nzcv = (nzcv & ~(kC | kV)) | (a >= b ? kC : 0) | (((a ^ b) & (a ^ r)) >> 31 ? kV : 0);
    return r;
}
uint32_t shift_with_flags(bool left, uint32_t a, uint32_t amount, uint32_t &nzcv) {
    uint32_t r = a;
    if (amount != 0) {
        const bool carry = left ? (a >> (32 - amount)) & 1 : (a >> (amount - 1)) & 1;
        r = amount == 32 ? 0 : left ? a << amount : a >> amount;
        nzcv = (nzcv & ~kC) | (carry ? kC : 0);
    }
    set_flags_nz(nzcv, r);
    return r;
}

bool uses_rm(const Op &op) {
    return op.kind == Op::MovReg || op.kind == Op::AddReg || op.kind == Op::SubReg || op.kind == Op::CmpReg ||
           op.kind == Op::TstReg || op.kind == Op::AndReg || op.kind == Op::Uxtb || op.kind == Op::Uxth;
}
bool uses_rn(const Op &op) {
    return op.kind != Op::MovImm && op.kind != Op::MovReg && op.kind != Op::Uxtb && op.kind != Op::Uxth;
}

// One data-processing instruction on `a` (Rn) and `b` (Rm or the immediate); the result it writes
// (or compares). Flags only change for the instructions that set them.
uint32_t alu(const Op &op, uint32_t a, uint32_t b, uint32_t &nzcv) {
    uint32_t scratch = nzcv;
    uint32_t &flags = op.flags ? nzcv : scratch;
    switch (op.kind) {
    case Op::MovImm:
    case Op::MovReg:
        set_flags_nz(flags, b);
        return b;
    case Op::AddImm:
    case Op::AddReg:
        return add_with_flags(a, b, flags);
    case Op::SubImm:
    case Op::SubReg:
    case Op::CmpImm:
    case Op::CmpReg:
        return sub_with_flags(a, b, flags);
    case Op::TstReg:
    case Op::AndReg:
        set_flags_nz(flags, a & b);
        return a & b;
    case Op::LslImm:
    case Op::LsrImm:
        return shift_with_flags(op.kind == Op::LslImm, a, op.imm, flags);
    case Op::Uxtb:
        return b & 0xFF;
    case Op::Uxth:
        return b & 0xFFFF;
    default:
        return 0;
    }
}

bool condition_holds(uint8_t cond, uint32_t nzcv) {
    if (cond >= kAlways)
        return true;
    const bool n = nzcv & kN, z = nzcv & kZ, c = nzcv & kC, v = nzcv & kV;
    // EQ, CS, MI, VS, HI, GE, GT; each odd code is the even one before it negated.
    const bool holds[] = {z, c, n, v, c && !z, n == v, !z && n == v};
    return holds[cond / 2] != (cond & 1);
}

// The flags a condition reads.
uint32_t flags_read(uint8_t cond) {
    static constexpr uint32_t reads[] = {kZ, kC, kN, kV, kC | kZ, kN | kV, kN | kZ | kV};
    return cond < kAlways ? reads[cond / 2] : 0;
}

// The flags an instruction writes: MOVS, TST and ANDS set N and Z; a shift by a nonzero amount
// sets C too (LSLS #0 is MOVS Rd, Rm); additions, subtractions and comparisons set all four.
uint32_t flags_written(const Op &op) {
    if (!op.flags)
        return 0;
    switch (op.kind) {
    case Op::LslImm:
    case Op::LsrImm:
        return op.imm != 0 ? kN | kZ | kC : kN | kZ;
    case Op::AddImm:
    case Op::AddReg:
    case Op::SubImm:
    case Op::SubReg:
    case Op::CmpImm:
    case Op::CmpReg:
        return kN | kZ | kC | kV;
    default:
        return kN | kZ;
    }
}

struct Range {
    uint32_t address;
    uint8_t size;
    bool overlaps(uint32_t a, uint32_t s) const {
        return a < address + size && address < a + s;
    }
};

// What one symbolic pass found.
struct Pass {
    bool ok = true;
    uint16_t written = 0; // registers
    std::vector<Range> stores;
    std::vector<uint32_t> words; // carried words: 4-byte stores
    Val reg[16];
    std::vector<Val> word_end;
    std::vector<Val> narrow_values; // values of 1- and 2-byte stores
    Val z;                          // the result the last flag-setting instruction set Z from
    bool z_set = false;
    // The flags that hold the same value on every pass where they are read: written earlier in
    // the pass by an instruction that saw constants (`flags` holds them). A flag not written yet
    // still holds what the previous pass (or the entry) left, which may differ from pass to pass.
    uint32_t constant_flags = 0;
    uint32_t flags = 0;
    std::vector<Op> path;         // the instructions the pass runs, in order
    std::vector<uint32_t> steady; // per instruction of the path: what a load from a peripheral read
    uint32_t instructions = 0;    // in the pass, the branches and the ones skipped in IT blocks too
    uint64_t cycles = 0;          // of the pass (its instructions, without m4 rules)
    std::vector<uint32_t> lines, data_lines; // with m4 rules: flash lines fetched, and loaded from
    uint8_t condition = kAlways;  // of the closing branch
    Footprint touches{true};
    void touch(Memory &memory, uint32_t address, unsigned size) {
        if (!memory.is_ram(address, size))
            return; // flash: nothing else writes it
        touches.ram_low = std::min(touches.ram_low, address);
        touches.ram_high = std::max(touches.ram_high, address + size);
    }
    void touch_io(uint32_t address, unsigned size) {
        touches.io_low = std::min(touches.io_low, address);
        touches.io_high = std::max(touches.io_high, address + size);
    }
};

bool same(const Pass &a, const Pass &b) {
    if (a.written != b.written || a.stores.size() != b.stores.size())
        return false;
    for (size_t i = 0; i < a.stores.size(); ++i)
        if (a.stores[i].address != b.stores[i].address || a.stores[i].size != b.stores[i].size)
            return false;
    return true;
}

// One pass of the loop run on values from the start of the pass: `guess` says which registers
// and words the pass writes (so they are carried from pass to pass, not constants).
class SymbolicPass {
public:
    SymbolicPass(const Program &program, const State &start, Memory &memory, const Pass &guess, const Bus &bus,
                 uint64_t &cycles)
        : program_(program), memory_(memory), guess_(guess), bus_(bus), cycles_(cycles) {
        pass_.flags = start.nzcv;
        for (int i = 0; i < 16; ++i)
            pass_.reg[i] =
                (guess.written >> i & 1) ? Val{Val::Lin, static_cast<uint8_t>(i), 0} : constant(start.r[i]);
    }

    Pass run() {
        if (!walk())
            pass_.ok = false;
        // Two stores of different sizes to overlapping bytes are beyond this solver.
        for (size_t i = 0; i < pass_.stores.size(); ++i)
            for (size_t j = i + 1; j < pass_.stores.size(); ++j)
                if (pass_.stores[i].overlaps(pass_.stores[j].address, pass_.stores[j].size))
                    pass_.ok = false;
        return pass_;
    }

private:
    struct Stored {
        Range range;
        Val value;
    };

    bool walk();
    void charge(uint32_t at, const Insn &insn);
    void charge_branch(uint32_t at, const Insn &insn, bool taken, uint32_t target);
    bool step(const Op &op);
    void alu(const Op &op);
    bool load(const Op &op);
    bool store(const Op &op);
    bool address_of(const Op &op, uint32_t &address) const;
    int word_slot(uint32_t address) const;
    void write(uint8_t rd, Val value) {
        pass_.reg[rd] = value;
        pass_.written |= static_cast<uint16_t>(1u << rd);
    }

    const Program &program_;
    Memory &memory_;
    const Pass &guess_;
    const Bus &bus_;
    uint64_t &cycles_;
    Pass pass_;
    std::vector<Stored> stored_;
    thumb::CostWalk run_{true}; // the translated block the next instruction continues
};

// One instruction's cycles, as the core counts them in its block (the branch refill aside).
void SymbolicPass::charge(uint32_t at, const Insn &insn) {
    const CycleRules &rules = program_.rules;
    if (!rules.m4) {
        ++pass_.cycles;
        return;
    }
    // unicorn ends a block before the instruction at a 1 KB page boundary and around one that
    // crosses it, which costs a pipelined load its saving. (Its limit of 512 instructions a block
    // is out of reach: a loop has at most 64.) An instruction an IT block skips costs what it
    // would running, as the core's blocks count it.
    const bool crosses = (at >> 10) != ((at + insn.length - 1) >> 10);
    if (at % 1024 == 0 || crosses)
        run_.break_run();
    pass_.cycles += run_.next(insn.first, insn.second);
    if (crosses)
        run_.break_run();
    fetch_lines(at, insn.length, pass_.lines);
    if (insn.has_op && insn.op.kind == Op::Load && insn.op.literal) // read as the block starts, run or not
        fetch_lines(insn.op.imm, insn.op.size, pass_.data_lines);
}

// A branch ends its block, taken or not; taken, the next block starts with the pipeline's refill,
// unless it is the branch's own fall-through (the core sees a block that simply goes on).
void SymbolicPass::charge_branch(uint32_t at, const Insn &insn, bool taken, uint32_t target) {
    run_.break_run();
    if (!program_.rules.m4 || !taken || target == at + insn.length)
        return;
    bool ok = true;
    pass_.cycles += thumb::branch_refill(target, halfword(memory_, target, ok), insn.flow == Insn::Return);
}

// The walk from the loop's start to its closing branch; branches on the way must go the same way
// on every pass (their flags or register constant).
bool SymbolicPass::walk() {
    uint32_t pc = program_.head;
    std::vector<uint32_t> returns;
    for (int steps = 0;; ++steps) {
        const auto found = program_.code.find(pc);
        if (steps > 256 || found == program_.code.end() || found->second.flow == Insn::Unknown)
            return false;
        const Insn &insn = found->second;
        ++pass_.instructions;
        if (insn.has_op) {
            pass_.path.push_back(insn.op);
            pass_.steady.push_back(0);
            if (!step(insn.op))
                return false;
        }
        charge(pc, insn);
        const uint32_t at = pc;
        bool taken = false;
        switch (insn.flow) {
        case Insn::Jump:
        case Insn::Branch:
            if (insn.target == program_.head) {
                pass_.condition = insn.flow == Insn::Jump ? kAlways : insn.cond;
                charge_branch(at, insn, true, insn.target); // taken on every pass that is skipped
                return true; // the closing branch
            }
            if (insn.flow == Insn::Branch && (flags_read(insn.cond) & ~pass_.constant_flags))
                return false;
            taken = insn.flow == Insn::Jump || condition_holds(insn.cond, pass_.flags);
            pc = taken ? insn.target : pc + insn.length;
            break;
        case Insn::Cbz:
        case Insn::Cbnz: {
            const Val v = pass_.reg[insn.reg];
            if (v.kind != Val::Const)
                return false;
            taken = (v.c == 0) == (insn.flow == Insn::Cbz);
            pc = taken ? insn.target : pc + insn.length;
            break;
        }
        case Insn::Call:
            returns.push_back(pc + insn.length);
            pc = insn.target;
            taken = true;
            break;
        case Insn::Return:
            if (returns.empty())
                return false;
            pc = returns.back();
            returns.pop_back();
            taken = true;
            break;
        default:
            pc += insn.length;
            continue;
        }
        charge_branch(at, insn, taken, pc);
    }
}

// One instruction of the path; false when the solver cannot follow it.
bool SymbolicPass::step(const Op &op) {
    if (op.cond != kAlways) {
        // Conditional (in an IT block): followed only when the flags it reads are the same on
        // every pass.
        if (flags_read(op.cond) & ~pass_.constant_flags)
            return false;
        if (!condition_holds(op.cond, pass_.flags))
            return true;
    }
    switch (op.kind) {
    case Op::Nop:
        return true;
    case Op::Load:
        return load(op);
    case Op::Store:
        return store(op);
    default:
        alu(op);
        return true;
    }
}

// A data-processing instruction: a constant when its operands are, a value from the start of the
// pass plus a constant for moves, additions and subtractions of one, else unknown.
void SymbolicPass::alu(const Op &op) {
    const Val a = pass_.reg[op.rn], b = uses_rm(op) ? pass_.reg[op.rm] : constant(op.imm);
    const bool known = (a.kind == Val::Const || !uses_rn(op)) && b.kind == Val::Const;
    Val result;
    if (known) {
        result = constant(f4sim::loop::alu(op, a.c, b.c, pass_.flags));
        pass_.constant_flags |= flags_written(op);
    } else {
        pass_.constant_flags &= ~flags_written(op);
        switch (op.kind) {
        case Op::MovReg:
            result = b;
            break;
        case Op::AddImm:
        case Op::AddReg:
            result = add(a, b);
            break;
        case Op::SubImm:
        case Op::SubReg:
        case Op::CmpImm:
        case Op::CmpReg:
            result = sub(a, b);
            break;
        default:
            break;
        }
    }
    if (op.flags)
        pass_.z = result, pass_.z_set = true;
    if (op.kind != Op::CmpImm && op.kind != Op::CmpReg && op.kind != Op::TstReg)
        write(op.rd, result);
}

bool SymbolicPass::address_of(const Op &op, uint32_t &address) const {
    if (op.literal) {
        address = op.imm;
        return true;
    }
    const Val base = pass_.reg[op.rn];
    address = base.c + op.imm;
    return base.kind == Val::Const && address % op.size == 0;
}

int SymbolicPass::word_slot(uint32_t address) const {
    for (size_t i = 0; i < guess_.words.size(); ++i)
        if (guess_.words[i] == address)
            return static_cast<int>(16 + i);
    return -1;
}

// A load: of what this pass stored, of a carried word, of memory nothing in the loop writes, or
// of a peripheral register that reads the same on every pass.
bool SymbolicPass::load(const Op &op) {
    uint32_t address;
    if (!address_of(op, address))
        return false;
    const Stored *forward = nullptr;
    for (const Stored &s : stored_)
        if (s.range.overlaps(address, op.size))
            forward = &s;
    Val result;
    if (forward) {
        // A load of what this pass stored: only the same word or the same narrow constant.
        const bool exact = forward->range.address == address && forward->range.size == op.size;
        if (exact && op.size == 4)
            result = forward->value;
        else if (exact && forward->value.kind == Val::Const)
            result = constant(forward->value.c & ((1u << (8 * op.size)) - 1));
        else
            return false;
    } else if (const int slot = op.size == 4 ? word_slot(address) : -1; slot >= 0) {
        result = {Val::Lin, static_cast<uint8_t>(slot), 0};
    } else {
        for (const Range &range : guess_.stores)
            if (range.overlaps(address, op.size))
                return false;
        uint32_t value = 0;
        if (const uint8_t *host = memory_.host(address, op.size)) {
            std::memcpy(&value, host, op.size);
        } else if (auto steady = bus_.steady_load(address, op.size, cycles_)) {
            value = *steady; // a status register that reads the same on every pass
            pass_.touch_io(address, op.size);
            pass_.steady.back() = value;
        } else {
            return false; // a register with side effects, or nothing at all
        }
        result = constant(value);
    }
    pass_.touch(memory_, address, op.size);
    write(op.rd, result);
    return true;
}

// A store: to RAM that holds no code, or to a peripheral register it would not change.
bool SymbolicPass::store(const Op &op) {
    uint32_t address;
    if (!address_of(op, address))
        return false;
    const Val value = pass_.reg[op.rd];
    if (!memory_.host(address, op.size)) {
        // A peripheral register: only a write that would change nothing (the pass that runs for
        // real makes it).
        pass_.touch_io(address, op.size);
        return value.kind == Val::Const && bus_.idle_store(address, op.size, value.c);
    }
    if (!memory_.is_ram(address, op.size) || !bus_.may_store(address))
        return false;
    pass_.touch(memory_, address, op.size);
    stored_.push_back({{address, op.size}, value});
    bool known = false;
    for (const Range &range : pass_.stores)
        known = known || (range.address == address && range.size == op.size);
    if (!known)
        pass_.stores.push_back({address, op.size});
    if (op.size != 4) {
        pass_.narrow_values.push_back(value);
        return true;
    }
    size_t i = 0;
    while (i < pass_.words.size() && pass_.words[i] != address)
        ++i;
    if (i == pass_.words.size())
        pass_.words.push_back(address), pass_.word_end.push_back(value);
    else
        pass_.word_end[i] = value;
    return true;
}

// One pass run for real on `state` and `memory` (every address was checked by the symbolic pass;
// `steady` holds what each peripheral load read).
void concrete_pass(const std::vector<Op> &path, State &state, Memory &memory,
                   const std::vector<uint32_t> &steady) {
    uint32_t *r = state.r;
    for (size_t i = 0; i < path.size(); ++i) {
        const Op &op = path[i];
        if (!condition_holds(op.cond, state.nzcv))
            continue;
        const uint32_t address = op.literal ? op.imm : r[op.rn] + op.imm;
        if (op.kind == Op::Load) {
            uint32_t value = steady[i];
            if (const uint8_t *host = memory.host(address, op.size))
                std::memcpy(&value, host, op.size);
            r[op.rd] = value;
        } else if (op.kind == Op::Store) {
            if (uint8_t *host = memory.host(address, op.size)) // a peripheral store changes nothing
                std::memcpy(host, &r[op.rd], op.size);
        } else if (op.kind != Op::Nop) {
            const uint32_t result = alu(op, r[op.rn], uses_rm(op) ? r[op.rm] : op.imm, state.nzcv);
            if (op.kind != Op::CmpImm && op.kind != Op::CmpReg && op.kind != Op::TstReg)
                r[op.rd] = result;
        }
    }
}

// The branches: B<cond>, B, CBZ/CBNZ, BL (with LR = the return address) and BX LR; false for
// anything else.
bool decode_flow(uint16_t first, uint16_t second, uint32_t at, Insn &insn) {
    if ((first & 0xF000) == 0xD000 && ((first >> 8) & 0xF) < kAlways) {
        insn.flow = Insn::Branch;
        insn.cond = static_cast<uint8_t>((first >> 8) & 0xF);
        insn.target = at + 4 + static_cast<uint32_t>(sign_extend(first & 0xFF, 8) * 2);
    } else if ((first & 0xF800) == 0xE000) {
        insn.flow = Insn::Jump;
        insn.target = at + 4 + static_cast<uint32_t>(sign_extend(first & 0x7FF, 11) * 2);
    } else if ((first & 0xF500) == 0xB100) {
        insn.flow = first & 0x0800 ? Insn::Cbnz : Insn::Cbz;
        insn.reg = first & 7;
        insn.target = at + 4 + (((first >> 9) & 1) << 6 | ((first >> 3) & 0x1F) << 1);
    } else if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) {
        const uint32_t s_bit = (first >> 10) & 1, j1 = (second >> 13) & 1, j2 = (second >> 11) & 1;
        const uint32_t offset = (s_bit << 24) | ((~(j1 ^ s_bit) & 1) << 23) | ((~(j2 ^ s_bit) & 1) << 22) |
                                ((first & 0x3FFu) << 12) | ((second & 0x7FFu) << 1);
        insn.flow = Insn::Call;
        insn.target = at + 4 + static_cast<uint32_t>(sign_extend(offset, 25));
        insn.has_op = true;
        insn.op = Op::mov_imm(14, (at + 4) | 1, false); // LR = the return address, with the Thumb bit
    } else if (first == 0x4770) {
        insn.flow = Insn::Return;
    } else {
        return false;
    }
    return true;
}

// The instructions an IT instruction at `at` covers, into `program`; the address after them.
uint32_t decode_it_block(Memory &memory, uint32_t at, uint16_t it, Program &program) {
    uint8_t state = static_cast<uint8_t>(it & 0xFF);
    at += 2;
    while (state != 0) {
        Insn covered;
        bool ok = true;
        covered.first = halfword(memory, at, ok);
        covered.second = halfword(memory, at + 2, ok);
        covered.length = static_cast<uint8_t>(thumb::length(covered.first));
        program.has_division = program.has_division || thumb::is_divide(covered.first, covered.second);
        covered.has_op = ok && decode_op(memory, at, covered.op);
        covered.op.cond = static_cast<uint8_t>(state >> 4);
        if (!covered.has_op || covered.op.cond == 15) // 15 in a block is unpredictable
            covered.flow = Insn::Unknown;
        // Inside an IT block the 16-bit data-processing instructions leave the flags alone.
        const Op::Kind kind = covered.op.kind;
        if (kind != Op::CmpImm && kind != Op::CmpReg && kind != Op::TstReg && covered.length == 2)
            covered.op.flags = false;
        program.code.emplace(at, covered);
        at += covered.length;
        state = (state & 7) == 0 ? 0 : static_cast<uint8_t>((state & 0xE0) | ((state << 1) & 0x1F));
    }
    return at;
}

} // namespace

uint64_t first_zero(uint32_t start, uint32_t step) {
    const uint32_t target = 0u - start;
    if (step == 0)
        return target == 0 ? 0 : kNever;
    const int shift = __builtin_ctz(step);
    if (target & ((1u << shift) - 1))
        return kNever;
    const uint32_t odd = step >> shift;
    uint32_t inverse = odd; // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 5; ++i)
        inverse *= 2 - odd * inverse;
    const uint64_t modulus = 1ull << (32 - shift);
    return (static_cast<uint64_t>(target >> shift) * inverse) & (modulus - 1);
}

void fetch_lines(uint32_t address, uint32_t length, std::vector<uint32_t> &lines) {
    for (uint32_t line = address & ~15u; line < address + length; line += 16)
        if (std::find(lines.begin(), lines.end(), line) == lines.end())
            lines.push_back(line);
}

std::optional<Program> decode(Memory &memory, uint32_t address, const CycleRules &rules) {
    constexpr size_t kMaxInstructions = 64;
    Program program;
    program.head = address;
    program.rules = rules;
    bool closes = false;
    std::vector<uint32_t> work{address};
    while (!work.empty() && program.code.size() < kMaxInstructions) {
        const uint32_t at = work.back();
        work.pop_back();
        if (program.code.count(at))
            continue;
        bool ok = true;
        const uint16_t first = halfword(memory, at, ok), second = halfword(memory, at + 2, ok);
        Insn insn;
        insn.length = static_cast<uint8_t>(thumb::length(first));
        insn.first = first;
        insn.second = second;
        program.has_division = program.has_division || (ok && thumb::is_divide(first, second));
        if (!ok) {
            insn.flow = Insn::Unknown;
        } else if ((first & 0xFF00) == 0xBF00 && (first & 0xF) != 0) { // IT: its block decoded here
            program.code.emplace(at, insn);
            work.push_back(decode_it_block(memory, at, first, program));
            continue;
        } else if (decode_flow(first, second, at, insn)) {
            closes = closes || (insn.target == address && (insn.flow == Insn::Branch || insn.flow == Insn::Jump));
            if (insn.flow != Insn::Return)
                work.push_back(insn.target);
            // Past the closing branch the loop is left: not followed.
            const bool closing = insn.flow == Insn::Branch && insn.target == address;
            if ((insn.flow == Insn::Branch && !closing) || insn.flow == Insn::Cbz || insn.flow == Insn::Cbnz)
                work.push_back(at + 2);
            if (insn.flow == Insn::Call)
                work.push_back(at + 4);
        } else {
            insn.has_op = decode_op(memory, at, insn.op);
            insn.flow = insn.has_op ? Insn::Next : Insn::Unknown;
            if (insn.has_op)
                work.push_back(at + insn.length);
        }
        program.code.emplace(at, insn);
    }
    if (!closes)
        return std::nullopt;
    return program;
}

namespace {

// The values a pass carries to the next (registers 0-15, words 16+i) that step by a constant.
struct Steps {
    int slots = 0;
    bool induction[32] = {};
    uint32_t step[32] = {};
};

// Carried values step by a constant per pass; everything else must follow one of them.
std::optional<Steps> carried_steps(const Pass &pass) {
    Steps steps;
    steps.slots = 16 + static_cast<int>(pass.words.size());
    if (steps.slots > 32)
        return std::nullopt;
    auto end_of = [&](int slot) { return slot < 16 ? pass.reg[slot] : pass.word_end[slot - 16]; };
    auto carried = [&](int slot) { return slot >= 16 || (pass.written >> slot & 1); };
    for (int slot = 0; slot < steps.slots; ++slot) {
        const Val end = end_of(slot);
        if (carried(slot) && end.kind == Val::Lin && end.slot == slot)
            steps.induction[slot] = true, steps.step[slot] = end.c;
    }
    auto follows = [&](Val v) { return v.kind == Val::Const || (v.kind == Val::Lin && steps.induction[v.slot]); };
    for (int slot = 0; slot < steps.slots; ++slot)
        if (carried(slot) && !follows(end_of(slot)))
            return std::nullopt;
    for (const Val &v : pass.narrow_values)
        if (!follows(v))
            return std::nullopt;
    if (pass.z_set && !follows(pass.z))
        return std::nullopt;
    return steps;
}

uint32_t start_of(const Pass &pass, const State &start, Memory &memory, int slot) {
    if (slot < 16)
        return start.r[slot];
    uint32_t value;
    std::memcpy(&value, memory.host(pass.words[slot - 16], 4), 4);
    return value;
}

// The pass that leaves the loop (0: the first), kNever, or nothing when that cannot be told: for
// EQ and NE, the first whose Z result is (not) zero; for any condition, at once or never when the
// flags it reads come out the same on every pass.
std::optional<uint64_t> exit_pass(const Pass &pass, const Steps &steps, const State &start, Memory &memory) {
    const uint8_t cond = pass.condition;
    if (cond == kAlways)
        return kNever;
    if ((cond == 0 || cond == 1) && pass.z_set && pass.z.kind == Val::Lin) {
        const uint32_t first = start_of(pass, start, memory, pass.z.slot) + pass.z.c;
        const uint32_t delta = steps.step[pass.z.slot];
        if (cond == 1)
            return first_zero(first, delta);
        return first != 0 ? 0 : delta == 0 ? kNever : 1;
    }
    if ((cond == 0 || cond == 1) && (!pass.z_set || pass.z.kind == Val::Const)) {
        const bool zero = pass.z_set ? pass.z.c == 0 : (start.nzcv & kZ) != 0;
        return zero == (cond == 0) ? kNever : 0;
    }
    if (flags_read(cond) & ~pass.constant_flags)
        return std::nullopt;
    return condition_holds(cond, pass.flags) ? kNever : 0;
}

} // namespace

std::optional<Skip> solve(const Program &program, const State &start, Memory &memory, uint64_t cycles,
                          const Bus &bus) {
    if (cycles <= 1) {
        Skip none;
        none.state = start;
        return none;
    }
    // Which registers and words the pass writes decides which values are carried; iterate until
    // the guess is what the pass shows.
    Pass guess;
    Pass pass = SymbolicPass(program, start, memory, guess, bus, cycles).run();
    for (int round = 0; pass.ok && !same(pass, guess) && round < 3; ++round) {
        guess = pass;
        pass = SymbolicPass(program, start, memory, guess, bus, cycles).run();
    }
    if (!pass.ok || !same(pass, guess))
        return std::nullopt;
    const std::optional<Steps> steps = carried_steps(pass);
    if (!steps)
        return std::nullopt;
    const std::optional<uint64_t> leaves = exit_pass(pass, *steps, start, memory);
    if (!leaves)
        return std::nullopt;

    // The passes that end before the budget's last cycle (cycles counts from this pass's start).
    const uint64_t budget = (cycles - 1) / pass.cycles;
    const uint64_t passes = std::min(*leaves, budget);
    Skip skip{passes, passes * pass.instructions, passes * pass.cycles, start, *leaves > budget, pass.touches};
    if (passes == 0)
        return skip;
    // Skipped passes must cost what they would have run in: a line that is not in the flash
    // accelerator's caches costs wait states, and fetching it changes what the caches hold.
    if (program.rules.m4 && bus.waits_free && !bus.waits_free(pass.lines, pass.data_lines))
        return std::nullopt;

    // The start of the last skipped pass, then that pass itself.
    const auto before_last = static_cast<uint32_t>(passes - 1);
    for (int slot = 0; slot < steps->slots; ++slot) {
        if (!steps->induction[slot])
            continue;
        const uint32_t value = start_of(pass, start, memory, slot) + before_last * steps->step[slot];
        if (slot < 16)
            skip.state.r[slot] = value;
        else
            std::memcpy(memory.host(pass.words[slot - 16], 4), &value, 4);
    }
    concrete_pass(pass.path, skip.state, memory, pass.steady);
    return skip;
}

} // namespace f4sim::loop
