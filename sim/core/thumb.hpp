// Just enough Thumb-2 decoding for the CPU model's bookkeeping: instruction lengths, floating-point
// instructions (for the coprocessor access check), instructions that move the stack pointer down,
// and what each instruction costs in cycles.
#pragma once

#include <cstdint>

namespace f4sim::thumb {

// A first halfword of 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
inline bool is_wide(uint16_t first) {
    return (first & 0xF800) >= 0xE800;
}
inline uint32_t length(uint16_t first) {
    return is_wide(first) ? 4 : 2;
}

// Coprocessor space with coprocessor 10 or 11: every FPU instruction (VLDR, VMOV, VADD, VMRS, ...).
inline bool is_fp(uint16_t first, uint16_t second) {
    return (first & 0xEC00) == 0xEC00 && ((second >> 8) & 0xE) == 0xA;
}

// VCVT.F32.{S,U}{16,32} Sd, Sd, #fbits: fixed point to single precision, which the architecture
// rounds to nearest whatever FPSCR.RMode says.
inline bool is_fixed_to_float(uint16_t first, uint16_t second) {
    return (first & 0xFFBE) == 0xEEBA && (second & 0x0F50) == 0x0A40;
}

// B.N or B.W whose target is the instruction itself: a CPU parked for good (or until an interrupt).
inline bool is_branch_to_self(uint16_t first, uint16_t second) {
    return first == 0xE7FE || (first == 0xF7FF && second == 0xBFFE);
}

// The hint instructions that matter to the core's model (NOP and the rest do nothing).
enum class Hint : uint8_t { None, Yield, Wfe, Wfi, Sev };
inline Hint hint(uint16_t first, uint16_t second) {
    const uint32_t op = first == 0xF3AF && (second & 0xFF00) == 0x8000 ? second & 0xFF
                        : (first & 0xFF0F) == 0xBF00                   ? (first >> 4) & 0xF
                                                                       : 0;
    switch (op) {
    case 1:
        return Hint::Yield;
    case 2:
        return Hint::Wfe;
    case 3:
        return Hint::Wfi;
    case 4:
        return Hint::Sev;
    default:
        return Hint::None;
    }
}

// PUSH, SUB SP, STMDB SP!, VPUSH, STR Rt,[SP,#-n]!, MOV SP,Rm and the wide SUB forms aimed at SP.
inline bool may_lower_sp(uint16_t first, uint16_t second) {
    if (!is_wide(first))
        return (first & 0xFE00) == 0xB400 || (first & 0xFF80) == 0xB080 || (first & 0xFF87) == 0x4685;
    const bool rd_is_sp = (second & 0x0F00) == 0x0D00;
    return first == 0xE92D || (first & 0xFFBF) == 0xED2D || (first == 0xF84D && rd_is_sp) ||
           ((first & 0xFBEF) == 0xF1AD && rd_is_sp) || (first == 0xF2AD && rd_is_sp) ||
           (first == 0xEBAD && rd_is_sp);
}

// A data access that may reach a peripheral: every load and store except those based on SP (the
// stack, push and pop) or PC (literal loads), which never leave memory in the images.
inline bool may_access_bus(uint16_t first, uint16_t second) {
    if (!is_wide(first))
        return (first & 0xF000) == 0x5000 || (first & 0xE000) == 0x6000 || (first & 0xF000) == 0x8000 ||
               (first & 0xF000) == 0xC000;
    const uint32_t rn = first & 0xF;
    if (rn == 13 || rn == 15)
        return false;
    // Load/store multiple, dual and exclusive; load/store single; VLDR/VSTR/VLDM/VSTM (not the
    // two-register VMOV that shares their encoding space).
    return (first & 0xFE00) == 0xE800 || (first & 0xFE00) == 0xF800 ||
           ((first & 0xFE00) == 0xEC00 && (first & 0xFFE0) != 0xEC40 && ((second >> 8) & 0xE) == 0xA);
}

// CPS, and MSR to PRIMASK, BASEPRI, BASEPRI_MAX, FAULTMASK or CONTROL: a change of what may
// interrupt the core (or of its privilege). unicorn ends a block after each of them.
inline bool changes_masking(uint16_t first, uint16_t second) {
    if (!is_wide(first))
        return (first & 0xFFE8) == 0xB660;
    const uint32_t sysm = second & 0xFF;
    return (first & 0xFFF0) == 0xF380 && (second & 0xFF00) == 0x8800 && sysm >= 16 && sysm <= 20;
}

// How a load or store forms its address: R[rn] + (R[rm] << shift) + offset (rm < 0: no
// register), and how many bytes from there it moves. rn < 0: no data access to look at (none, a
// literal load, or a form this does not know). `multiple`: LDM, STM, LDRD or STRD, which the M4
// always wants word-aligned.
struct DataAccess {
    int rn = -1, rm = -1;
    uint32_t shift = 0;
    int32_t offset = 0;
    uint32_t span = 0;
    bool load = false, multiple = false;
};

inline DataAccess data_access(uint16_t first, uint16_t second) {
    if (!is_wide(first)) {
        const int rn = (first >> 3) & 7;
        const auto imm5 = static_cast<int32_t>((first >> 6) & 0x1F);
        const bool load = first & 0x0800;
        switch (first & 0xF000) {
        case 0x6000: // LDR/STR Rt, [Rn, #imm5*4]
            return {rn, -1, 0, imm5 * 4, 4, load, false};
        case 0x7000: // LDRB/STRB
            return {rn, -1, 0, imm5, 1, load, false};
        case 0x8000: // LDRH/STRH
            return {rn, -1, 0, imm5 * 2, 2, load, false};
        case 0xC000: // LDM/STM Rn!, {list}
            return {(first >> 8) & 7, -1, 0, 0, 4u * __builtin_popcount(first & 0xFF), load, true};
        case 0x5000: { // register offset: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH
            const uint32_t op = (first >> 9) & 7;
            const uint32_t sizes[] = {4, 2, 1, 1, 4, 2, 1, 2};
            return {rn, (first >> 6) & 7, 0, 0, sizes[op], op >= 3, false};
        }
        default:
            return {};
        }
    }
    const int rn = first & 0xF;
    if (rn == 15)
        return {};
    if ((first & 0xFE00) == 0xF800) { // load or store single (.W forms)
        const uint32_t span = 1u << ((first >> 5) & 3);
        const bool load = first & 0x0010;
        if (first & 0x0080) // imm12
            return {rn, -1, 0, static_cast<int32_t>(second & 0xFFF), span, load, false};
        if ((second & 0x0FC0) == 0) // register, shifted left by imm2
            return {rn, second & 0xF, (second >> 4) & 3u, 0, span, load, false};
        if (second & 0x0800) { // imm8 with P, U, W (and the unprivileged form)
            const auto imm8 = static_cast<int32_t>(second & 0xFF);
            const bool index = second & 0x0400, add = second & 0x0200;
            return {rn, -1, 0, index ? (add ? imm8 : -imm8) : 0, span, load, false};
        }
        return {};
    }
    const auto imm8x4 = static_cast<int32_t>((second & 0xFF) * 4);
    if ((first & 0xFFF0) == 0xE850) // LDREX
        return {rn, -1, 0, imm8x4, 4, true, false};
    if ((first & 0xFFF0) == 0xE8D0 && ((second >> 4) & 0xE) == 0x4) // LDREXB, LDREXH
        return {rn, -1, 0, 0, 1u << ((second >> 4) & 1), true, false};
    if ((first & 0xFE40) == 0xE840 && (first & 0x0120)) { // LDRD/STRD with P, U, W
        const bool index = first & 0x0100, add = first & 0x0080;
        return {rn, -1, 0, index ? (add ? imm8x4 : -imm8x4) : 0, 8, bool(first & 0x0010), true};
    }
    const auto words = static_cast<uint32_t>(__builtin_popcount(second));
    if ((first & 0xFFC0) == 0xE880) // LDMIA/STMIA
        return {rn, -1, 0, 0, 4 * words, bool(first & 0x0010), true};
    if ((first & 0xFFC0) == 0xE900) // LDMDB/STMDB
        return {rn, -1, 0, -static_cast<int32_t>(4 * words), 4 * words, bool(first & 0x0010), true};
    return {};
}

// UDIV or SDIV; the divisor is register second[3:0].
inline bool is_divide(uint16_t first, uint16_t second) {
    return ((first & 0xFFF0) == 0xFBB0 || (first & 0xFFF0) == 0xFB90) && (second & 0xF0F0) == 0xF0F0;
}

// An instruction whose alignment or divisor the core checks before it runs: LDM/STM/LDRD/STRD not
// based on SP (SP is always word-aligned), UDIV/SDIV, and with `trap_unaligned` every word and
// halfword load and store.
inline bool is_checked(uint16_t first, uint16_t second, bool trap_unaligned) {
    if (is_divide(first, second))
        return true;
    const DataAccess access = data_access(first, second);
    if (access.rn < 0 || access.rn == 13)
        return false;
    return access.multiple || (trap_unaligned && (access.span == 2 || access.span == 4));
}

// The registers an instruction's check reads: base and index of its access, or the divisor.
inline uint16_t check_operands(uint16_t first, uint16_t second) {
    if (is_divide(first, second))
        return static_cast<uint16_t>(1u << (second & 0xF));
    const DataAccess access = data_access(first, second);
    uint32_t mask = access.rn >= 0 ? 1u << access.rn : 0;
    if (access.rm >= 0)
        mask |= 1u << access.rm;
    return static_cast<uint16_t>(mask);
}

// Every register the instruction may write (more rather than fewer; bit 13 is SP).
inline uint16_t registers_written(uint16_t first, uint16_t second) {
    constexpr uint32_t kSp = 1u << 13;
    if (!is_wide(first)) {
        const uint32_t low = 1u << (first & 7), high = 1u << ((first >> 8) & 7);
        switch (first >> 12) {
        case 0x0:
        case 0x1:
        case 0x5:
        case 0x6:
        case 0x7:
        case 0x8:
            return static_cast<uint16_t>(low);
        case 0x2:
        case 0x3:
        case 0x9:
        case 0xA:
            return static_cast<uint16_t>(high | kSp);
        case 0x4:
            if ((first & 0xFC00) == 0x4400) // ADD/MOV with high registers
                return static_cast<uint16_t>(1u << (((first >> 4) & 8) | (first & 7)));
            return static_cast<uint16_t>(low | high);
        case 0xB: // SP adjustments, PUSH/POP, extends, REV
            return static_cast<uint16_t>(low | kSp | (first & 0xFF) | 1u << 14);
        case 0xC: // LDM/STM with write-back
            return static_cast<uint16_t>(high | (first & 0xFF));
        default:
            return 0;
        }
    }
    if ((first & 0xFF80) == 0xFB00 || is_divide(first, second)) // MUL, MLA, MLS, the 32-bit DSP
        return static_cast<uint16_t>(1u << ((second >> 8) & 0xF)); // multiplies, SDIV, UDIV: Rd only
    uint32_t mask = 1u << ((second >> 8) & 0xF) | 1u << ((second >> 12) & 0xF) | 1u << (first & 0xF);
    if ((first & 0xFE00) == 0xE800) // load/store multiple: every listed register
        mask |= second;
    return static_cast<uint16_t>(mask);
}

// The modified immediate of Thumb-2 data processing (imm12 = i:imm3:imm8).
inline uint32_t expand_immediate(uint32_t imm12) {
    const uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 & 0xC00) == 0) {
        switch ((imm12 >> 8) & 3) {
        case 0:
            return imm8;
        case 1:
            return imm8 << 16 | imm8;
        case 2:
            return imm8 << 24 | imm8 << 8;
        default:
            return imm8 * 0x01010101u;
        }
    }
    const uint32_t unrotated = 0x80 | (imm12 & 0x7F), rotation = (imm12 >> 7) & 0x1F;
    return unrotated >> rotation | unrotated << (32 - rotation);
}

