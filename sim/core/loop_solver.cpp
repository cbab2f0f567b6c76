#include "loop_solver.hpp"

#include <algorithm>
#include <cstring>

#include "thumb.hpp"

namespace f4sim::loop {

namespace {

constexpr uint64_t kNever = ~0ull;

uint16_t halfword(Memory &memory, uint32_t at, bool &ok) {
    const uint8_t *p = memory.host(at, 2);
    ok = ok && p;
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
}

int32_t sign_extend(uint32_t value, int bits) {
    const uint32_t sign = 1u << (bits - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}

// MOV.W Rd, #const (without S) and MOVW Rd, #imm16; LDR/LDRB/LDRH/STR/STRB/STRH with a 12-bit
// offset (T3 encodings).
bool decode_wide(uint16_t first, uint16_t second, Op &op) {
    const uint8_t rd = (second >> 8) & 0xF;
    if ((first & 0xFBFF) == 0xF04F && !(second & 0x8000) && rd < 13) {
        const uint32_t imm12 = ((first >> 10) & 1) << 11 | ((second >> 12) & 7) << 8 | (second & 0xFF);
        op = Op{Op::MovImm, rd, 0, 0, 4, false, false, thumb::expand_immediate(imm12)};
        return true;
    }
    if ((first & 0xFBF0) == 0xF240 && !(second & 0x8000) && rd < 13) {
        const uint32_t imm16 =
            (first & 0xFu) << 12 | ((first >> 10) & 1) << 11 | ((second >> 12) & 7) << 8 | (second & 0xFF);
        op = Op{Op::MovImm, rd, 0, 0, 4, false, false, imm16};
        return true;
    }
    struct Form {
        uint16_t bits;
        Op::Kind kind;
        uint8_t size;
    };
    static constexpr Form forms[] = {{0xF8D0, Op::Load, 4},  {0xF890, Op::Load, 1},  {0xF8B0, Op::Load, 2},
                                     {0xF8C0, Op::Store, 4}, {0xF880, Op::Store, 1}, {0xF8A0, Op::Store, 2}};
    const uint8_t rn = first & 0xF, rt = second >> 12;
    if (rn == 15 || rt >= 13)
        return false;
    for (const Form &form : forms)
        if ((first & 0xFFF0) == form.bits) {
            op = Op{form.kind, rt, rn, 0, form.size, false, false, second & 0xFFFu};
            return true;
        }
    return false;
}

bool decode_narrow(uint16_t first, uint32_t at, Op &op) {
    const uint8_t low = first & 7, mid = (first >> 3) & 7, high = (first >> 8) & 7;
    const uint32_t imm3 = (first >> 6) & 7, imm5 = (first >> 6) & 0x1F, imm8 = first & 0xFF;
    switch (first & 0xFE00) {
    case 0x1800:
        op = Op{Op::AddReg, low, mid, static_cast<uint8_t>(imm3), 4, true};
        return true;
    case 0x1A00:
        op = Op{Op::SubReg, low, mid, static_cast<uint8_t>(imm3), 4, true};
        return true;
    case 0x1C00:
        op = Op{Op::AddImm, low, mid, 0, 4, true, false, imm3};
        return true;
    case 0x1E00:
        op = Op{Op::SubImm, low, mid, 0, 4, true, false, imm3};
        return true;
    default:
        break;
    }
    switch (first & 0xF800) {
    case 0x2000:
        op = Op{Op::MovImm, high, 0, 0, 4, true, false, imm8};
        return true;
    case 0x2800:
        op = Op{Op::CmpImm, 0, high, 0, 4, true, false, imm8};
        return true;
    case 0x3000:
        op = Op{Op::AddImm, high, high, 0, 4, true, false, imm8};
        return true;
    case 0x3800:
        op = Op{Op::SubImm, high, high, 0, 4, true, false, imm8};
        return true;
    case 0x4800:
        op = Op{Op::Load, high, 0, 0, 4, false, true, ((at + 4) & ~3u) + imm8 * 4};
        return true;
    case 0x6000:
        op = Op{Op::Store, low, mid, 0, 4, false, false, imm5 * 4};
        return true;
    case 0x6800:
        op = Op{Op::Load, low, mid, 0, 4, false, false, imm5 * 4};
        return true;
    case 0x7000:
        op = Op{Op::Store, low, mid, 0, 1, false, false, imm5};
        return true;
    case 0x7800:
        op = Op{Op::Load, low, mid, 0, 1, false, false, imm5};
        return true;
    case 0x8000:
        op = Op{Op::Store, low, mid, 0, 2, false, false, imm5 * 2};
        return true;
    case 0x8800:
        op = Op{Op::Load, low, mid, 0, 2, false, false, imm5 * 2};
        return true;
    case 0x9000:
        op = Op{Op::Store, high, 13, 0, 4, false, false, imm8 * 4};
        return true;
    case 0x9800:
        op = Op{Op::Load, high, 13, 0, 4, false, false, imm8 * 4};
        return true;
    default:
        break;
    }
    if ((first & 0xF000) == 0x0000 && (first & 0x1800) != 0x1800) { // LSLS/LSRS #imm (MOVS Rd, Rm)
        const bool left = !(first & 0x0800);
        op = Op{left ? Op::LslImm : Op::LsrImm, low, mid, 0, 4, true, false, imm5 == 0 && !left ? 32 : imm5};
        return true;
    }
    struct Form {
        uint16_t bits;
        Op::Kind kind;
        bool flags;
    };
    static constexpr Form register_forms[] = {{0x4280, Op::CmpReg, true},
                                              {0x4200, Op::TstReg, true},
                                              {0x4000, Op::AndReg, true},
                                              {0xB2C0, Op::Uxtb, false},
                                              {0xB280, Op::Uxth, false}};
    for (const Form &form : register_forms)
        if ((first & 0xFFC0) == form.bits) {
            // CMP and TST compare Rn with Rm; ANDS is Rdn &= Rm; UXTB/UXTH are Rd = Rm extended.
            const bool compare = form.kind == Op::CmpReg || form.kind == Op::TstReg;
            op = Op{form.kind, compare ? uint8_t{0} : low, low, mid, 4, form.flags};
            if (form.kind == Op::Uxtb || form.kind == Op::Uxth)
                op.rn = mid;
            return true;
        }
    if ((first & 0xFF00) == 0x4600) {
        const uint8_t rd = static_cast<uint8_t>(((first >> 4) & 8) | low), rm = (first >> 3) & 0xF;
        op = Op{Op::MovReg, rd, 0, rm};
        return rd < 13 && rm < 13;
    }
    if (first == 0xBF00) {
        op = Op{Op::Nop};
        return true;
    }
    return false;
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
    const bool n = nzcv & kN, z = nzcv & kZ, c = nzcv & kC, v = nzcv & kV;
    switch (cond) {
    case 0:
        return z;
    case 1:
        return !z;
    case 2:
        return c;
    case 3:
        return !c;
    case 4:
        return n;
    case 5:
        return !n;
    case 6:
        return v;
    case 7:
        return !v;
    case 8:
        return c && !z;
    case 9:
        return !c || z;
    case 10:
        return n == v;
    case 11:
        return n != v;
    case 12:
        return !z && n == v;
    case 13:
        return z || n != v;
    default:
        return true;
    }
}

// The flags a condition reads.
uint32_t flags_read(uint8_t cond) {
    static constexpr uint32_t reads[] = {kZ, kC, kN, kV, kC | kZ, kN | kV, kN | kZ | kV};
    return cond < 14 ? reads[cond / 2] : 0;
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
    uint8_t condition = 14;       // of the closing branch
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

Pass symbolic_pass(const Program &program, const State &start, Memory &memory, const Pass &guess,
                   const Bus &bus, uint64_t &cycles) {
    Pass pass;
    pass.flags = start.nzcv;
    for (int i = 0; i < 16; ++i)
        pass.reg[i] =
            (guess.written >> i & 1) ? Val{Val::Lin, static_cast<uint8_t>(i), 0} : constant(start.r[i]);
    struct Stored {
        Range range;
        Val value;
    };
    std::vector<Stored> stored;
    auto address_of = [&](const Op &op, uint32_t &address) {
        if (op.literal) {
            address = op.imm;
            return true;
        }
        const Val base = pass.reg[op.rn];
        address = base.c + op.imm;
        return base.kind == Val::Const && address % op.size == 0;
    };
    auto word_slot = [&](uint32_t address) -> int {
        for (size_t i = 0; i < guess.words.size(); ++i)
            if (guess.words[i] == address)
                return static_cast<int>(16 + i);
        return -1;
    };
    auto apply = [&](const Op &op) -> bool {
        Val result;
        if (op.cond != 14) {
            // Conditional (in an IT block): followed only when the flags are the same on every pass.
            if (flags_read(op.cond) & ~pass.constant_flags)
                return false;
            if (!condition_holds(op.cond, pass.flags))
                return true;
        }
        if (op.kind != Op::Load && op.kind != Op::Store) {
            if (op.kind == Op::Nop)
                return true;
            const Val a = pass.reg[op.rn], b = uses_rm(op) ? pass.reg[op.rm] : constant(op.imm);
            const bool known = (a.kind == Val::Const || !uses_rn(op)) && b.kind == Val::Const;
            if (known) {
                result = constant(alu(op, a.c, b.c, pass.flags));
                pass.constant_flags |= flags_written(op);
            } else {
                pass.constant_flags &= ~flags_written(op);
                result = op.kind == Op::MovReg                            ? b
                         : op.kind == Op::AddImm || op.kind == Op::AddReg ? add(a, b)
                         : op.kind == Op::SubImm || op.kind == Op::SubReg || op.kind == Op::CmpImm ||
                                 op.kind == Op::CmpReg
                             ? sub(a, b)
                             : Val{};
            }
            if (op.flags)
                pass.z = result, pass.z_set = true;
            if (op.kind == Op::CmpImm || op.kind == Op::CmpReg || op.kind == Op::TstReg)
                return true;
            pass.reg[op.rd] = result;
            pass.written |= static_cast<uint16_t>(1u << op.rd);
            return true;
        }
        switch (op.kind) {
        case Op::Load: {
            uint32_t address;
            if (!address_of(op, address))
                return false;
            const Stored *forward = nullptr;
            for (const Stored &s : stored)
                if (s.range.overlaps(address, op.size))
                    forward = &s;
            if (forward) {
                // A load of what this pass stored: only the same word or the same narrow constant.
                const bool exact = forward->range.address == address && forward->range.size == op.size;
                if (exact && op.size == 4)
                    result = forward->value;
                else if (exact && forward->value.kind == Val::Const)
                    result = constant(forward->value.c & ((1u << (8 * op.size)) - 1));
                else
                    pass.ok = false;
            } else if (const int slot = op.size == 4 ? word_slot(address) : -1; slot >= 0) {
                result = {Val::Lin, static_cast<uint8_t>(slot), 0};
            } else {
                for (const Range &range : guess.stores)
                    if (range.overlaps(address, op.size))
                        pass.ok = false;
                const uint8_t *host = memory.host(address, op.size);
                uint32_t value = 0;
                if (host) {
                    std::memcpy(&value, host, op.size);
                } else if (auto steady = pass.ok ? bus.steady_load(address, op.size, cycles) : std::nullopt) {
                    value = *steady; // a status register that reads the same on every pass
                    pass.touch_io(address, op.size);
                    pass.steady.back() = value;
                } else {
                    pass.ok = false; // a register with side effects, or nothing at all
                }
                result = constant(value);
            }
            if (!pass.ok)
                return false;
            pass.touch(memory, address, op.size);
            break;
        }
        case Op::Store: {
            uint32_t address;
            if (!address_of(op, address))
                return false;
            const Val value = pass.reg[op.rd];
            if (!memory.host(address, op.size)) {
                // A peripheral register: only a write that would change nothing (the pass that
                // runs for real makes it).
                pass.touch_io(address, op.size);
                return value.kind == Val::Const && bus.idle_store(address, op.size, value.c);
            }
            if (!memory.is_ram(address, op.size) || !bus.may_store(address))
                return false;
            pass.touch(memory, address, op.size);
            stored.push_back({{address, op.size}, value});
            bool known = false;
            for (const Range &range : pass.stores)
                known = known || (range.address == address && range.size == op.size);
            if (!known)
                pass.stores.push_back({address, op.size});
            if (op.size == 4) {
                size_t i = 0;
                while (i < pass.words.size() && pass.words[i] != address)
                    ++i;
                if (i == pass.words.size())
                    pass.words.push_back(address), pass.word_end.push_back(value);
                else
                    pass.word_end[i] = value;
            } else {
                pass.narrow_values.push_back(value);
            }
            return true;
        }
        default:
            break;
        }
        pass.reg[op.rd] = result; // a load
        pass.written |= static_cast<uint16_t>(1u << op.rd);
        return true;
    };
    // The walk from the loop's start to its closing branch; branches on the way must go the same
    // way on every pass (their flags or register constant).
    uint32_t pc = program.head;
    std::vector<uint32_t> returns;
    for (int steps = 0;; ++steps) {
        const auto found = program.code.find(pc);
        if (steps > 256 || found == program.code.end() || found->second.flow == Insn::Unknown) {
            pass.ok = false;
            return pass;
        }
        const Insn &insn = found->second;
        ++pass.instructions;
        if (insn.has_op) {
            pass.path.push_back(insn.op);
            pass.steady.push_back(0);
            if (!apply(insn.op)) {
                pass.ok = false;
                return pass;
            }
        }
        bool taken = false;
        switch (insn.flow) {
        case Insn::Jump:
        case Insn::Branch:
            if (insn.target == program.head) {
                pass.condition = insn.flow == Insn::Jump ? 14 : insn.cond;
                break;
            }
            if (insn.flow == Insn::Branch && (flags_read(insn.cond) & ~pass.constant_flags)) {
                pass.ok = false;
                return pass;
            }
            taken = insn.flow == Insn::Jump || condition_holds(insn.cond, pass.flags);
            pc = taken ? insn.target : pc + insn.length;
            continue;
        case Insn::Cbz:
        case Insn::Cbnz: {
            const Val v = pass.reg[insn.reg];
            if (v.kind != Val::Const) {
                pass.ok = false;
                return pass;
            }
            taken = (v.c == 0) == (insn.flow == Insn::Cbz);
            pc = taken ? insn.target : pc + insn.length;
            continue;
        }
        case Insn::Call:
            returns.push_back(pc + insn.length);
            pc = insn.target;
            continue;
        case Insn::Return:
            if (returns.empty()) {
                pass.ok = false;
                return pass;
            }
            pc = returns.back();
            returns.pop_back();
            continue;
        default:
            pc += insn.length;
            continue;
        }
        break; // the closing branch
    }
    // Two stores of different sizes to overlapping bytes are beyond this solver.
    for (size_t i = 0; i < pass.stores.size(); ++i)
        for (size_t j = i + 1; j < pass.stores.size(); ++j)
            if (pass.stores[i].overlaps(pass.stores[j].address, pass.stores[j].size))
                pass.ok = false;
    return pass;
}

// One pass run for real on `state` and `memory` (every address was checked by the symbolic pass;
// `steady` holds what each peripheral load read).
void concrete_pass(const std::vector<Op> &path, State &state, Memory &memory,
                   const std::vector<uint32_t> &steady) {
    uint32_t *r = state.r;
    for (size_t i = 0; i < path.size(); ++i) {
        const Op &op = path[i];
        if (op.cond != 14 && !condition_holds(op.cond, state.nzcv))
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

// The least k >= 0 with start + k * step == 0 (mod 2^32), or kNever.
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

} // namespace

std::optional<Program> decode(Memory &memory, uint32_t address) {
    constexpr size_t kMaxInstructions = 64;
    Program program;
    program.head = address;
    bool closes = false;
    std::vector<uint32_t> work{address};
    auto put = [&](uint32_t at, Insn insn) { program.code.emplace(at, insn); };
    while (!work.empty() && program.code.size() < kMaxInstructions) {
        uint32_t at = work.back();
        work.pop_back();
        if (program.code.count(at))
            continue;
        bool ok = true;
        const uint16_t first = halfword(memory, at, ok), second = halfword(memory, at + 2, ok);
        Insn insn;
        insn.length = static_cast<uint8_t>(thumb::length(first));
        if (!ok) {
            insn.flow = Insn::Unknown;
        } else if ((first & 0xF000) == 0xD000 && ((first >> 8) & 0xF) < 14) { // B<cond>
            insn.flow = Insn::Branch;
            insn.cond = static_cast<uint8_t>((first >> 8) & 0xF);
            insn.target = at + 4 + static_cast<uint32_t>(sign_extend(first & 0xFF, 8) * 2);
            closes = closes || insn.target == address;
            work.push_back(insn.target);
            if (insn.target != address) // past the closing branch the loop is left: not followed
                work.push_back(at + 2);
        } else if ((first & 0xF800) == 0xE000) { // B
            insn.flow = Insn::Jump;
            insn.target = at + 4 + static_cast<uint32_t>(sign_extend(first & 0x7FF, 11) * 2);
            closes = closes || insn.target == address;
            work.push_back(insn.target);
        } else if ((first & 0xF500) == 0xB100) { // CBZ, CBNZ
            insn.flow = first & 0x0800 ? Insn::Cbnz : Insn::Cbz;
            insn.reg = first & 7;
            insn.target = at + 4 + (((first >> 9) & 1) << 6 | ((first >> 3) & 0x1F) << 1);
            work.push_back(insn.target);
            work.push_back(at + 2);
        } else if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) { // BL
            const uint32_t s_bit = (first >> 10) & 1, j1 = (second >> 13) & 1, j2 = (second >> 11) & 1;
            const uint32_t offset = (s_bit << 24) | ((~(j1 ^ s_bit) & 1) << 23) |
                                    ((~(j2 ^ s_bit) & 1) << 22) | ((first & 0x3FFu) << 12) |
                                    ((second & 0x7FFu) << 1);
            insn.flow = Insn::Call;
            insn.target = at + 4 + static_cast<uint32_t>(sign_extend(offset, 25));
            insn.has_op = true; // LR = the return address, with the Thumb bit
            insn.op = Op{Op::MovImm, 14, 0, 0, 4, false, false, (at + 4) | 1};
            work.push_back(insn.target);
            work.push_back(at + 4);
        } else if (first == 0x4770) { // BX LR
            insn.flow = Insn::Return;
        } else if ((first & 0xFF00) == 0xBF00 && (first & 0xF) != 0) { // IT: its block decoded here
            uint8_t state = static_cast<uint8_t>(first & 0xFF);
            put(at, insn);
            at += 2;
            while (state != 0) {
                Insn covered;
                const uint16_t f = halfword(memory, at, ok), s2 = halfword(memory, at + 2, ok);
                covered.length = static_cast<uint8_t>(thumb::length(f));
                covered.has_op = ok && (covered.length == 4 ? decode_wide(f, s2, covered.op)
                                                            : decode_narrow(f, at, covered.op));
                covered.op.cond = static_cast<uint8_t>(state >> 4);
                if (!covered.has_op || covered.op.cond == 15) // 15 in a block is unpredictable
                    covered.flow = Insn::Unknown;
                // Inside an IT block the 16-bit data-processing instructions leave the flags alone.
                const Op::Kind kind = covered.op.kind;
                if (kind != Op::CmpImm && kind != Op::CmpReg && kind != Op::TstReg && covered.length == 2)
                    covered.op.flags = false;
                put(at, covered);
                at += covered.length;
                state = (state & 7) == 0 ? 0 : static_cast<uint8_t>((state & 0xE0) | ((state << 1) & 0x1F));
            }
            work.push_back(at);
            continue;
        } else {
            insn.has_op =
                insn.length == 4 ? decode_wide(first, second, insn.op) : decode_narrow(first, at, insn.op);
            insn.flow = insn.has_op ? Insn::Next : Insn::Unknown;
            if (insn.has_op)
                work.push_back(at + insn.length);
        }
        put(at, insn);
    }
    if (!closes)
        return std::nullopt;
    return program;
}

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
    Pass pass = symbolic_pass(program, start, memory, guess, bus, cycles);
    for (int round = 0; pass.ok && !same(pass, guess) && round < 3; ++round) {
        guess = pass;
        pass = symbolic_pass(program, start, memory, guess, bus, cycles);
    }
    if (!pass.ok || !same(pass, guess))
        return std::nullopt;

    // Carried values step by a constant per pass; everything else must follow one of them.
    uint32_t step[32] = {};
    bool induction[32] = {};
    auto end_of = [&](int slot) { return slot < 16 ? pass.reg[slot] : pass.word_end[slot - 16]; };
    const int slots = 16 + static_cast<int>(pass.words.size());
    if (slots > 32)
        return std::nullopt;
    for (int slot = 0; slot < slots; ++slot) {
        if (slot < 16 && !(pass.written >> slot & 1))
            continue;
        const Val end = end_of(slot);
        if (end.kind == Val::Lin && end.slot == slot)
            induction[slot] = true, step[slot] = end.c;
    }
    auto follows = [&](Val v) { return v.kind == Val::Const || (v.kind == Val::Lin && induction[v.slot]); };
    for (int slot = 0; slot < slots; ++slot)
        if ((slot >= 16 || (pass.written >> slot & 1)) && !follows(end_of(slot)))
            return std::nullopt;
    for (const Val &v : pass.narrow_values)
        if (!follows(v))
            return std::nullopt;
    if (pass.z_set && !follows(pass.z))
        return std::nullopt;

    auto start_of = [&](int slot) -> uint32_t {
        if (slot < 16)
            return start.r[slot];
        uint32_t value;
        std::memcpy(&value, memory.host(pass.words[slot - 16], 4), 4);
        return value;
    };
    // The pass that leaves the loop: for EQ and NE, the first whose Z result is (not) zero; for
    // any condition, at once or never when the flags come out the same on every pass.
    uint64_t exit_pass = kNever;
    const uint8_t cond = pass.condition;
    if ((cond == 0 || cond == 1) && pass.z_set && pass.z.kind == Val::Lin) {
        const uint32_t first = start_of(pass.z.slot) + pass.z.c, delta = step[pass.z.slot];
        if (cond == 1)
            exit_pass = first_zero(first, delta);
        else
            exit_pass = first != 0 ? 0 : delta == 0 ? kNever : 1;
    } else if ((cond == 0 || cond == 1) && (!pass.z_set || pass.z.kind == Val::Const)) {
        const bool zero = pass.z_set ? pass.z.c == 0 : (start.nzcv & kZ) != 0;
        exit_pass = zero == (cond == 0) ? kNever : 0;
    } else if (cond != 14) {
        if (flags_read(cond) & ~pass.constant_flags)
            return std::nullopt;
        exit_pass = condition_holds(cond, pass.flags) ? kNever : 0;
    }
    // The passes that start before the budget's end (cycles counts from this pass's start).
    const uint64_t n = pass.instructions, budget = cycles > 0 ? (cycles - 1) / n : 0;
    const uint64_t passes = exit_pass < budget ? exit_pass : budget;
    Skip skip{passes, passes * n, start, exit_pass > budget, pass.touches};
    if (passes == 0)
        return skip;

    // The start of the last skipped pass, then that pass itself.
    const auto before_last = static_cast<uint32_t>(passes - 1);
    for (int slot = 0; slot < slots; ++slot) {
        if (!induction[slot])
            continue;
        const uint32_t value = start_of(slot) + before_last * step[slot];
        if (slot < 16)
            skip.state.r[slot] = value;
        else
            std::memcpy(memory.host(pass.words[slot - 16], 4), &value, 4);
    }
    concrete_pass(pass.path, skip.state, memory, pass.steady);
    return skip;
}

} // namespace f4sim::loop
