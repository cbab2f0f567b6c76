// The core's exception model: how a stop of unicorn becomes a fault, fault escalation and
// lock-up, exception entry (stacking, the vector, EXC_RETURN) and return (unstacking).
#include <unicorn/unicorn.h>

#include <cstring>
#include <vector>

#include "../board/board.hpp"
#include "cpu.hpp"
#include "cpu_faults.hpp"
#include "exceptions.hpp"

namespace f4sim {

using namespace fault;

namespace {

// The default memory map marks the peripheral, device and system regions execute-never: a fetch
// there is refused by the core (MemManage); elsewhere it goes to the bus, and where nothing
// answers it is a bus error on the instruction fetch.
bool execute_never(uint32_t address) {
    return (address >= 0x40000000 && address < 0x60000000) || address >= 0xA0000000;
}

} // namespace

// After CPS or MSR: the quantum stops if BASEPRI needs its unimplemented bits cleared, the FPU's
// access changes with the privilege, or an exception may now be taken.
bool Cpu::masking_needs_a_stop() const {
    const uint32_t cp10 = control_.cp10;
    const bool fp_granted = cp10 == 3 || (cp10 == 1 && !unprivileged());
    return (reg(UC_ARM_REG_BASEPRI) & 0x0F) || fp_granted != fp_access_ ||
           board_.exceptions().next_to_take(current_priority()) != 0;
}

// The F40x implements priority bits [7:4] only, BASEPRI's too: its low bits read as 0.
void Cpu::settle_masking() {
    if (const uint32_t basepri = reg(UC_ARM_REG_BASEPRI); basepri & 0x0F)
        set_reg(UC_ARM_REG_BASEPRI, basepri & 0xF0);
    update_fp_access();
}

void Cpu::update_fp_access() {
    const bool granted = control_.cp10 == 3 || (control_.cp10 == 1 && !unprivileged());
    if (granted != fp_access_)
        set_fp_access(granted);
}

void Cpu::handle_stop_reason(int uc_error) {
    settle_masking();
    const uint32_t at = pc();
    switch (uc_error) {
    case UC_ERR_OK:
        break;
    case UC_ERR_WRITE_PROT:
        raise_fault(exc::kBusFault, kPreciseErr, "write to flash (read-only to the bus)", at);
        return;
    case UC_ERR_FETCH_PROT:
    case UC_ERR_FETCH_UNMAPPED:
        if (execute_never(at))
            raise_fault(exc::kMemManage, kIaccViol,
                        "instruction fetch from " + hex32(at) + ", which is execute-never", at);
        else
            raise_fault(exc::kBusFault, kIbusErr,
                        "instruction fetch from " + hex32(at) + ", where nothing answers", at);
        return;
    case UC_ERR_INSN_INVALID:
        // unicorn stops this way both on an undefined encoding and on any instruction run with
        // EPSR.T clear (after a BX to an even address); the M4 tells the two apart.
        if (!(reg(UC_ARM_REG_XPSR) & kXpsrThumb))
            raise_fault(exc::kUsageFault, kInvState, "instruction run with the Thumb bit clear (INVSTATE)",
                        at);
        else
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
        if (pending_fault_sets_pc_)
            set_reg(UC_ARM_REG_PC, pending_fault_pc_ | 1);
        pending_fault_sets_pc_ = false;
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
        take_svc();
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
    case kQemuDataAbort:
        // Every address is mapped to memory or to the board's bus, so the only data abort unicorn
        // raises is its alignment check (exclusive accesses must be aligned).
        raise_fault(exc::kUsageFault, kUnaligned, "unaligned access", at);
        return;
    case kQemuBreakpoint:
        // No debugger is attached: BKPT escalates to HardFault as a debug event.
        fault_status_.hfsr |= kHfsrDebugEvt;
        raise_fault(exc::kHardFault, 0, "breakpoint instruction without a debugger", at);
        return;
    case kQemuPrefetchAbort:
        raise_fault(exc::kBusFault, kIbusErr, "instruction fetch fault", at);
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
    return parked_ ? State::Parked : State::Running;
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

// SVC is synchronous: taken at once if its priority may pre-empt (after anything more urgent that is
// pending), else it escalates to HardFault, as with PRIMASK set or inside the SVC handler itself.
void Cpu::take_svc() {
    ExceptionState &exceptions = board_.exceptions();
    if (exceptions.group_priority(exc::kSvCall) < current_priority()) {
        exceptions.set_pending(exc::kSvCall);
        take_pending_exception();
        return;
    }
    fault_status_.hfsr |= kHfsrForced;
    raise_fault(exc::kHardFault, 0, "SVC where its priority cannot pre-empt (escalated)", pc());
}

bool Cpu::unprivileged() const {
    return (reg(UC_ARM_REG_IPSR) & 0x1FF) == 0 && (reg(UC_ARM_REG_CONTROL) & kControlNPriv);
}

// unicorn reads MSP and PSP as 0 from unprivileged thread mode; in handler mode they read as they are.
Cpu::Stacks Cpu::stacks() const {
    if (!unprivileged())
        return {reg(UC_ARM_REG_MSP), reg(UC_ARM_REG_PSP)};
    auto *self = const_cast<Cpu *>(this);
    self->set_reg(UC_ARM_REG_IPSR, 1);
    const Stacks stacks{reg(UC_ARM_REG_MSP), reg(UC_ARM_REG_PSP)};
    self->set_reg(UC_ARM_REG_IPSR, 0);
    return stacks;
}

// Puts the core in exception `ipsr` (0: thread mode) with CONTROL and both stack pointers as given.
// unicorn takes CONTROL, MSP and PSP only from privileged code and keeps SP banked by the mode it
// believes in, and a v7-M core ignores SPSEL writes in handler mode; so the way goes through
// privileged thread mode on the main stack, where every write lands.
void Cpu::set_mode(uint32_t ipsr, uint32_t control, const Stacks &stacks) {
    const uint32_t fpca = control & kControlFpca;
    set_reg(UC_ARM_REG_IPSR, 1);
    set_reg(UC_ARM_REG_CONTROL, fpca);
    set_reg(UC_ARM_REG_IPSR, 0);
    set_reg(UC_ARM_REG_CONTROL, fpca);
    set_reg(UC_ARM_REG_MSP, stacks.msp);
    set_reg(UC_ARM_REG_PSP, stacks.psp);
    set_reg(UC_ARM_REG_CONTROL, ipsr ? control & ~kControlSpsel : control);
    if (ipsr)
        set_reg(UC_ARM_REG_IPSR, ipsr);
}

void Cpu::ContextDeleter::operator()(uc_context *context) const {
    uc_context_free(context);
}

// unicorn has no register for the local exclusive monitor. Its saved context holds the monitor's
// address, which CLREX sets to all ones: a scratch engine runs LDREX then CLREX and the one place
// that turns from the loaded address into all ones is where the monitor lives.
int Cpu::find_exclusive_offset() {
    uc_engine *probe = nullptr;
    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &probe) != UC_ERR_OK)
        return -1;
    uc_ctl_set_cpu_model(probe, UC_CPU_ARM_CORTEX_M4);
    constexpr uint32_t kCode = 0x08000000, kData = 0x20000A5C;
    const uint16_t code[] = {0xE851, 0x0F00, 0xF3BF, 0x8F2F, 0xE7FE}; // ldrex r0,[r1]; clrex; b .
    uc_mem_map(probe, kCode, 0x1000, UC_PROT_ALL);
    uc_mem_map(probe, kData & ~0xFFFu, 0x1000, UC_PROT_ALL);
    uc_mem_write(probe, kCode, code, sizeof code);
    const uint32_t address = kData;
    uc_reg_write(probe, UC_ARM_REG_R1, &address);
    const size_t size = uc_context_size(probe);
    std::vector<uint8_t> loaded(size), cleared(size);
    uc_context *context = nullptr;
    int offset = -1;
    if (uc_context_alloc(probe, &context) == UC_ERR_OK &&
        uc_emu_start(probe, kCode | 1, 0, 0, 1) == UC_ERR_OK &&
        uc_context_save(probe, context) == UC_ERR_OK) {
        std::memcpy(loaded.data(), context, size);
        if (uc_emu_start(probe, (kCode + 4) | 1, 0, 0, 1) == UC_ERR_OK &&
            uc_context_save(probe, context) == UC_ERR_OK) {
            std::memcpy(cleared.data(), context, size);
            const uint64_t before = kData, after = ~uint64_t{0};
            for (size_t at = 0; at + 8 <= size && offset < 0; at += 4)
                if (std::memcmp(&loaded[at], &before, 8) == 0 && std::memcmp(&cleared[at], &after, 8) == 0)
                    offset = static_cast<int>(at);
        }
    }
    if (context)
        uc_context_free(context);
    uc_close(probe);
    return offset;
}

// Exception entry and return clear the local exclusive monitor, so a STREX after either fails.
void Cpu::clear_exclusive_monitor() {
    if (exclusive_offset_ == -2) {
        static const int offset = find_exclusive_offset(); // a fact of the unicorn build
        exclusive_offset_ = offset;
        uc_context *context = nullptr;
        if (exclusive_offset_ >= 0 && uc_context_alloc(uc_, &context) == UC_ERR_OK)
            context_.reset(context);
        if (!context_)
            board_.warn("the core cannot clear its exclusive monitor on exception entry and return");
    }
    if (!context_ || uc_context_save(uc_, context_.get()) != UC_ERR_OK)
        return;
    std::memset(reinterpret_cast<uint8_t *>(context_.get()) + exclusive_offset_, 0xFF, 8);
    uc_context_restore(uc_, context_.get());
}

// Stacks the basic frame (R0-R3, R12, LR, return address, xPSR) and, for a caller with FP state,
// room for S0-S15 and FPSCR. With CCR.STKALIGN the frame starts 8-byte aligned (xPSR bit 9 says it
// was moved). With FPCCR.LSPEN the FP state is not written yet: FPCAR points at its room and LSPACT
// stays set until the handler's first FPU instruction (see settle_lazy_fp).
bool Cpu::push_frame(uint32_t &sp, bool fp_frame) {
    const uint32_t frame_words = fp_frame ? 26 : 8;
    const uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    uint32_t frame_sp = sp - frame_words * 4;
    const bool realign = (control_.ccr & CoreControl::kStkAlign) && (frame_sp & 4);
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
        uint32_t state[17];
        for (int i = 0; i < 16; ++i)
            state[i] = reg(UC_ARM_REG_S0 + i);
        state[16] = reg(UC_ARM_REG_FPSCR);
        if (control_.fpccr & CoreControl::kLspen) {
            std::memcpy(lazy_fp_, state, sizeof state);
            lazy_fp_owed_ = true;
            control_.fpccr |= CoreControl::kLspAct;
            control_.fpcar = frame_sp + 32;
        } else {
            const uint32_t reserved = 0;
            std::memcpy(frame + 32, state, sizeof state);
            std::memcpy(frame + 100, &reserved, 4);
        }
    }
    sp = frame_sp;
    return true;
}