// The condition code that means "always" (AL), as B<cond> and IT write it.
constexpr uint8_t kAlways = 14;

// A data-processing, load or store instruction as decoded: what it computes, from which registers.
// Built by the named constructors; `decode_data` makes one of these from an instruction's halfwords.
struct DataOp {
    enum Kind : uint8_t {
        None, // not one of the forms below
        Nop,
        MovImm, // Rd = imm
        MovReg, // Rd = Rm
        Movt,   // Rd<31:16> = imm
        Adr,    // Rd = imm, an address worked out from the PC
        AddImm, // Rd = Rn + imm
        SubImm,
        AddReg, // Rd = Rn + (Rm << shift)
        SubReg,
        CmpImm, // flags from Rn - imm
        CmpReg,
        TstReg, // flags from Rn & Rm
        AndReg, // Rd = Rn & Rm
        LslImm, // Rd = Rn shifted by imm (LSR #32 as imm 32)
        LsrImm,
        Uxtb, // Rd = Rm extended
        Uxth,
        Load,  // Rd = [Rn + imm] (literal: [imm]), `size` bytes
        Store, // [Rn + imm] = Rd
    };
    Kind kind = None;
    uint8_t rd = 0, rn = 0, rm = 0;
    uint8_t size = 4;     // loads and stores: bytes
    uint8_t shift = 0;    // AddReg: Rm shifted left by this
    bool flags = false;   // sets flags: NZCV for arithmetic; N, Z for MOVS, TST and ANDS; N, Z, C for shifts
    bool literal = false; // a load from the fixed address `imm` (PC-relative)
    bool wide = false;    // a 32-bit encoding
    uint32_t imm = 0;
    uint8_t cond = kAlways; // inside an IT block: the condition it runs on

