// Fault status bits and unicorn's exception numbers, shared by the core's execution and its
// exception handling.
#pragma once

#include <cstdint>

namespace f4sim::fault {

// unicorn's (QEMU's) numbers for the CPU exceptions it hands to the interrupt hook.
inline constexpr uint32_t kQemuUndefined = 1, kQemuSvc = 2, kQemuPrefetchAbort = 3, kQemuDataAbort = 4;
inline constexpr uint32_t kQemuBreakpoint = 7, kQemuExceptionExit = 8, kQemuNoCoprocessor = 17;
inline constexpr uint32_t kQemuInvalidState = 18, kQemuUnaligned = 22;

// Configurable fault status bits.
inline constexpr uint32_t kIaccViol = 1u << 0, kIbusErr = 1u << 8, kPreciseErr = 1u << 9,
                          kBfarValid = 1u << 15;
inline constexpr uint32_t kStkErr = 1u << 12, kUndefInstr = 1u << 16, kInvState = 1u << 17, kInvPc = 1u << 18;
inline constexpr uint32_t kNoCp = 1u << 19, kUnaligned = 1u << 24;
inline constexpr uint32_t kDivByZero = 1u << 25;
inline constexpr uint32_t kHfsrForced = 1u << 30, kHfsrVectTbl = 1u << 1, kHfsrDebugEvt = 1u << 31;

inline constexpr uint32_t kControlNPriv = 1u << 0, kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
// EXC_RETURN: bit 2 returns to the process stack, bit 3 to thread mode, bit 4 clear means the
// frame has FP state.
inline constexpr uint32_t kExcReturnPsp = 1u << 2, kExcReturnThread = 1u << 3, kExcReturnBasicFrame = 1u << 4;
inline constexpr uint32_t kXpsrThumb = 1u << 24;
inline constexpr uint32_t kStackAligned = 1u << 9; // stacked xPSR bit: the frame was realigned by 4 bytes

} // namespace f4sim::fault
