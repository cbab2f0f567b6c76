// The core's exception model: how a stop of unicorn becomes a fault, fault escalation and
// lock-up, exception entry (stacking, the vector, EXC_RETURN) and return (unstacking).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core_host.hpp"
#include "cpu.hpp"
#include "cpu_faults.hpp"
#include "exceptions.hpp"
#include "semihosting.hpp"
#include "text.hpp"
#include "thumb.hpp"

namespace f4sim {

using namespace fault;

namespace {

// The default memory map marks the peripheral, device and system regions execute-never: a fetch
// there is refused by the core (MemManage); elsewhere it goes to the bus, and where nothing
// answers it is a bus error on the instruction fetch.
constexpr uint32_t kCcrAddress = 0xE000ED14;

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
           exceptions_.next_to_take(current_priority()) != 0;
}

// The F40x implements priority bits [7:4] only, BASEPRI's too: its low bits read as 0.
void Cpu::settle_masking() {
    if (const uint32_t basepri = reg(UC_ARM_REG_BASEPRI); basepri & 0x0F)
        set_reg(UC_ARM_REG_BASEPRI, basepri & 0xF0);
    update_fp_access();
}

uint32_t Cpu::core_reg(int number) const {
    return reg(number <= 12 ? UC_ARM_REG_R0 + number : number == 13 ? UC_ARM_REG_SP : UC_ARM_REG_LR);
}

// What the M4 checks before the instruction at `at` runs, with the registers as they are: UDIV and
// SDIV by 0 under CCR.DIV_0_TRP; LDM, STM, LDRD and STRD off a word boundary; other word and
// halfword accesses off their boundary under CCR.UNALIGN_TRP. The fault bits, or 0.
uint32_t Cpu::check_failure(uint32_t at, const uint32_t *regs, std::string *what) const {
    const uint16_t first = code_halfword(at), second = code_halfword(at + 2);
    const uint32_t ccr = control_.ccr;
    if (thumb::is_divide(first, second)) {
        if (!(ccr & CoreControl::kDiv0Trap) || regs[second & 0xF] != 0)
            return 0;
        if (what)
            *what = "division by zero (CCR.DIV_0_TRP)";
        return kDivByZero;
    }
    const thumb::DataAccess access = thumb::data_access(first, second);
    if (access.rn < 0 || access.rn == 13)
        return 0;
    uint32_t address = regs[access.rn] + static_cast<uint32_t>(access.offset);
    if (access.rm >= 0)
        address += regs[access.rm] << access.shift;
    const bool trap = ccr & CoreControl::kUnalignTrap;
    const uint32_t alignment = access.multiple ? 4 : trap && access.span <= 4 ? access.span : 1;
    if (!(address & (alignment - 1)))
        return 0;
    if (what)
        *what = std::string(access.multiple ? "unaligned multiple or dual " : "unaligned ") +
                (access.load ? "load from " : "store to ") + hex32(address);
    return kUnaligned;
}

// The registers R0-R14 as they are now (R15 unused).
void Cpu::read_core_regs(uint32_t *regs) const {
    static const int ids[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    void *places[15];
    for (int r = 0; r < 15; ++r) {
        regs[r] = 0;
        places[r] = &regs[r];
    }
    uc_reg_read_batch(uc_, const_cast<int *>(ids), places, 15);
    regs[15] = 0;
}

// unicorn checks none of these. At the start of a block with such instructions, the registers are
// followed through the block's simple instructions (thumb::BlockValues) and each check whose
// operands are then known is judged; one that would fail makes the block run again with an
// instruction hook, which judges it exactly and faults in front of it. (A check whose operands
// come from something the block loads or computes otherwise is not made.)
const Cpu::CheckPlan &Cpu::check_plan(uint32_t block, uint32_t size) {
    CheckPlan &plan = check_plans_[block];
    const bool in_flash = block - map::kFlashBase < map::kFlashSize;
    if (plan.size == size && in_flash)
        return plan;
    plan = CheckPlan{};
    plan.size = size;
    const bool trap = control_.ccr & CoreControl::kUnalignTrap;
    uint16_t fields = 0; // every register an instruction before the last check names
    for (uint32_t at = block; at < block + size; at += thumb::length(code_halfword(at))) {
        const uint16_t first = code_halfword(at), second = code_halfword(at + 2);
        const bool checked = thumb::is_checked(first, second, trap);
        plan.steps.push_back({at, first, second, checked});
        if (checked)
            plan.registers |= fields | thumb::check_operands(first, second);
        if (thumb::is_divide(first, second)) // its cost needs the dividend too
            plan.registers |= static_cast<uint16_t>(1u << (first & 0xF));
        if (thumb::is_wide(first))
            fields |= static_cast<uint16_t>(1u << (first & 0xF) | 1u << (second & 0xF) |
                                            1u << ((second >> 8) & 0xF) | 1u << ((second >> 12) & 0xF));
        else
            fields |= static_cast<uint16_t>(1u << (first & 7) | 1u << ((first >> 3) & 7) |
                                            1u << ((first >> 6) & 7) | 1u << ((first >> 8) & 7) |
                                            1u << ((first >> 3) & 0xF) |
                                            1u << (((first >> 4) & 8) | (first & 7)) | 1u << 13);
    }
    plan.registers &= 0x7FFF;
    // What each division leaves for its cost to be worked out after the block: the quotient, when
    // nothing later writes its destination, else the operands, when nothing writes them.
    uint16_t written = 0;
    for (auto step = plan.steps.rbegin(); step != plan.steps.rend(); ++step) {
        if (thumb::is_divide(step->first, step->second)) {
            const uint32_t rd = (step->second >> 8) & 0xF, rn = step->first & 0xF, rm = step->second & 0xF;
            if (!(written >> rd & 1))
                step->after = CheckStep::After::Quotient;
            else if (rd != rn && rd != rm && !((written >> rn | written >> rm) & 1))
                step->after = CheckStep::After::Operands;
        }
        written |= thumb::registers_written(step->first, step->second);
    }
    return plan;
}

bool Cpu::check_would_fault(uint32_t block, uint32_t size) {
    const CheckPlan &plan = check_plan(block, size);
    static const int kIds[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                 UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                 UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    uint32_t start[16] = {};
    int ids[15];
    void *places[15];
    int count = 0;
    for (int r = 0; r < 15; ++r)
        if (plan.registers >> r & 1) {
            ids[count] = kIds[r];
            places[count++] = &start[r];
        }
    uc_reg_read_batch(uc_, ids, places, count);
    thumb::BlockValues values(start);
    const auto literal = [this](uint32_t address) {
        uint32_t word = 0;
        if (const uint8_t *host = memory_.host(address, 4))
            std::memcpy(&word, host, 4);
        return word;
    };
    for (const CheckStep &step : plan.steps) {
        if (step.checked && values.known(thumb::check_operands(step.first, step.second))) {
            uint32_t now[16];
            for (int r = 0; r < 16; ++r)
                now[r] = values[r];
            if (check_failure(step.at, now, nullptr))
                return true;
        }
        if (model_ == CycleModel::M4 && thumb::is_divide(step.first, step.second))
            cost_division(step, values);
        values.step(step.first, step.second, step.at, literal);
    }
    return false;
}

// A division's cycles from its operands as the block's start gives them, or else from what the
// block leaves (settled after it).
void Cpu::cost_division(const CheckStep &step, const thumb::BlockValues &values) {
    const uint8_t rn = step.first & 0xF, rm = step.second & 0xF, rd = (step.second >> 8) & 0xF;
    const bool is_signed = (step.first & 0xFFF0) == 0xFB90;
    if (values.known(static_cast<uint16_t>(1u << rn | 1u << rm))) {
        block_divides_.push_back({step.at, thumb::divide_cycles(values[rn], values[rm], is_signed) - 2});
        return;
    }
    switch (step.after) {
    case CheckStep::After::Quotient:
        deferred_divides_.push_back({rd, 0xFF, is_signed});
        break;
    case CheckStep::After::Operands:
        deferred_divides_.push_back({rn, rm, is_signed});
        break;
    case CheckStep::After::Nothing:
        deferred_divides_.push_back({0xFF, 0xFF, is_signed});
        break;
    }
}

// In a block run with the instruction hook, in front of each of its instructions: a division's
// operands are in their registers.
void Cpu::count_division(uint32_t at) {
    const uint16_t first = code_halfword(at), second = code_halfword(at + 2);
    if (model_ != CycleModel::M4 || !thumb::is_divide(first, second))
        return;
    const bool is_signed = (first & 0xFFF0) == 0xFB90;
    const uint32_t extra = thumb::divide_cycles(core_reg(first & 0xF), core_reg(second & 0xF), is_signed) - 2;
    hold_block_start();
    cycles_ += extra;
    block_divides_.push_back({at, extra});
}

// In a block that runs with the instruction hook: the check fails in front of the instruction.
bool Cpu::check_instruction(uint32_t at) {
    std::string what;
    uint32_t regs[16];
    read_core_regs(regs);
    const uint32_t bits = check_failure(at, regs, &what);
    if (!bits)
        return false;
    rewind_to(at);
    pending_fault_ = PendingFault{exc::kUsageFault, bits, what, at, {}};
    uc_emu_stop(uc_);
    return true;
}

void Cpu::ccr_changed(uint32_t before) {
    // A trap set from inside a block holds for the block's next instruction already, whose check
    // was judged (and found unneeded) at the block's start: the block stops right after the store,
    // and the rest of it runs as a block of its own, checked with CCR as it is now. (A hooked
    // block checks each instruction as it comes anyway.)
    const uint32_t set = control_.ccr & ~before & (CoreControl::kDiv0Trap | CoreControl::kUnalignTrap);
    if (set && running_ && !is_hooked_block(block_address_) && !resume_at_)
        if (const uint32_t store = access_in_block(kCcrAddress, false)) {
            rewind_to(store, true);
            resume_at_ = store + thumb::length(code_halfword(store));
            uc_emu_stop(uc_);
        }
    if (!((before ^ control_.ccr) & CoreControl::kUnalignTrap))
        return;
    hold_block_start();
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    drop_fast_stamps(); // decoded anew: no key holds
    check_plans_.clear();
    request_stop();
}

void Cpu::update_fp_access() {
    const bool granted = control_.cp10 == 3 || (control_.cp10 == 1 && !unprivileged());
    if (granted != fp_access_)
        set_fp_access(granted);
}

void Cpu::handle_stop_reason(int uc_error) {
    if (lazy_fp_due_) {
        lazy_fp_due_ = false;
        settle_lazy_fp(true);
    }
    settle_masking();
    if (fp_control_changed_)
        apply_fp_context_control();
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
        const PendingFault fault = std::move(*pending_fault_);
        pending_fault_.reset();
        if (fault.sets_pc)
            set_reg(UC_ARM_REG_PC, fault.pc | 1);
        if (fault.number == exc::kBusFault)
            fault_status_.cfsr |= fault.bits & kBfarValid;
        raise_fault(fault.number, fault.bits & ~kBfarValid, fault.what, fault.pc, fault.place);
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
        if (semihosting_ && code_halfword(at) == Semihosting::kBkptHalfword) {
            // A call to the host: served at once, and the core goes on past the BKPT.
            rewind_to(at, true);
            set_reg(UC_ARM_REG_PC, (at + 2) | 1);
            semihosting_->call(*this, memory_);
            return;
        }
        if (debug_) {
            // Halting debug: the core stops in front of the BKPT, as a probe's halt shows it.
            rewind_to(at);
            debug_halt(DebugControl::Reason::Trap);
            return;
        }
        // No debugger is attached: BKPT escalates to HardFault as a debug event.
        fault_status_.hfsr |= kHfsrDebugEvt;
        raise_fault(exc::kHardFault, 0, "breakpoint instruction without a debugger", at);
        return;
    case kQemuPrefetchAbort:
        if (execute_never(at))
            raise_fault(exc::kMemManage, kIaccViol,
                        "instruction fetch from " + hex32(at) + ", which is execute-never", at);
        else
            raise_fault(exc::kBusFault, kIbusErr, "instruction fetch fault", at);
        return;
    default:
        raise_fault(exc::kHardFault, 0, "core exception " + std::to_string(number), at);
    }
}

Cpu::State Cpu::state() const {
    if (exited_)
        return State::Exited;
    if (locked_)
        return State::Locked;
    const ExceptionState &exceptions = exceptions_;
    for (int number : {exc::kHardFault, exc::kMemManage, exc::kBusFault, exc::kUsageFault})
        if (exceptions.active(number))
            return State::Faulted;
    // A WFI or WFE that has just run is asleep only while nothing wakes it at once (a pending
    // interrupt that PRIMASK masks ends a WFI without being taken).
    const bool sleeping = sleep_ != thumb::Hint::None && !interrupt_wakes() && !(sleep_ == thumb::Hint::Wfe && event_);
    return parked_ ? State::Parked : sleeping ? State::Sleeping : State::Running;
}

int Cpu::current_priority() const {
    return exceptions_.execution_priority(reg(UC_ARM_REG_PRIMASK), reg(UC_ARM_REG_FAULTMASK),
                                          reg(UC_ARM_REG_BASEPRI));
}

// A synchronous fault: taken at once, as its own exception if that is enabled and may pre-empt,
// else escalated to HardFault; a fault that cannot be taken at all locks the core up.
void Cpu::raise_fault(int number, uint32_t cfsr_bits, const std::string &what, uint32_t where,
                      const std::string &place) {
    ExceptionState &exceptions = exceptions_;
    const int priority = current_priority();
    const char *kind = number == exc::kBusFault     ? "bus fault"
                       : number == exc::kUsageFault ? "usage fault"
                       : number == exc::kMemManage  ? "memory management fault"
                                                    : "hard fault";
    const std::string report =
        std::string(kind) + ": " + what + " at " + (place.empty() ? host_.describe(where) : place);
    if (fault_report_.empty())
        fault_report_ = report;
    host_.warn(report);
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
    host_.warn("core locked up: " + why);
}

// SVC is synchronous: taken at once if its priority may pre-empt (after anything more urgent that is
// pending), else it escalates to HardFault, as with PRIMASK set or inside the SVC handler itself.
void Cpu::take_svc() {
    ExceptionState &exceptions = exceptions_;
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

namespace {

// Places in unicorn's saved CPU context (a copy of QEMU's CPU state) for state no register reaches:
// the local exclusive monitor's address, and the FPU context control that QEMU applies itself when
// an FPU instruction starts a new FP context (FPCCR.ASPEN sets CONTROL.FPCA, FPDSCR gives FPSCR).
// They are found once, on a scratch engine, by what each changes; -1 where not found.
struct ContextPlaces {
    int exclusive = -1, fpccr = -1, fpdscr = -1;
};

class ScratchCore {
public:
    ScratchCore() {
        if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) {
            uc_ = nullptr;
            return;
        }
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
        // ldrex r0,[r1]; clrex; vmov s0,r0; b .
        const uint16_t code[] = {0xE851, 0x0F00, 0xF3BF, 0x8F2F, 0xEE00, 0x0A10, 0xE7FE};
        uc_mem_map(uc_, kCode, 0x1000, UC_PROT_ALL);
        uc_mem_map(uc_, kData & ~0xFFFu, 0x1000, UC_PROT_ALL);
        uc_mem_write(uc_, kCode, code, sizeof code);
        size_ = uc_context_size(uc_);
        if (uc_context_alloc(uc_, &context_) != UC_ERR_OK)
            context_ = nullptr;
    }
    ~ScratchCore() {
        if (context_)
            uc_context_free(context_);
        if (uc_)
            uc_close(uc_);
    }
    ScratchCore(const ScratchCore &) = delete;
    ScratchCore &operator=(const ScratchCore &) = delete;
    bool ok() const {
        return uc_ && context_;
    }
    uint32_t reg(int r) const {
        uint32_t value = 0;
        uc_reg_read(uc_, r, &value);
        return value;
    }
    void set_reg(int r, uint32_t value) {
        uc_reg_write(uc_, r, &value);
    }
    // Runs the one instruction at code offset `at`.
    bool step(uint32_t at) {
        return uc_emu_start(uc_, (kCode + at) | 1, 0, 0, 1) == UC_ERR_OK;
    }
    std::vector<uint8_t> save() {
        std::vector<uint8_t> bytes(size_);
        if (uc_context_save(uc_, context_) == UC_ERR_OK)
            std::memcpy(bytes.data(), context_, size_);
        return bytes;
    }
    void restore(const std::vector<uint8_t> &bytes) {
        std::memcpy(context_, bytes.data(), size_);
        uc_context_restore(uc_, context_);
    }
    static constexpr uint32_t kCode = 0x08000000, kData = 0x20000A5C;

private:
    uc_engine *uc_ = nullptr;
    uc_context *context_ = nullptr;
    size_t size_ = 0;
};

uint32_t word_at(const std::vector<uint8_t> &bytes, size_t at) {
    uint32_t word;
    std::memcpy(&word, &bytes[at], 4);
    return word;
}

ContextPlaces find_context_places() {
    ContextPlaces places;
    ScratchCore core;
    if (!core.ok())
        return places;
    // The monitor: LDREX sets its address, CLREX sets it to all ones.
    core.set_reg(UC_ARM_REG_R1, ScratchCore::kData);
    core.step(0);
    const std::vector<uint8_t> loaded = core.save();
    core.step(4);
    const std::vector<uint8_t> cleared = core.save();
    const uint64_t address = ScratchCore::kData, all_ones = ~uint64_t{0};
    for (size_t at = 0; at + 8 <= loaded.size() && places.exclusive < 0; at += 4)
        if (std::memcmp(&loaded[at], &address, 8) == 0 && std::memcmp(&cleared[at], &all_ones, 8) == 0)
            places.exclusive = static_cast<int>(at);
    // FPCCR: of the words that look like its reset value (ASPEN, with or without LSPEN), the one
    // whose ASPEN keeps an FPU instruction from setting CONTROL.FPCA.
    constexpr uint32_t kAspen = 0x80000000, kFpca = 4;
    core.restore(cleared);
    core.step(8);
    if (!(core.reg(UC_ARM_REG_CONTROL) & kFpca))
        return places;
    for (size_t at = 0; at + 4 <= cleared.size() && places.fpccr < 0; at += 4) {
        const uint32_t word = word_at(cleared, at);
        if (word != kAspen && word != (kAspen | 0x40000000))
            continue;
        std::vector<uint8_t> trial = cleared;
        const uint32_t without_aspen = word & ~kAspen;
        std::memcpy(&trial[at], &without_aspen, 4);
        core.restore(trial);
        core.step(8);
        if (!(core.reg(UC_ARM_REG_CONTROL) & kFpca))
            places.fpccr = static_cast<int>(at);
    }
    // FPDSCR: near FPCCR, the word that becomes FPSCR when an FPU instruction starts a context.
    constexpr uint32_t kRoundToZero = 0x00C00000;
    for (int at = places.fpccr + 4; places.fpccr >= 0 && at <= places.fpccr + 16 && places.fpdscr < 0;
         at += 4) {
        std::vector<uint8_t> trial = cleared;
        std::memcpy(&trial[static_cast<size_t>(at)], &kRoundToZero, 4);
        core.restore(trial);
        core.step(8);
        if ((core.reg(UC_ARM_REG_FPSCR) & kRoundToZero) == kRoundToZero)
            places.fpdscr = at;
    }
    return places;
}

const ContextPlaces &context_places() {
    static const ContextPlaces places = find_context_places(); // a fact of the unicorn build
    return places;
}

} // namespace

// Words of unicorn's CPU state that no register reaches are changed in a saved copy of it, put
// back at once (outside execution only). The copy's bytes, or null when unicorn cannot save one.
uint8_t *Cpu::saved_context() {
    if (!context_) {
        uc_context *context = nullptr;
        if (uc_context_alloc(uc_, &context) != UC_ERR_OK)
            return nullptr;
        context_.reset(context);
    }
    if (uc_context_save(uc_, context_.get()) != UC_ERR_OK)
        return nullptr;
    return reinterpret_cast<uint8_t *>(context_.get());
}

void Cpu::restore_context() {
    uc_context_restore(uc_, context_.get());
}

// The bits of `mask` in the word at `offset` of unicorn's state become those of `value`.
void Cpu::poke_context_word(int offset, uint32_t mask, uint32_t value) {
    uint8_t *context = offset < 0 ? nullptr : saved_context();
    if (!context)
        return;
    uint32_t word;
    std::memcpy(&word, context + offset, 4);
    word = (word & ~mask) | (value & mask);
    std::memcpy(context + offset, &word, 4);
    restore_context();
}

// `bytes` bytes at `offset` of unicorn's state become all ones.
void Cpu::fill_context_ones(int offset, int bytes) {
    uint8_t *context = offset < 0 ? nullptr : saved_context();
    if (!context)
        return;
    std::memset(context + offset, 0xFF, static_cast<size_t>(bytes));
    restore_context();
}

// Exception entry and return clear the local exclusive monitor, so a STREX after either fails:
// unicorn keeps the monitor's address as a 64-bit word, all ones when the monitor is open.
void Cpu::clear_exclusive_monitor() {
    fill_context_ones(context_places().exclusive, 8);
}

// FPCCR.ASPEN and FPDSCR as the SCB holds them, for unicorn's own start of a new FP context.
void Cpu::apply_fp_context_control() {
    fp_control_changed_ = false;
    poke_context_word(context_places().fpccr, CoreControl::kAspen, control_.fpccr);
    poke_context_word(context_places().fpdscr, 0xFFFFFFFF, control_.fpdscr);
}

void Cpu::fp_context_control_changed() {
    fp_control_changed_ = true;
    if (!running_)
        apply_fp_context_control();
    else
        request_stop();
}

// Stacks the basic frame (R0-R3, R12, LR, return address, xPSR) and, for a caller with FP state,
// room for S0-S15 and FPSCR. With CCR.STKALIGN the frame starts 8-byte aligned (xPSR bit 9 says it
// was moved). With FPCCR.LSPEN the FP state is not written yet: FPCAR points at its room and LSPACT
// stays set until the handler's first FPU instruction (see settle_lazy_fp).
bool Cpu::push_frame(uint32_t &sp, bool fp_frame) {
    const uint32_t frame_words = fp_frame ? 26 : 8;
    // (unicorn's xPSR leaves the exception number out, and runs Thumb code after a return to a
    // frame without the T bit, whose fault stacks it as it was)
    uint32_t xpsr = (reg(UC_ARM_REG_XPSR) & ~0x1FFu) | (reg(UC_ARM_REG_IPSR) & 0x1FF);
    if (stack_thumb_clear_)
        xpsr &= ~kXpsrThumb;
    stack_thumb_clear_ = false;
    uint32_t frame_sp = sp - frame_words * 4;
    const bool realign = (control_.ccr & CoreControl::kStkAlign) && (frame_sp & 4);
    if (realign)
        frame_sp -= 4;
    uint8_t *frame = memory_.host(frame_sp, frame_words * 4);
    if (!frame || !memory_.is_ram(frame_sp, frame_words * 4))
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
            // The first block with an FPU instruction saves it.
            set_stop_mask(static_cast<uint8_t>(stop_mask_ | kStopFp));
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

// Exception entry and return in the M4 model, from the Cortex-M4 TRM: entry takes 12 cycles from
// the last instruction to the handler's first (stacking the frame, fetching the vector; an SVC has
// no cycles of its own besides, the TRM's table giving it none) and return 10 from the returning
// instruction to the first one where it returns (unstacking, fetching there), the BX, POP or LDR
// of the PC included; neither also pays a branch's refill. An entry
// straight after a return skips the unstacking and stacking again: tail-chaining, 6 cycles for the
// pair. With the FP state saved at entry (FPCCR.LSPEN clear) or restored at return, S0-S15 and
// FPSCR take 17 cycles more; with lazy stacking the save costs its 17 when the handler's first FPU
// instruction makes it, and a return whose handler never made it restores nothing.
namespace {
constexpr uint32_t kEntryCycles = 12, kReturnCycles = 10, kTailChainCycles = 6, kFpStateCycles = 17;
} // namespace

void Cpu::count_exception_entry(bool fp_state) {
    if (model_ != CycleModel::M4)
        return;
    hold_block_start();
    if (cycles_ == returned_at_) { // nothing ran since the return: a tail-chain
        cycles_ += kTailChainCycles;
        cycles_ -= return_cost_;
    } else {
        cycles_ += kEntryCycles + (fp_state ? kFpStateCycles : 0);
    }
    returned_at_ = UINT64_MAX;
}

void Cpu::count_exception_return(bool fp_state) {
    if (model_ != CycleModel::M4)
        return;
    hold_block_start();
    // The returning instruction (BX, POP or LDR of the PC) counted its own cycle and its indirect
    // branch's extra refill cycle with its block: the return's 10 take them in instead (a POP
    // keeps the N cycles of the registers it loads).
    if (current_block().timing & kTimingIndirect)
        cycles_ -= 2;
    return_cost_ = kReturnCycles + (fp_state ? kFpStateCycles : 0);
    cycles_ += return_cost_;
    returned_at_ = cycles_;
}

// The deferred state goes into the frame once the block holding the handler's first FPU
// instruction has run, or wherever unicorn is seen to have set CONTROL.FPCA for one; it is the
// registers as they were in front of that instruction.
void Cpu::settle_lazy_fp(bool fp_instruction_next) {
    if (!lazy_fp_owed_ || !(fp_instruction_next || (reg(UC_ARM_REG_CONTROL) & kControlFpca)))
        return;
    if (uint8_t *area = memory_.host(control_.fpcar, sizeof lazy_fp_))
        std::memcpy(area, lazy_fp_, sizeof lazy_fp_);
    if (model_ == CycleModel::M4) {
        hold_block_start();
        cycles_ += kFpStateCycles; // the deferred save, in front of that FPU instruction
    }
    drop_lazy_fp();
}

void Cpu::drop_lazy_fp() {
    lazy_fp_owed_ = false;
    control_.fpccr &= ~CoreControl::kLspAct;
    if (fp_access_)
        set_stop_mask(static_cast<uint8_t>(stop_mask_ & ~kStopFp));
}

void Cpu::enter_exception(int number) {
    ExceptionState &exceptions = exceptions_;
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
    count_exception_entry(fp_frame && !(control_.fpccr & CoreControl::kLspen));
    exceptions.activate(number);
    event_ = true; // exception entry and return set the event register WFE waits for
    const uint32_t vector_address = host_.vector_table_base() + 4 * static_cast<uint32_t>(number);
    uint32_t handler = 0;
    const uint8_t *slot = memory_.host(vector_address, 4);
    if (slot)
        std::memcpy(&handler, slot, 4);
    const uint32_t exc_return = 0xFFFFFFE1 | (fp_frame ? 0 : kExcReturnBasicFrame) |
                                (from_thread ? kExcReturnThread : 0) | (on_psp ? kExcReturnPsp : 0);
    clear_exclusive_monitor();
    set_mode(static_cast<uint32_t>(number), control & kControlNPriv, stacks);
    set_reg(UC_ARM_REG_LR, exc_return);
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb | static_cast<uint32_t>(number));
    set_reg(UC_ARM_REG_PC, handler | 1);
    block_end_ = handler & ~1u; // the handler's first block is no branch target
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
    ExceptionState &exceptions = exceptions_;
    const int number = static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FF);
    const bool to_thread = exc_return & kExcReturnThread;
    // Returning to thread mode with other exceptions still active needs CCR.NONBASETHRDENA.
    const bool nested = to_thread && exceptions.active_count() > 1 && !(control_.ccr & 1);
    if (number == 0 || !valid_exc_return(exc_return) || nested) {
        raise_fault(exc::kUsageFault, kInvPc, "exception return with EXC_RETURN " + hex32(exc_return), pc());
        return;
    }
    settle_lazy_fp();
    exceptions.deactivate(number);
    event_ = true;
    const bool fp_frame = !(exc_return & kExcReturnBasicFrame);
    const uint32_t frame_words = fp_frame ? 26 : 8;
    Stacks stacks = this->stacks();
    uint32_t &sp = (exc_return & kExcReturnPsp) ? stacks.psp : stacks.msp;
    const uint8_t *frame = memory_.host(sp, frame_words * 4);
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
    count_exception_return(fp_frame && !(control_.fpccr & CoreControl::kLspAct));
    if (fp_frame && (control_.fpccr & CoreControl::kLspAct)) {
        // The handler never used the FPU: the caller's registers are still in place.
        drop_lazy_fp();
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
    // unicorn's xPSR write leaves GE alone, and its write with GE also sets the exception number
    const uint32_t restored = (xpsr & ~(kStackAligned | 0x1FFu)) | kXpsrThumb | ipsr;
    set_reg(UC_ARM_REG_XPSR, restored);
    set_reg(UC_ARM_REG_XPSR_NZCVQG, restored);
    set_reg(UC_ARM_REG_PC, words[6] | 1);
    block_end_ = words[6] & ~1u;
    update_fp_access();
    if (!(xpsr & kXpsrThumb)) {
        stack_thumb_clear_ = true;
        raise_fault(exc::kUsageFault, kInvState,
                    "exception return to a frame with the Thumb bit clear (INVSTATE)", words[6]);
        stack_thumb_clear_ = false;
    } else if (to_thread && (control_.scr & CoreControl::kSleepOnExit)) {
        // Sleep-on-exit: back in thread mode the core sleeps as after a WFI, in front of the code
        // the frame returns to (a pending exception tail-chains as usual and wakes it).
        fall_asleep(thumb::Hint::Wfi);
    }
}

void Cpu::take_pending_exception() {
    if (locked_ || exited_ || !exceptions_.any_pending())
        return;
    const int number = exceptions_.next_to_take(current_priority());
    if (number != 0)
        enter_exception(number);
}

} // namespace f4sim