    static DataOp nop() {
        return with(Nop, 0, 0, 0, 0, false);
    }
    static DataOp mov_imm(uint8_t rd, uint32_t imm, bool flags) {
        return with(MovImm, rd, 0, 0, imm, flags);
    }
    static DataOp mov_reg(uint8_t rd, uint8_t rm) {
        return with(MovReg, rd, 0, rm, 0, false);
    }
    static DataOp movt(uint8_t rd, uint32_t imm) {
        return with(Movt, rd, rd, 0, imm, false);
    }
    static DataOp adr(uint8_t rd, uint32_t address) {
        return with(Adr, rd, 0, 0, address, false);
    }
    // ADD, SUB (Rd = Rn +/- imm), CMP (rd unused); flags for the S forms.
    static DataOp arith_imm(Kind kind, uint8_t rd, uint8_t rn, uint32_t imm, bool flags) {
        return with(kind, rd, rn, 0, imm, flags);
    }
    // ADD, SUB, CMP, TST, AND on registers.
    static DataOp arith_reg(Kind kind, uint8_t rd, uint8_t rn, uint8_t rm, bool flags, uint8_t shift = 0) {
        DataOp op = with(kind, rd, rn, rm, 0, flags);
        op.shift = shift;
        return op;
    }
    static DataOp shift_imm(Kind kind, uint8_t rd, uint8_t rm, uint32_t amount) {
        return with(kind, rd, rm, 0, amount, true);
    }
    static DataOp extend(Kind kind, uint8_t rd, uint8_t rm) {
        return with(kind, rd, rm, rm, 0, false);
    }
    static DataOp memory(Kind kind, uint8_t rt, uint8_t rn, uint32_t offset, uint8_t size) {
        DataOp op = with(kind, rt, rn, 0, offset, false);
        op.size = size;
        return op;
    }
    static DataOp literal_load(uint8_t rt, uint32_t address) {
        DataOp op = with(Load, rt, 0, 0, address, false);
        op.literal = true;
        return op;
    }

private:
    static DataOp with(Kind kind, uint8_t rd, uint8_t rn, uint8_t rm, uint32_t imm, bool flags) {
        DataOp op;
        op.kind = kind, op.rd = rd, op.rn = rn, op.rm = rm, op.imm = imm, op.flags = flags;
        return op;
    }
};

