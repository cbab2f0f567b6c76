#include "cpu.hpp"

#include <unicorn/unicorn.h>

#include <cstring>
#include <stdexcept>

#include "../board/board.hpp"
#include "cpu_faults.hpp"
#include "exceptions.hpp"
#include "thumb.hpp"
#include "unicorn_writes.hpp"

namespace f4sim {

using namespace fault;

namespace {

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
    if (code_hook_installed_ || debug_hook_installed_)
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

} // namespace f4sim