// unicorn sets CONTROL.FPCA at a handler's first FPU instruction; by then the deferred state
// belongs in the frame (the registers cannot have changed before that instruction).
void Cpu::settle_lazy_fp() {
    if (!lazy_fp_owed_ || !(reg(UC_ARM_REG_CONTROL) & kControlFpca))
        return;
    if (uint8_t *area = board_.memory().host(control_.fpcar, sizeof lazy_fp_))
        std::memcpy(area, lazy_fp_, sizeof lazy_fp_);
    lazy_fp_owed_ = false;
    control_.fpccr &= ~CoreControl::kLspAct;
}

void Cpu::enter_exception(int number) {
    ExceptionState &exceptions = board_.exceptions();
    settle_lazy_fp();
    const uint32_t control = reg(UC_ARM_REG_CONTROL);
    const bool from_thread = (reg(UC_ARM_REG_IPSR) & 0x1FF) == 0;
    const bool on_psp = from_thread && (control & kControlSpsel);
    // Without ASPEN the core never marks FP state as active, so every frame is a basic one.
    const bool fp_frame = (control & kControlFpca) && (control_.fpccr & CoreControl::kAspen);
    Stacks stacks = this->stacks();
    uint32_t &sp = on_psp ? stacks.psp : stacks.msp;
    if (!push_frame(sp, fp_frame)) {
        lock_up("exception frame for exception " + std::to_string(number) + " at SP " + hex32(sp) +
                " does not fit in RAM (stack overflow)");
        fault_status_.cfsr |= kStkErr;
        return;
    }
    note_sp(sp);
    exceptions.activate(number);
    const uint32_t vector_address = board_.vector_table_base() + 4 * static_cast<uint32_t>(number);
    uint32_t handler = 0;
    const uint8_t *slot = board_.memory().host(vector_address, 4);
    if (slot)
        std::memcpy(&handler, slot, 4);
    const uint32_t exc_return = 0xFFFFFFE1 | (fp_frame ? 0 : kExcReturnBasicFrame) |
                                (from_thread ? kExcReturnThread : 0) | (on_psp ? kExcReturnPsp : 0);
    clear_exclusive_monitor();
    set_mode(static_cast<uint32_t>(number), control & kControlNPriv, stacks);
    set_reg(UC_ARM_REG_LR, exc_return);
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb | static_cast<uint32_t>(number));
    set_reg(UC_ARM_REG_PC, handler | 1);
    update_fp_access();
    parked_ = false;
    if (!slot || !(handler & 1)) {
        fault_status_.hfsr |= kHfsrVectTbl;
        lock_up("vector of exception " + std::to_string(number) + " at " + hex32(vector_address) +
                " is not a Thumb address (" + hex32(handler) + ")");
    }
}