// The 16-bit forms of DataOp: shifts, ADDS/SUBS (3 registers, imm3, imm8), MOVS/CMP #imm8, the
// register forms CMP, TST, ANDS, UXTB, UXTH, MOV and ADD with high registers, ADR, ADD Rd, SP,
// #imm, LDR literal, LDR/STR{,B,H} with an immediate offset (SP-based too) and NOP.
inline DataOp decode_narrow(uint16_t first, uint32_t pc) {
    using K = DataOp::Kind;
    const auto low = static_cast<uint8_t>(first & 7), mid = static_cast<uint8_t>((first >> 3) & 7),
               high = static_cast<uint8_t>((first >> 8) & 7);
    const uint32_t imm3 = (first >> 6) & 7, imm5 = (first >> 6) & 0x1F, imm8 = first & 0xFF;
    const uint32_t base = (pc + 4) & ~3u;
    switch (first & 0xFE00) {
    case 0x1800:
        return DataOp::arith_reg(K::AddReg, low, mid, static_cast<uint8_t>(imm3), true);
    case 0x1A00:
        return DataOp::arith_reg(K::SubReg, low, mid, static_cast<uint8_t>(imm3), true);
    case 0x1C00:
        return DataOp::arith_imm(K::AddImm, low, mid, imm3, true);
    case 0x1E00:
        return DataOp::arith_imm(K::SubImm, low, mid, imm3, true);
    default:
        break;
    }
    switch (first & 0xF800) {
    case 0x0000: // LSLS Rd, Rm, #imm5 (MOVS Rd, Rm when 0)
        return DataOp::shift_imm(K::LslImm, low, mid, imm5);
    case 0x0800: // LSRS Rd, Rm, #imm5 (0 means 32)
        return DataOp::shift_imm(K::LsrImm, low, mid, imm5 == 0 ? 32 : imm5);
    case 0x2000:
        return DataOp::mov_imm(high, imm8, true);
    case 0x2800:
        return DataOp::arith_imm(K::CmpImm, 0, high, imm8, true);
    case 0x3000:
        return DataOp::arith_imm(K::AddImm, high, high, imm8, true);
    case 0x3800:
        return DataOp::arith_imm(K::SubImm, high, high, imm8, true);
    case 0x4800:
        return DataOp::literal_load(high, base + imm8 * 4);
    case 0x6000:
        return DataOp::memory(K::Store, low, mid, imm5 * 4, 4);
    case 0x6800:
        return DataOp::memory(K::Load, low, mid, imm5 * 4, 4);
    case 0x7000:
        return DataOp::memory(K::Store, low, mid, imm5, 1);
    case 0x7800:
        return DataOp::memory(K::Load, low, mid, imm5, 1);
    case 0x8000:
        return DataOp::memory(K::Store, low, mid, imm5 * 2, 2);
    case 0x8800:
        return DataOp::memory(K::Load, low, mid, imm5 * 2, 2);
    case 0x9000:
        return DataOp::memory(K::Store, high, 13, imm8 * 4, 4);
    case 0x9800:
        return DataOp::memory(K::Load, high, 13, imm8 * 4, 4);
    case 0xA000:
        return DataOp::adr(high, base + imm8 * 4);
    case 0xA800: // ADD Rd, SP, #imm8*4
        return DataOp::arith_imm(K::AddImm, high, 13, imm8 * 4, false);
    default:
        break;
    }
    switch (first & 0xFFC0) {
    case 0x4280: // CMP Rn, Rm
        return DataOp::arith_reg(K::CmpReg, 0, low, mid, true);
    case 0x4200: // TST Rn, Rm
        return DataOp::arith_reg(K::TstReg, 0, low, mid, true);
    case 0x4000: // ANDS Rdn, Rm
        return DataOp::arith_reg(K::AndReg, low, low, mid, true);
    case 0xB2C0:
        return DataOp::extend(K::Uxtb, low, mid);
    case 0xB280:
        return DataOp::extend(K::Uxth, low, mid);
    default:
        break;
    }
    const auto rdn = static_cast<uint8_t>(((first >> 4) & 8) | low), rm = static_cast<uint8_t>((first >> 3) & 0xF);
    if ((first & 0xFF00) == 0x4600 && rm != 15) // MOV Rd, Rm
        return DataOp::mov_reg(rdn, rm);
    if ((first & 0xFF00) == 0x4400 && rm != 15 && rdn != 15) // ADD Rdn, Rm
        return DataOp::arith_reg(K::AddReg, rdn, rdn, rm, false);
    if (first == 0xBF00)
        return DataOp::nop();
    return {};
}

