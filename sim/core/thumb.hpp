// Just enough Thumb-2 decoding for the CPU model's bookkeeping: instruction lengths, floating-point
// instructions (for the coprocessor access check) and instructions that move the stack pointer down.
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

// B.N or B.W whose target is the instruction itself: a CPU parked for good (or until an interrupt).
inline bool is_branch_to_self(uint16_t first, uint16_t second) {
    return first == 0xE7FE || (first == 0xF7FF && second == 0xBFFE);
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

// How a load forms its address: R[rn] + (R[rm] << shift) + offset (rm < 0: no register), and how
// many bytes from there it reads. rn < 0: not a load the bus can see (or a literal load).
struct LoadAddress {
    int rn = -1, rm = -1;
    uint32_t shift = 0;
    int32_t offset = 0;
    uint32_t span = 0;
};

inline LoadAddress load_address(uint16_t first, uint16_t second) {
    if (!is_wide(first)) {
        const int rn = (first >> 3) & 7;
        const auto imm5 = static_cast<int32_t>((first >> 6) & 0x1F);
        switch (first & 0xF800) {
        case 0x6800: // LDR Rt, [Rn, #imm5*4]
            return {rn, -1, 0, imm5 * 4, 4};
        case 0x7800: // LDRB
            return {rn, -1, 0, imm5, 1};
        case 0x8800: // LDRH
            return {rn, -1, 0, imm5 * 2, 2};
        case 0xC800: // LDM Rn!, {list}
            return {(first >> 8) & 7, -1, 0, 0, 4u * __builtin_popcount(first & 0xFF)};
        default:
            break;
        }
        const uint32_t op = (first >> 9) & 7; // register offset: LDRSB, LDR, LDRH, LDRB, LDRSH
        if ((first & 0xF000) == 0x5000 && op >= 3) {
            const uint32_t sizes[] = {0, 0, 0, 1, 4, 2, 1, 2};
            return {rn, (first >> 6) & 7, 0, 0, sizes[op]};
        }
        return {};
    }
    const int rn = first & 0xF;
    if (rn == 15)
        return {};
    if ((first & 0xFE10) == 0xF810) { // load single: LDR, LDRB, LDRH, LDRSB, LDRSH (.W)
        const uint32_t span = 1u << ((first >> 5) & 3);
        if (first & 0x0080) // imm12
            return {rn, -1, 0, static_cast<int32_t>(second & 0xFFF), span};
        if ((second & 0x0FC0) == 0) // register, shifted left by imm2
            return {rn, second & 0xF, (second >> 4) & 3u, 0, span};
        if (second & 0x0800) { // imm8 with P, U, W (and the unprivileged form)
            const auto imm8 = static_cast<int32_t>(second & 0xFF);
            const bool index = second & 0x0400, add = second & 0x0200;
            return {rn, -1, 0, index ? (add ? imm8 : -imm8) : 0, span};
        }
        return {};
    }
    const auto imm8x4 = static_cast<int32_t>((second & 0xFF) * 4);
    if ((first & 0xFFF0) == 0xE850) // LDREX
        return {rn, -1, 0, imm8x4, 4};
    if ((first & 0xFFF0) == 0xE8D0 && ((second >> 4) & 0xE) == 0x4) // LDREXB, LDREXH
        return {rn, -1, 0, 0, 1u << ((second >> 4) & 1)};
    if ((first & 0xFE50) == 0xE850 && (first & 0x0120)) { // LDRD with P, U, W
        const bool index = first & 0x0100, add = first & 0x0080;
        return {rn, -1, 0, index ? (add ? imm8x4 : -imm8x4) : 0, 8};
    }
    const auto words = static_cast<uint32_t>(__builtin_popcount(second));
    if ((first & 0xFFD0) == 0xE890) // LDMIA
        return {rn, -1, 0, 0, 4 * words};
    if ((first & 0xFFD0) == 0xE910) // LDMDB
        return {rn, -1, 0, -static_cast<int32_t>(4 * words), 4 * words};
    return {};
}

} // namespace f4sim::thumb
