// The core's exception model: how a stop of unicorn becomes a fault, fault escalation and
// lock-up, exception entry (stacking, the vector, EXC_RETURN) and return (unstacking).
#include <unicorn/unicorn.h>

#include <cstring>

#include "../board/board.hpp"
#include "cpu.hpp"
#include "cpu_faults.hpp"
#include "exceptions.hpp"

namespace f4sim {

using namespace fault;

void Cpu::handle_stop_reason(int uc_error) {
    const uint32_t at = pc();
    switch (uc_error) {
    case UC_ERR_OK:
        break;
    case UC_ERR_WRITE_PROT:
        raise_fault(exc::kBusFault, kPreciseErr, "write to flash (read-only to the bus)", at);
        return;
    case UC_ERR_FETCH_PROT:
    case UC_ERR_FETCH_UNMAPPED:
        raise_fault(exc::kMemManage, kIaccViol,
                    "instruction fetch from " + hex32(at) + ", which holds no code", at);
        return;
    case UC_ERR_INSN_INVALID:
        raise_fault(exc::kUsageFault, kUndefInstr, "undefined instruction", at);
        return;
    default:
        raise_fault(exc::kHardFault, 0,
                    std::string("core stopped: ") + uc_strerror(static_cast<uc_err>(uc_error)), at);
        return;
    }
    if (pending_fault_) {
        const int number = pending_fault_;
        pending_fault_ = 0;
        if (number == exc::kBusFault)
            fault_status_.cfsr |= pending_fault_bits_ & kBfarValid;
        raise_fault(number, pending_fault_bits_ & ~kBfarValid, pending_fault_what_, pending_fault_pc_,
                    pending_fault_place_);
        return;
    }
    if (pending_interrupt_ < 0)
        return;
    const auto number = static_cast<uint32_t>(pending_interrupt_);
    pending_interrupt_ = -1;
    switch (number) {
    case kQemuExceptionExit:
        return_from_exception(at | 1);
        return;
    case kQemuSvc:
        board_.exceptions().set_pending(exc::kSvCall);
        return;
    case kQemuUndefined:
        raise_fault(exc::kUsageFault, kUndefInstr, "undefined instruction", at);
        return;
    case kQemuNoCoprocessor:
        raise_fault(exc::kUsageFault, kNoCp, "coprocessor instruction without access (NOCP)", at);
        return;
    case kQemuInvalidState:
        raise_fault(exc::kUsageFault, kInvState, "branch to ARM state (address with bit 0 clear)", at);
        return;
    case kQemuUnaligned:
        raise_fault(exc::kUsageFault, kUnaligned, "unaligned access", at);
        return;
    case kQemuBreakpoint:
        raise_fault(exc::kHardFault, 0, "breakpoint instruction without a debugger", at);
        return;
    case kQemuPrefetchAbort:
        raise_fault(exc::kMemManage, kIaccViol, "instruction fetch fault", at);
        return;
    case kQemuDataAbort:
        raise_fault(exc::kBusFault, kPreciseErr, "data access fault", at);
        return;
    default:
        raise_fault(exc::kHardFault, 0, "core exception " + std::to_string(number), at);
    }
}

Cpu::State Cpu::state() const {
    if (locked_)
        return State::Locked;
    const ExceptionState &exceptions = board_.exceptions();
    for (int number : {exc::kHardFault, exc::kMemManage, exc::kBusFault, exc::kUsageFault})
        if (exceptions.active(number))
            return State::Faulted;
    return parked_ ? State::Parked : sleep_ != thumb::Hint::None ? State::Sleeping : State::Running;
}

int Cpu::current_priority() const {
    return board_.exceptions().execution_priority(reg(UC_ARM_REG_PRIMASK), reg(UC_ARM_REG_FAULTMASK),
                                                  reg(UC_ARM_REG_BASEPRI));
}

// A synchronous fault: taken at once, as its own exception if that is enabled and may pre-empt,
// else escalated to HardFault; a fault that cannot be taken at all locks the core up.
void Cpu::raise_fault(int number, uint32_t cfsr_bits, const std::string &what, uint32_t where,
                      const std::string &place) {
    ExceptionState &exceptions = board_.exceptions();
    const int priority = current_priority();
    const char *kind = number == exc::kBusFault     ? "bus fault"
                       : number == exc::kUsageFault ? "usage fault"
                       : number == exc::kMemManage  ? "memory management fault"
                                                    : "hard fault";
    const std::string report =
        std::string(kind) + ": " + what + " at " + (place.empty() ? board_.describe(where) : place);
    if (fault_report_.empty())
        fault_report_ = report;
    board_.warn(report);
    fault_status_.cfsr |= cfsr_bits;
    if (number != exc::kHardFault &&
        !(exceptions.fault_enabled(number) && exceptions.group_priority(number) < priority)) {
        fault_status_.hfsr |= kHfsrForced;
        number = exc::kHardFault;
    }
    if (exceptions.group_priority(number) >= priority) {
        lock_up("fault while the core could not take it (" + report + ")");
        return;
    }
    exceptions.set_pending(number);
    enter_exception(number);
}

void Cpu::lock_up(const std::string &why) {
    locked_ = true;
    board_.warn("core locked up: " + why);
}

bool Cpu::push_frame(uint32_t &sp, bool fp_frame) {
    const uint32_t frame_words = fp_frame ? 26 : 8;
    const uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    uint32_t frame_sp = sp - frame_words * 4;
    const bool realign = frame_sp & 4;
    if (realign)
        frame_sp -= 4;
    uint8_t *frame = board_.memory().host(frame_sp, frame_words * 4);
    if (!frame || !board_.memory().is_ram(frame_sp, frame_words * 4))
        return false;
    const uint32_t words[8] = {reg(UC_ARM_REG_R0),
                               reg(UC_ARM_REG_R1),
                               reg(UC_ARM_REG_R2),
                               reg(UC_ARM_REG_R3),
                               reg(UC_ARM_REG_R12),
                               reg(UC_ARM_REG_LR),
                               pc(),
                               (xpsr & ~kStackAligned) | (realign ? kStackAligned : 0)};
    std::memcpy(frame, words, sizeof words);
    if (fp_frame) {
        for (int i = 0; i < 16; ++i) {
            const uint32_t s = reg(UC_ARM_REG_S0 + i);
            std::memcpy(frame + 32 + 4 * i, &s, 4);
        }
        const uint32_t fpscr = reg(UC_ARM_REG_FPSCR), reserved = 0;
        std::memcpy(frame + 96, &fpscr, 4);
        std::memcpy(frame + 100, &reserved, 4);
    }
    sp = frame_sp;
    return true;
}

void Cpu::enter_exception(int number) {
    ExceptionState &exceptions = board_.exceptions();
    const uint32_t control = reg(UC_ARM_REG_CONTROL);
    const bool fp_frame = control & kControlFpca;
    const bool from_thread = (reg(UC_ARM_REG_IPSR) & 0x1FF) == 0;
    uint32_t sp = reg(UC_ARM_REG_SP);
    if (!push_frame(sp, fp_frame)) {
        lock_up("exception frame for exception " + std::to_string(number) + " at SP " + hex32(sp) +
                " does not fit in RAM (stack overflow)");
        fault_status_.cfsr |= kStkErr;
        return;
    }
    note_sp(sp);
    set_reg(UC_ARM_REG_SP, sp);
    exceptions.activate(number);
    event_ = true; // exception entry and return set the event register WFE waits for
    const uint32_t vector_address = board_.vector_table_base() + 4 * static_cast<uint32_t>(number);
    uint32_t handler = 0;
    const uint8_t *slot = board_.memory().host(vector_address, 4);
    if (slot)
        std::memcpy(&handler, slot, 4);
    uint32_t exc_return = from_thread ? 0xFFFFFFF9 : 0xFFFFFFF1;
    if (fp_frame)
        exc_return &= ~0x10u;
    set_reg(UC_ARM_REG_LR, exc_return);
    set_reg(UC_ARM_REG_CONTROL, control & ~kControlFpca);
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb | static_cast<uint32_t>(number));
    set_reg(UC_ARM_REG_PC, handler | 1);
    parked_ = false;
    if (!slot || !(handler & 1)) {
        fault_status_.hfsr |= kHfsrVectTbl;
        lock_up("vector of exception " + std::to_string(number) + " at " + hex32(vector_address) +
                " is not a Thumb address (" + hex32(handler) + ")");
    }
}