// The 32-bit forms of DataOp: MOVW, MOVT, MOV.W/MOVS.W #const, ADD.W/SUB.W #const, ADDW/SUBW
// (ADR.W from the PC), ADD.W Rd, Rn, Rm, LSL #n, and LDR/STR{,B,H}.W with a 12-bit offset.
inline DataOp decode_wide(uint16_t first, uint16_t second, uint32_t pc) {
    using K = DataOp::Kind;
    DataOp op;
    const auto rn = static_cast<uint8_t>(first & 0xF), rd = static_cast<uint8_t>((second >> 8) & 0xF);
    const uint32_t imm12 = (first & 0x0400u) << 1 | (second & 0x7000u) >> 4 | (second & 0xFFu);
    const uint32_t imm16 = (first & 0xFu) << 12 | imm12;
    const bool s = first & 0x0010;
    const uint32_t base = (pc + 4) & ~3u;
    struct Access {
        uint16_t bits;
        K kind;
        uint8_t size;
    };
    static constexpr Access accesses[] = {{0xF8D0, K::Load, 4},  {0xF890, K::Load, 1},  {0xF8B0, K::Load, 2},
                                          {0xF8C0, K::Store, 4}, {0xF880, K::Store, 1}, {0xF8A0, K::Store, 2}};
    for (const Access &access : accesses)
        if ((first & 0xFFF0) == access.bits && rn != 15)
            op = DataOp::memory(access.kind, static_cast<uint8_t>(second >> 12), rn, second & 0xFFFu, access.size);
    if (op.kind == K::None && !(second & 0x8000)) {
        if ((first & 0xFBF0) == 0xF240)
            op = DataOp::mov_imm(rd, imm16, false);
        else if ((first & 0xFBF0) == 0xF2C0)
            op = DataOp::movt(rd, imm16);
        else if ((first & 0xFBEF) == 0xF04F) // (S: MOVS.W, whose C comes from the constant's rotation)
            op = DataOp::mov_imm(rd, expand_immediate(imm12), s);
        else if ((first & 0xFBE0) == 0xF100 && rn != 15)
            op = DataOp::arith_imm(K::AddImm, rd, rn, expand_immediate(imm12), s);
        else if ((first & 0xFBE0) == 0xF1A0 && rn != 15)
            op = DataOp::arith_imm(K::SubImm, rd, rn, expand_immediate(imm12), s);
        else if ((first & 0xFBF0) == 0xF200)
            op = rn == 15 ? DataOp::adr(rd, base + imm12) : DataOp::arith_imm(K::AddImm, rd, rn, imm12, false);
        else if ((first & 0xFBF0) == 0xF2A0)
            op = rn == 15 ? DataOp::adr(rd, base - imm12) : DataOp::arith_imm(K::SubImm, rd, rn, imm12, false);
        else if ((first & 0xFFE0) == 0xEB00 && rn != 15 && (second & 0x30) == 0) // LSL (or none)
            op = DataOp::arith_reg(K::AddReg, rd, rn, static_cast<uint8_t>(second & 0xF), s,
                                   static_cast<uint8_t>((second & 0x7000) >> 10 | (second & 0xC0) >> 6));
    }
    op.wide = op.kind != K::None;
    return op;
}

