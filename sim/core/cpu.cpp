#include "cpu.hpp"

#include <unicorn/unicorn.h>

#include <cstring>
#include <stdexcept>

#include "../board/board.hpp"
#include "exceptions.hpp"
#include "thumb.hpp"
#include "unicorn_writes.hpp"

namespace f4sim {

namespace {

// unicorn's (QEMU's) numbers for the CPU exceptions it hands to the interrupt hook.
constexpr uint32_t kQemuUndefined = 1, kQemuSvc = 2, kQemuPrefetchAbort = 3, kQemuDataAbort = 4;
constexpr uint32_t kQemuBreakpoint = 7, kQemuExceptionExit = 8, kQemuNoCoprocessor = 17;
constexpr uint32_t kQemuInvalidState = 18, kQemuUnaligned = 22;

// Configurable fault status bits.
constexpr uint32_t kIaccViol = 1u << 0, kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kBfarValid = 1u << 15;
constexpr uint32_t kStkErr = 1u << 12, kUndefInstr = 1u << 16, kInvState = 1u << 17, kInvPc = 1u << 18;
constexpr uint32_t kNoCp = 1u << 19, kUnaligned = 1u << 24;
constexpr uint32_t kHfsrForced = 1u << 30, kHfsrVectTbl = 1u << 1;

constexpr uint32_t kControlFpca = 1u << 2;
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kStackAligned = 1u << 9; // stacked xPSR bit: the frame was realigned by 4 bytes

void check(uc_err error, const char *what) {
    if (error != UC_ERR_OK)
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(error));
}

uint64_t region_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *region = static_cast<Cpu::BusRegion *>(user);
    return region->board->cpu_read(region->base + static_cast<uint32_t>(offset), size);
}

void region_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto *region = static_cast<Cpu::BusRegion *>(user);
    region->board->cpu_write(region->base + static_cast<uint32_t>(offset), size,
                             static_cast<uint32_t>(value));
}

} // namespace

Cpu::Cpu(Board &board) : board_(board), flash_blocks_(map::kFlashSize / 2) {
    unicorn_fast_writes(); // links the store-path replacements into every program using the board
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    Memory &memory = board.memory();
    check(uc_mem_map_ptr(uc_, map::kFlashBase, map::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                         memory.flash.data()),
          "map flash");
    check(uc_mem_map_ptr(uc_, map::kFlashAliasBase, map::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                         memory.flash.data()),
          "map flash alias");
    check(uc_mem_map_ptr(uc_, map::kSramBase, map::kSramSize, UC_PROT_ALL, memory.sram.data()), "map SRAM");
    check(uc_mem_map_ptr(uc_, map::kCcmBase, map::kCcmSize, UC_PROT_READ | UC_PROT_WRITE, memory.ccm.data()),
          "map CCM");

    // Everything else goes to the board's bus: the peripherals, the bit-band aliases, the core's
    // private bus, and the unmapped holes (so a stray access is reported with its exact PC).
    struct Span {
        uint64_t base, size;
    };
    const Span spans[] = {
        {map::kFlashSize, map::kFlashBase - map::kFlashSize},
        {map::kFlashBase + map::kFlashSize, map::kCcmBase - (map::kFlashBase + map::kFlashSize)},
        {map::kCcmBase + map::kCcmSize, map::kSramBase - (map::kCcmBase + map::kCcmSize)},
        {map::kSramBase + map::kSramSize, map::kPeripheralBase - (map::kSramBase + map::kSramSize)},
        {map::kPeripheralBase, 0x100000000ull - map::kPeripheralBase - 0x1000}};
    for (const Span &span : spans) {
        regions_.push_back(std::make_unique<BusRegion>(BusRegion{&board, static_cast<uint32_t>(span.base)}));
        BusRegion *region = regions_.back().get();
        check(uc_mmio_map(uc_, span.base, span.size, region_read, region, region_write, region), "map bus");
    }

    check(uc_hook_add(uc_, &block_hook_, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0),
          "block hook");
    check(
        uc_hook_add(uc_, &interrupt_hook_, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), this, 1, 0),
        "interrupt hook");
}

Cpu::~Cpu() {
    if (uc_)
        uc_close(uc_);
}

uint32_t Cpu::reg(int unicorn_register) const {
    uint32_t value = 0;
    uc_reg_read(uc_, unicorn_register, &value);
    return value;
}

void Cpu::set_reg(int unicorn_register, uint32_t value) {
    uc_reg_write(uc_, unicorn_register, &value);
}

uint32_t Cpu::pc() const {
    return reg(UC_ARM_REG_PC);
}

uint16_t Cpu::code_halfword(uint32_t address) const {
    const uint8_t *p = board_.memory().host(address, 2);
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
}

