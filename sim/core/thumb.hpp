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

} // namespace f4sim::thumb