inline DataOp decode_data(uint16_t first, uint16_t second, uint32_t pc) {
    return is_wide(first) ? decode_wide(first, second, pc) : decode_narrow(first, pc);
}

// Register values a block computes with simple instructions (moves, adds, shifts, literal and
// address loads), followed from the values at its start. A register becomes unknown when an
// instruction this does not follow may write it, or inside an IT block.
class BlockValues {
public:
    explicit BlockValues(const uint32_t *start) {
        for (int r = 0; r < 16; ++r)
            value_[r] = start[r];
    }
    bool known(uint16_t registers) const {
        return (registers & ~known_) == 0;
    }
    uint32_t operator[](int r) const {
        return value_[r];
    }
    // Follows the instruction at `pc`; `literal` reads a word of flash.
    template <typename Literal> void step(uint16_t first, uint16_t second, uint32_t pc, Literal literal) {
        if (conditional_ > 0) {
            --conditional_;
            forget(registers_written(first, second));
            return;
        }
        if ((first & 0xFF00) == 0xBF00 && (first & 0xF)) { // IT: the next 1 to 4 are conditional
            conditional_ = 4 - __builtin_ctz(first & 0xF);
            return;
        }
        int rd = -1;
        uint32_t result = 0;
        uint16_t needs = 0;
        follow(decode_data(first, second, pc), literal, rd, result, needs);
        if (rd >= 0 && rd != 15 && known(needs)) {
            value_[rd] = result;
            known_ |= static_cast<uint16_t>(1u << rd);
        } else {
            forget(registers_written(first, second));
        }
    }

private:
    void forget(uint16_t registers) {
        known_ &= static_cast<uint16_t>(~registers);
    }
    // The value `op` writes, for the forms followed here (the rest leave rd < 0).
    template <typename Literal>
    void follow(const DataOp &op, Literal literal, int &rd, uint32_t &result, uint16_t &needs) const {
        const auto bit = [](int r) { return static_cast<uint16_t>(1u << r); };
        const uint32_t a = value_[op.rn], b = value_[op.rm];
        switch (op.kind) {
        case DataOp::MovImm:
        case DataOp::Adr:
            rd = op.rd, result = op.imm;
            return;
        case DataOp::MovReg:
            rd = op.rd, result = b, needs = bit(op.rm);
            return;
        case DataOp::Movt:
            rd = op.rd, result = (a & 0xFFFF) | op.imm << 16, needs = bit(op.rn);
            return;
        case DataOp::AddImm:
            rd = op.rd, result = a + op.imm, needs = bit(op.rn);
            return;
        case DataOp::SubImm:
            rd = op.rd, result = a - op.imm, needs = bit(op.rn);
            return;
        case DataOp::AddReg:
            rd = op.rd, result = a + (b << op.shift), needs = bit(op.rn) | bit(op.rm);
            return;
        case DataOp::SubReg:
            rd = op.rd, result = a - b, needs = bit(op.rn) | bit(op.rm);
            return;
        case DataOp::LslImm:
            rd = op.rd, result = a << op.imm, needs = bit(op.rn);
            return;
        case DataOp::LsrImm:
            rd = op.rd, result = op.imm < 32 ? a >> op.imm : 0, needs = bit(op.rn);
            return;
        case DataOp::Load:
            if (op.literal)
                rd = op.rd, result = literal(op.imm);
            return;
        default:
            return;
        }
    }

    uint32_t value_[16];
    uint16_t known_ = 0x7FFF; // every register but PC, from the block's start
    int conditional_ = 0;
};

// ---- Cycle costs, from the Cortex-M4 Technical Reference Manual's instruction timing -------------
// What the core's M4 cycle model charges for each instruction; the CPU and the loop solver both take
// their figures from here. A taken branch's pipeline refill (branch_refill) and the data-dependent
// part of a division (divide_cycles) come on top.