void Cpu::reset(uint64_t clock_hz) {
    uint32_t vector[2] = {0, 0};
    if (const uint8_t *table = board_.memory().host(0, 8))
        std::memcpy(vector, table, 8);
    hz_ = clock_hz;
    base_time_ = board_.scheduler().now();
    base_cycles_ = cycles_;
    parked_ = false;
    locked_ = false;
    pending_interrupt_ = -1;
    pending_fault_ = 0;
    fault_status_ = {};
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_BASEPRI, 0);
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    initial_sp_ = vector[0] & ~3u;
    lowest_sp_ = initial_sp_;
    set_reg(UC_ARM_REG_MSP, initial_sp_);
    set_reg(UC_ARM_REG_SP, initial_sp_);
    set_reg(UC_ARM_REG_PC, vector[1] | 1); // bit 0 of a PC written to unicorn selects Thumb state
    if (!(vector[1] & 1))
        raise_fault(exc::kHardFault, 0, "reset vector without the Thumb bit", vector[1]);
    set_fp_access(false);
}

Picos Cpu::time_of(uint64_t cycles) const {
    return base_time_ + cycles_to_picos(cycles - base_cycles_, hz_);
}

// unicorn 2.0.1 brings the PC up to date at block starts and where an instruction hook runs, not
// at each memory access. Without a current PC, a block with one instruction that can reach the bus
// made the access with that instruction; otherwise the access is placed at the block's start.
// While the FPU hook runs for every instruction (up to the start-up's CPACR write) the PC is used.
const Cpu::BlockInfo &Cpu::current_block() const {
    const uint32_t flash_offset = block_address_ - map::kFlashBase;
    return flash_offset < map::kFlashSize ? flash_blocks_[flash_offset / 2] : ram_block_;
}

bool Cpu::access_known() const {
    return code_hook_installed_ || !running_ || current_block().bus_access != kNoUniqueAccess;
}

uint32_t Cpu::access_pc() const {
    if (code_hook_installed_ || !running_)
        return pc();
    uint32_t at = block_address_;
    for (uint16_t i = 0, n = current_block().bus_access; n != kNoUniqueAccess && i < n; ++i)
        at += thumb::length(code_halfword(at));
    return at;
}

std::string Cpu::access_place() const {
    return access_known() ? board_.describe(access_pc()) : "the block at " + board_.describe(block_address_);
}

uint64_t Cpu::cycles() const {
    if (!running_)
        return cycles_;
    if (!code_hook_installed_) {
        const uint16_t index = current_block().bus_access;
        return block_start_cycles_ + (index != kNoUniqueAccess ? index : 0);
    }
    const uint32_t pc_now = pc();
    uint64_t count = block_start_cycles_;
    for (uint32_t address = block_address_; address < pc_now && count < cycles_;)
        address += thumb::length(code_halfword(address)), ++count;
    return count;
}

Picos Cpu::now() const {
    return time_of(cycles());
}

void Cpu::set_clock_hz(uint64_t hz) {
    const uint64_t at = cycles();
    base_time_ = time_of(at);
    base_cycles_ = at;
    hz_ = hz;
    request_stop(); // the quantum's cycle budget was worked out for the old clock
}

// Called from inside memory callbacks, where stopping unicorn directly would restart the current
// instruction (and repeat its access): the block hook stops at the next block boundary instead.
void Cpu::request_stop() {
    if (running_)
        limit_cycles_ = 0;
}

void Cpu::end_quantum_at(Picos t) {
    if (!running_)
        return;
    const uint64_t at =
        t <= base_time_ ? base_cycles_ : base_cycles_ + picos_to_cycles_ceil(t - base_time_, hz_);
    if (at < limit_cycles_)
        limit_cycles_ = at;
}

void Cpu::note_sp(uint32_t sp) {
    if (sp < lowest_sp_) {
        lowest_sp_ = sp;
        board_.check_stack(sp);
    }
}

// Works out a block's facts once; later passes find them by address (a flat table for flash).
__attribute__((noinline)) const Cpu::BlockInfo &Cpu::decode_block(uint32_t address, uint32_t size) {
    // Flash cannot change under the core, so its blocks are decoded once; code in RAM may be
    // rewritten between runs, so it is decoded every time (it is rare and short).
    const uint32_t flash_offset = address - map::kFlashBase;
    BlockInfo *info = flash_offset < map::kFlashSize ? &flash_blocks_[flash_offset / 2] : &ram_block_;
    if (info->size == size && info != &ram_block_)
        return *info;
    *info = BlockInfo{};
    info->size = size;
    int bus_accesses = 0;
    for (uint32_t at = address; at < address + size;) {
        const uint16_t first = code_halfword(at), second = code_halfword(at + 2);
        info->may_lower_sp = info->may_lower_sp || thumb::may_lower_sp(first, second);
        if (thumb::may_access_bus(first, second) && bus_accesses++ == 0)
            info->bus_access = info->instructions;
        if (at == address && at + thumb::length(first) == address + size)
            info->branch_to_self = thumb::is_branch_to_self(first, second);
        at += thumb::length(first);
        ++info->instructions;
    }
    if (bus_accesses != 1)
        info->bus_access = kNoUniqueAccess;
    return *info;
}