void Cpu::return_from_exception(uint32_t exc_return) {
    ExceptionState &exceptions = board_.exceptions();
    const int number = static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FF);
    if (number == 0 || (exc_return & 0x0FFFFFE0) != 0x0FFFFFE0) {
        raise_fault(exc::kUsageFault, kInvPc,
                    "exception return (" + hex32(exc_return) + ") outside a handler", exc_return);
        return;
    }
    exceptions.deactivate(number);
    event_ = true;
    const bool fp_frame = !(exc_return & 0x10);
    const uint32_t frame_words = fp_frame ? 26 : 8;
    uint32_t sp = reg(UC_ARM_REG_SP);
    const uint8_t *frame = board_.memory().host(sp, frame_words * 4);
    if (!frame) {
        lock_up("exception frame at SP " + hex32(sp) + " is outside memory");
        return;
    }
    uint32_t words[8];
    std::memcpy(words, frame, sizeof words);
    const int registers[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                             UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i)
        set_reg(registers[i], words[i]);
    if (fp_frame) {
        for (int i = 0; i < 16; ++i) {
            uint32_t s;
            std::memcpy(&s, frame + 32 + 4 * i, 4);
            set_reg(UC_ARM_REG_S0 + i, s);
        }
        uint32_t fpscr;
        std::memcpy(&fpscr, frame + 96, 4);
        set_reg(UC_ARM_REG_FPSCR, fpscr);
    }
    sp += frame_words * 4 + ((words[7] & kStackAligned) ? 4 : 0);
    set_reg(UC_ARM_REG_SP, sp);
    const uint32_t control = reg(UC_ARM_REG_CONTROL);
    set_reg(UC_ARM_REG_CONTROL, fp_frame ? control | kControlFpca : control & ~kControlFpca);
    set_reg(UC_ARM_REG_XPSR, (words[7] & ~kStackAligned) | kXpsrThumb);
    set_reg(UC_ARM_REG_PC, words[6] | 1);
}

void Cpu::take_pending_exception() {
    if (locked_)
        return;
    const int number = board_.exceptions().next_to_take(current_priority());
    if (number != 0)
        enter_exception(number);
}

} // namespace f4sim