// A load or store of one register (LDR/STR and their byte, halfword, signed and unprivileged
// forms, literal loads included), not one that loads the PC: the M4 pipelines the address phase of
// such a transfer with the data phase of the one before it.
inline bool is_single_load_store(uint16_t first, uint16_t second) {
    if (!is_wide(first))
        return (first & 0xF800) == 0x4800 || (first & 0xF000) == 0x5000 || (first & 0xE000) == 0x6000 ||
               (first & 0xF000) == 0x8000 || (first & 0xF000) == 0x9000;
    if ((first & 0xFE00) != 0xF800 || (first & 0x0060) == 0x0060)
        return false; // not load/store single (0x60 in bits 6:5 is undefined)
    const bool load = first & 0x0010;
    return !load || (second >> 12) != 15; // a load to the PC branches; PLD/PLI load nothing
}

namespace detail {

// VFP data processing (coprocessor 10/11, first 0xEExx, second bit 4 clear).
inline uint32_t fp_data_cost(uint16_t first, uint16_t second) {
    // opc1, bits 7, 5 and 4 of the first halfword: VMLA/VMLS, VNMLA/VNMLS, VFNMA/VFNMS and
    // VFMA/VFMS 3; VDIV 14; in the last group (VMOV #imm, VABS, VNEG, VCMP, VCVT, VSQRT) VSQRT
    // 14, the rest 1; VMUL, VNMUL, VADD and VSUB 1.
    switch (first & 0x00B0) {
    case 0x00:
    case 0x10:
    case 0x90:
    case 0xA0:
        return 3;
    case 0x80:
        return 14;
    case 0xB0:
        return (first & 0x000F) == 0x1 && (second & 0x00C0) == 0x00C0 ? 14 : 1;
    default:
        return 1;
    }
}

// Coprocessor space: FPU instructions by the FPU's table, anything else (undefined here) 1.
inline uint32_t coprocessor_cost(uint16_t first, uint16_t second) {
    if (!is_fp(first, second))
        return 1;
    if ((first & 0xFE00) == 0xEC00) {
        if ((first & 0xFFE0) == 0xEC40) // VMOV of two core registers to or from two singles or a double
            return 2;
        if ((first & 0xFF20) == 0xED00) // VLDR, VSTR: one single, or one double (two words)
            return second & 0x0100 ? 3 : 2;
        return 1 + (second & 0xFF); // VLDM, VSTM, VPUSH, VPOP: 1 + N words
    }
    if (second & 0x0010) // VMOV core <-> single or scalar, VMRS, VMSR
        return 1;
    return fp_data_cost(first, second);
}

} // namespace detail

// The cycles one instruction takes when it executes, without the pipeline refill of a branch it
// takes and without the data-dependent part of a division (for SDIV/UDIV: its least, 2). Inside an
// IT block, an instruction whose condition fails takes 1 instead. `pipelined`: the instruction
// straight before this one, in the same run of code, was a single load or store
// (is_single_load_store), so a single load, or a store with a register offset, that follows takes
// 1 cycle where it takes 2 alone. A store with an immediate offset always takes 1: its data goes out
// while the next instruction runs.
inline uint32_t cycle_cost(uint16_t first, uint16_t second, bool pipelined) {
    const uint32_t single_load = pipelined ? 1 : 2;
    if (!is_wide(first)) {
        switch (first >> 12) {
        case 0x4:
            return (first & 0xF800) == 0x4800 ? single_load : 1; // LDR literal; data processing, BX, BLX
        case 0x5: // register offset: loads and stores alike (a store's address takes its own cycle)
            return single_load;
        case 0x6:
        case 0x7:
        case 0x8:
        case 0x9:
            return first & 0x0800 ? single_load : 1; // LDR/LDRB/LDRH (SP-relative too); stores 1
        case 0xB:
            if ((first & 0x0600) == 0x0400) // PUSH, POP: 1 + N, LR or PC counting as one more
                return 1 + static_cast<uint32_t>(__builtin_popcount(first & 0x1FF));
            return 1;
        case 0xC: // STM, LDM: 1 + N
            return 1 + static_cast<uint32_t>(__builtin_popcount(first & 0xFF));
        case 0xD: // B<cond> 1; SVC nothing of its own: its time is the exception entry's
            return (first & 0xFF00) == 0xDF00 ? 0 : 1;
        default:
            return 1;
        }
    }
    switch (first >> 9) {
    // 0xE800..0xE9FF: load/store multiple, dual, exclusive, table branch
    case 0x74:
        if (!(first & 0x0040)) // LDM, STM (IA, DB): 1 + N
            return (first & 0x0180) == 0x0080 || (first & 0x0180) == 0x0100
                       ? 1 + static_cast<uint32_t>(__builtin_popcount(second))
                       : 1;
        if (first & 0x0120) // LDRD, STRD: 1 + 2
            return 3;
        return 2; // LDREX/STREX and their byte and halfword forms, TBB, TBH
    // 0xEC00..0xEFFF: coprocessor
    case 0x76:
    case 0x77:
        return detail::coprocessor_cost(first, second);
    case 0x7C: // 0xF800..0xF9FF: load/store single
        if (!(first & 0x0010)) // stores: 1 with an immediate offset, as a load with a register one
            return !(first & 0x0080) && (second & 0x0FC0) == 0 ? single_load : 1;
        if (is_single_load_store(first, second))
            return single_load;
        return (first & 0x0060) == 0x0040 ? 2 : 1; // LDR PC (its refill comes on top); PLD, PLI
    case 0x7D: // 0xFA00..0xFBFF: data processing, multiplies (all single-cycle on the M4), divides
        return is_divide(first, second) ? 2 : 1;
    default: // data processing with immediates, branches, BL, MSR/MRS, hints, barriers
        return 1;
    }
}