// Runs before every block executed, so the common case (a flash block seen before, nothing to
// check) stays free of calls; everything else goes the slow way.
void Cpu::on_block(uc_struct *uc, uint64_t address, uint32_t size, void *user) {
    auto *self = static_cast<Cpu *>(user);
    const uint32_t flash_offset = static_cast<uint32_t>(address) - map::kFlashBase;
    if (__builtin_expect(
            !self->check_sp_ && self->cycles_ < self->limit_cycles_ && flash_offset < map::kFlashSize, 1)) {
        const BlockInfo &info = self->flash_blocks_[flash_offset / 2];
        if (__builtin_expect(info.size == size && !info.branch_to_self, 1)) {
            self->block_address_ = static_cast<uint32_t>(address);
            self->block_start_cycles_ = self->cycles_;
            self->cycles_ += info.instructions;
            self->check_sp_ = info.may_lower_sp;
            return;
        }
    }
    self->on_block_slow(uc, static_cast<uint32_t>(address), size);
}

__attribute__((noinline)) void Cpu::on_block_slow(uc_struct *uc, uint32_t address, uint32_t size) {
    if (check_sp_) {
        check_sp_ = false;
        uint32_t sp;
        uc_reg_read(uc, UC_ARM_REG_SP, &sp);
        note_sp(sp);
    }
    if (cycles_ >= limit_cycles_) {
        stop_before_block(uc); // the block does not run; the next quantum starts with it
        return;
    }
    const BlockInfo &info = decode_block(address, size);
    if (info.branch_to_self) {
        parked_ = true;
        stop_before_block(uc);
        return;
    }
    block_address_ = address;
    block_start_cycles_ = cycles_;
    cycles_ += info.instructions;
    check_sp_ = info.may_lower_sp;
}

// Stopping unicorn from the block hook keeps the block from running, except in a block that also
// has instruction hooks: that one runs with its hooks skipped and then runs again from its start.
// There the stop waits for the block's first instruction hook, which stops in front of it.
void Cpu::stop_before_block(uc_struct *uc) {
    if (code_hook_installed_)
        stop_at_next_instruction_ = true;
    else
        uc_emu_stop(uc);
}

// Installed only while CPACR denies the FPU: stops in front of the first FPU instruction.
void Cpu::on_code(uc_struct *uc, uint64_t address, uint32_t, void *user) {
    auto *self = static_cast<Cpu *>(user);
    if (self->stop_at_next_instruction_) {
        self->stop_at_next_instruction_ = false;
        uc_emu_stop(uc);
        return;
    }
    const auto at = static_cast<uint32_t>(address);
    if (self->fp_access_)
        return; // granted earlier in this block; the hook goes at the next stop
    if (thumb::is_fp(self->code_halfword(at), self->code_halfword(at + 2)) && !self->pending_fault_) {
        self->pending_fault_ = exc::kUsageFault;
        self->pending_fault_bits_ = kNoCp;
        self->pending_fault_what_ = "floating-point instruction while CPACR denies the FPU (NOCP)";
        self->pending_fault_pc_ = at;
        self->pending_fault_place_.clear();
        uc_emu_stop(uc);
    }
}

void Cpu::on_interrupt(uc_struct *uc, uint32_t number, void *user) {
    auto *self = static_cast<Cpu *>(user);
    self->pending_interrupt_ = static_cast<int>(number);
    uc_emu_stop(uc);
}

void Cpu::set_fp_access(bool granted) {
    fp_access_ = granted;
    if (!running_)
        sync_fp_hook();
    else
        request_stop();
}

void Cpu::sync_fp_hook() {
    const bool want = !fp_access_;
    if (want == code_hook_installed_)
        return;
    if (want)
        check(uc_hook_add(uc_, &code_hook_, UC_HOOK_CODE, reinterpret_cast<void *>(on_code), this, 1, 0),
              "code hook");
    else
        uc_hook_del(uc_, code_hook_);
    code_hook_installed_ = want;
}

void Cpu::bus_error(uint32_t address, bool write) {
    if (pending_fault_)
        return;
    pending_fault_ = exc::kBusFault;
    pending_fault_bits_ = kPreciseErr | kBfarValid;
    fault_status_.bfar = address;
    pending_fault_what_ = std::string(write ? "write to" : "read of") + " unmapped address " + hex32(address);
    pending_fault_pc_ = running_ ? access_pc() : 0;
    pending_fault_place_ = running_ ? access_place() : std::string();
    request_stop();
}

void Cpu::run(Picos limit) {
    if (parked_ || locked_)
        return;
    sync_fp_hook();
    stop_at_next_instruction_ = false;
    const Picos start = now();
    limit_cycles_ = cycles_ + (limit > start ? picos_to_cycles_ceil(limit - start, hz_) : 0);
    running_ = true;
    const uc_err error = uc_emu_start(uc_, pc() | 1, 0xFFFFFFFF, 0, 0);
    running_ = false;
    if (check_sp_) {
        check_sp_ = false;
        note_sp(reg(UC_ARM_REG_SP));
    }
    handle_stop_reason(error);
}

void Cpu::idle_until(Picos t) {
    if (t <= now())
        return;
    const uint64_t idle = picos_to_cycles_ceil(t - now(), hz_);
    cycles_ += idle;
    idle_cycles_ += idle;
    base_time_ = t;
    base_cycles_ = cycles_;
}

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