namespace {

// EXC_RETURN values the M4 accepts: handler on MSP, thread on MSP, thread on PSP, each with or
// without FP state.
bool valid_exc_return(uint32_t value) {
    const uint32_t mode = value & 0xF;
    return (value & 0xFFFFFFE0) == 0xFFFFFFE0 && (mode == 0x1 || mode == 0x9 || mode == 0xD);
}

} // namespace

void Cpu::return_from_exception(uint32_t exc_return) {
    ExceptionState &exceptions = board_.exceptions();
    const int number = static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FF);
    const bool to_thread = exc_return & kExcReturnThread;
    if (number == 0 || !valid_exc_return(exc_return) || (to_thread && exceptions.active_count() > 1)) {
        raise_fault(exc::kUsageFault, kInvPc, "exception return with EXC_RETURN " + hex32(exc_return), pc());
        return;
    }
    settle_lazy_fp();
    exceptions.deactivate(number);
    const bool fp_frame = !(exc_return & kExcReturnBasicFrame);
    const uint32_t frame_words = fp_frame ? 26 : 8;
    Stacks stacks = this->stacks();
    uint32_t &sp = (exc_return & kExcReturnPsp) ? stacks.psp : stacks.msp;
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
    if (fp_frame && (control_.fpccr & CoreControl::kLspAct)) {
        // The handler never used the FPU: the caller's registers are still in place.
        control_.fpccr &= ~CoreControl::kLspAct;
        lazy_fp_owed_ = false;
    } else if (fp_frame) {
        uint32_t state[17];
        std::memcpy(state, frame + 32, sizeof state);
        for (int i = 0; i < 16; ++i)
            set_reg(UC_ARM_REG_S0 + i, state[i]);
        set_reg(UC_ARM_REG_FPSCR, state[16]);
    }
    const uint32_t xpsr = words[7];
    sp += frame_words * 4;
    if ((xpsr & kStackAligned) && (control_.ccr & CoreControl::kStkAlign))
        sp |= 4;
    if (number != exc::kNmi)
        set_reg(UC_ARM_REG_FAULTMASK, 0);
    const uint32_t ipsr = to_thread ? 0 : (xpsr & 0x1FF);
    uint32_t control = reg(UC_ARM_REG_CONTROL) & kControlNPriv;
    control |= (exc_return & kExcReturnPsp ? kControlSpsel : 0) | (fp_frame ? kControlFpca : 0);
    clear_exclusive_monitor();
    set_mode(ipsr, control, stacks);
    set_reg(UC_ARM_REG_XPSR, (xpsr & ~(kStackAligned | 0x1FFu)) | kXpsrThumb | ipsr);
    set_reg(UC_ARM_REG_XPSR_NZCVQG, xpsr & 0xF80F0000); // unicorn's xPSR write leaves GE alone
    set_reg(UC_ARM_REG_PC, words[6] | 1);
    update_fp_access();
    if (!(xpsr & kXpsrThumb))
        raise_fault(exc::kUsageFault, kInvState,
                    "exception return to a frame with the Thumb bit clear (INVSTATE)", words[6]);
}

void Cpu::take_pending_exception() {
    if (locked_)
        return;
    const int number = board_.exceptions().next_to_take(current_priority());
    if (number != 0)
        enter_exception(number);
}

} // namespace f4sim