// The cycles of a straight run of instructions, one after another: the pipelining rule in one
// place for the core's blocks, the loop solver's passes and the tour's busy-wait figure. With `m4`
// false every instruction is one cycle.
struct CostWalk {
    bool m4;
    bool pipelined = false; // the last instruction was a single load or store, in the same run
    uint32_t next(uint16_t first, uint16_t second) {
        if (!m4)
            return 1;
        const uint32_t cost = cycle_cost(first, second, pipelined);
        pipelined = is_single_load_store(first, second);
        return cost;
    }
    // A branch, or the end of a translated block: nothing pipelines across it.
    void break_run() {
        pipelined = false;
    }
};

// P, the cycles a taken branch spends refilling the pipeline: 1, one more when the target is a
// 32-bit instruction that straddles a word (it takes two fetches), and one more for an indirect
// branch (BX, BLX Rm, a load or pop of the PC, MOV or ADD to the PC, TBB/TBH), whose target only
// execution knows, so its fetch cannot start early.
inline uint32_t branch_refill(uint32_t target, uint16_t target_first, bool indirect) {
    return 1 + (is_wide(target_first) && (target & 2) ? 1 : 0) + (indirect ? 1 : 0);
}

// Whether an instruction that may change the PC takes its target from a register or memory.
// (Only asked of an instruction that ends a block.)
inline bool is_indirect_branch(uint16_t first, uint16_t second) {
    if (!is_wide(first))
        return (first & 0xFF00) == 0x4700 ||                           // BX, BLX Rm
               (first & 0xFF00) == 0xBD00 ||                           // POP {..., PC}
               ((first & 0xFC00) == 0x4400 && (first & 0x87) == 0x87); // ADD/MOV PC, Rm
    if ((first & 0xFFF0) == 0xE8D0 && (second & 0xFFE0) == 0xF000)     // TBB, TBH
        return true;
    if ((first & 0xFE40) == 0xE800 && (first & 0x0010) && (second & 0x8000)) // LDM with PC
        return true;
    return (first & 0xFE10) == 0xF810 && (second >> 12) == 15 && (first & 0x0060) == 0x0040; // LDR PC
}

// The cycles SDIV or UDIV takes with these operands (2 to 12). The M4's divider ends early: it
// skips the dividend's leading zeros (or ones) against the divisor's, so the time goes with the
// quotient's significant bits. The model's rule: one cycle to set up, then up to three quotient
// bits a cycle, at least 2 in all (a quotient of 0, or a divisor of 0, takes 2).
inline uint32_t divide_cycles(uint32_t dividend, uint32_t divisor, bool is_signed) {
    if (divisor == 0)
        return 2;
    uint32_t magnitude;
    if (is_signed) {
        const auto n = static_cast<int32_t>(dividend), d = static_cast<int32_t>(divisor);
        const uint32_t un = n < 0 ? 0u - dividend : dividend, ud = d < 0 ? 0u - divisor : divisor;
        magnitude = un / ud; // INT_MIN / -1 is 2^31 here, as the divider sees it
    } else {
        magnitude = dividend / divisor;
    }
    const uint32_t bits = magnitude ? 32 - static_cast<uint32_t>(__builtin_clz(magnitude)) : 0;
    const uint32_t cycles = 1 + (bits + 2) / 3;
    return cycles < 2 ? 2 : cycles;
}

} // namespace f4sim::thumb
