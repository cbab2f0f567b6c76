#include "cpu.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core_host.hpp"
#include "cpu_faults.hpp"
#include "exceptions.hpp"
#include "loop_solver.hpp"
#include "text.hpp"
#include "thumb.hpp"
#include "unicorn_writes.hpp"

namespace f4sim {

using namespace fault;

namespace {

void check(uc_err error, const char *what) {
    if (error != UC_ERR_OK)
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(error));
}

uint64_t host_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *region = static_cast<Cpu::BusRegion *>(user);
    return static_cast<CoreHost *>(region->context)
        ->cpu_read(region->base + static_cast<uint32_t>(offset), size);
}

void host_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto *region = static_cast<Cpu::BusRegion *>(user);
    static_cast<CoreHost *>(region->context)
        ->cpu_write(region->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

} // namespace

Cpu::Cpu(CoreHost &host, bool fast_forward, CycleModel model)
    : Cpu(host, fast_forward, BusCallbacks{&host, host_read, host_write}, model) {}

Cpu::Cpu(CoreHost &host, bool fast_forward, const BusCallbacks &bus, CycleModel model)
    : host_(host), memory_(host.memory()), exceptions_(host.exceptions()), fast_forward_(fast_forward),
      model_(model), flash_blocks_(map::kFlashSize / 2) {
    // calloc: the table's pages stay untouched (zero, no stamp) until a block there runs.
    fast_blocks_.reset(static_cast<FastBlock *>(std::calloc(map::kFlashSize / 2, sizeof(FastBlock))));
    if (!fast_blocks_)
        throw std::bad_alloc();
    // Thumb mode only: with UC_MODE_MCLASS this unicorn replaces whatever model is asked for with a
    // Cortex-M33 (ARMv8-M: Secure state, stack limits, a TB end at every return to check for a
    // secure one). The Cortex-M4 model is M-profile by itself.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    // A quantum ends by the block hook's stop, never at an address. Given `until`, this unicorn
    // sets that exit up anew at every start, which costs about as much as a short quantum's
    // run; in exits mode the one exit stays, at an odd address (no Thumb block starts there).
    check(uc_ctl_exits_enable(uc_), "exits mode");
    uint64_t no_exit = kNoExit;
    check(uc_ctl_set_exits(uc_, &no_exit, 1), "exits");
    Memory &memory = memory_;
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
        regions_.push_back(
            std::make_unique<BusRegion>(BusRegion{bus.context, static_cast<uint32_t>(span.base)}));
        BusRegion *region = regions_.back().get();
        check(uc_mmio_map(uc_, span.base, span.size, bus.read, region, bus.write, region), "map bus");
    }
    fast_stores_ = std::make_unique<FastStores>(uc_);
    fast_stores_->add_ram(map::kSramBase, memory.sram.data(), map::kSramSize);
    fast_stores_->add_ram(map::kCcmBase, memory.ccm.data(), map::kCcmSize);

    check(uc_hook_add(uc_, &block_hook_, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0),
          "block hook");
    check(
        uc_hook_add(uc_, &interrupt_hook_, UC_HOOK_INTR, reinterpret_cast<void *>(on_interrupt), this, 1, 0),
        "interrupt hook");
}

void Cpu::FreeDeleter::operator()(FastBlock *table) const {
    std::free(table);
}

Cpu::~Cpu() {
    fast_stores_.reset(); // unicorn's teardown must not reach an engine's bookkeeping being closed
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
    // unicorn keeps flags derived from these (privilege, the exception level, the stack in use) in
    // a cache that only a write of the condition flags rebuilds; without it, a handler's branch to
    // EXC_RETURN is not seen as an exception return.
    switch (unicorn_register) {
    case UC_ARM_REG_XPSR:
    case UC_ARM_REG_IPSR:
    case UC_ARM_REG_CONTROL:
    case UC_ARM_REG_PRIMASK:
    case UC_ARM_REG_BASEPRI:
    case UC_ARM_REG_FAULTMASK: {
        uint32_t flags = 0;
        uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &flags);
        uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &flags);
        break;
    }
    default:
        break;
    }
}

uint32_t Cpu::pc() const {
    return reg(UC_ARM_REG_PC);
}

uint16_t Cpu::code_halfword(uint32_t address) const {
    const uint8_t *p = memory_.host(address, 2);
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
}

void Cpu::reset(uint64_t clock_hz) {
    uint32_t vector[2] = {0, 0};
    if (const uint8_t *table = memory_.host(0, 8))
        std::memcpy(vector, table, 8);
    hz_ = clock_hz;
    base_time_ = clock_origin_time_ = host_.scheduler_now();
    base_cycles_ = clock_origin_cycles_ = cycles_;
    parked_ = false;
    locked_ = false;
    pending_interrupt_ = -1;
    pending_fault_.reset();
    fault_report_.clear();
    hook_next_ = {}; // the next quantum drops the hooked block's translation with its hook
    sleep_ = thumb::Hint::None;
    event_ = false;
    fault_status_ = {};
    // A system reset runs on this same engine: what the last run left in it goes back to what a
    // new one holds (the registers the architecture leaves unknown read as zero, as at power-on).
    lazy_fp_owed_ = lazy_fp_due_ = stack_thumb_clear_ = masking_changed_ = hint_pending_ = false;
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r)
        set_reg(r, 0);
    for (int d = UC_ARM_REG_D0; d <= UC_ARM_REG_D15; ++d)
        set_reg64(d, 0);
    set_reg(UC_ARM_REG_FPSCR, 0);
    set_reg(UC_ARM_REG_PSP, 0);
    clear_exclusive_monitor();
    fp_context_control_changed();
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    set_reg(UC_ARM_REG_BASEPRI, 0);
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    initial_sp_ = vector[0] & ~3u;
    lowest_sp_ = initial_sp_;
    set_reg(UC_ARM_REG_MSP, initial_sp_);
    set_reg(UC_ARM_REG_SP, initial_sp_);
    set_reg(UC_ARM_REG_PC, vector[1] | 1); // bit 0 of a PC written to unicorn selects Thumb state
    block_end_ = vector[1] & ~1u;
    returned_at_ = UINT64_MAX;
    deferred_divides_.clear();
    if (!(vector[1] & 1))
        raise_fault(exc::kHardFault, 0, "reset vector without the Thumb bit", vector[1]);
    set_fp_access(false);
    set_flash_timing({});
    reset_flash_caches(true, true);
}

Picos Cpu::time_of(uint64_t cycles) const {
    return base_time_ + cycles_to_picos(cycles - base_cycles_, hz_);
}

// unicorn 2.0.1 brings the PC up to date at block starts and where an instruction hook runs, not
// at each memory access. Without a current PC, a block with one instruction that can reach the bus
// made the access with that instruction; otherwise the access is placed at the block's start.
// Inside the one block that gets an instruction hook (see block_slow) the PC is used.
const Cpu::BlockInfo &Cpu::current_block() const {
    const uint32_t flash_offset = block_address_ - map::kFlashBase;
    return flash_offset < map::kFlashSize ? flash_blocks_[flash_offset / 2] : ram_block_;
}

bool Cpu::pc_current() const {
    return !running_ || is_hooked_block(block_address_);
}

bool Cpu::access_known() const {
    return pc_current() || current_block().bus_access != kNoUniqueAccess;
}

uint32_t Cpu::access_pc() const {
    if (pc_current())
        return pc();
    uint32_t at = block_address_;
    for (uint16_t i = 0, n = current_block().bus_access; n != kNoUniqueAccess && i < n; ++i)
        at += thumb::length(code_halfword(at));
    return at;
}

std::string Cpu::access_place() const {
    return access_known() ? host_.describe(access_pc()) : "the block at " + host_.describe(block_address_);
}

uint64_t Cpu::block_start_cycles() const {
    return start_held() ? held_start_.cycles : cycles_ - current_block().cost;
}

uint64_t Cpu::block_start_instructions() const {
    return start_held() ? held_start_.instructions : instructions_ - current_block().instructions;
}

void Cpu::hold_block_start() {
    if (!start_held())
        hold_block_start(block_start_cycles(), block_start_instructions());
}

uint64_t Cpu::cycles() const {
    if (!running_)
        return cycles_;
    const uint64_t start = block_start_cycles();
    if (!pc_current())
        return start + current_block().access_cost +
               (later_waits_.start == start ? waits_in_front_of(access_pc()) : 0);
    return start + progress_to(pc()).cycles;
}

uint64_t Cpu::instructions() const {
    if (!running_)
        return instructions_;
    if (!pc_current()) {
        const uint16_t index = current_block().bus_access;
        return block_start_instructions() + (index != kNoUniqueAccess ? index : 0);
    }
    return block_start_instructions() + progress_to(pc()).instructions;
}

uint32_t Cpu::instruction_cost(uint16_t first, uint16_t second, bool pipelined) const {
    return model_ == CycleModel::M4 ? thumb::cycle_cost(first, second, pipelined) : 1;
}

Cpu::Progress Cpu::progress_to(uint32_t address) const {
    Progress done{0, 0};
    const BlockInfo &block = current_block();
    const bool m4 = model_ == CycleModel::M4;
    thumb::CostWalk walk{m4}; // an IT block's instruction counts as if its condition passed
    const uint32_t end = block_address_ + block.size;
    for (uint32_t at = block_address_; at < address && at < end;) {
        const uint16_t first = code_halfword(at), second = code_halfword(at + 2);
        done.cycles += walk.next(first, second);
        if (m4 && thumb::is_divide(first, second))
            for (const DivideCost &divide : block_divides_)
                if (divide.at == at)
                    done.cycles += divide.extra;
        ++done.instructions;
        at += thumb::length(first);
    }
    done.cycles += waits_in_front_of(address);
    return done;
}

void Cpu::rewind_to(uint32_t address, bool ran_it) {
    hold_block_start();
    if (address - block_address_ >= current_block().size) {
        // Not in the running block (the block hook stopped in front of it): nothing of it counted.
        if (ran_it)
            cycles_ += instruction_cost(code_halfword(address), code_halfword(address + 2), false),
                ++instructions_;
        block_end_ = ran_it ? address + thumb::length(code_halfword(address)) : address;
    } else {
        const uint32_t resume = ran_it ? address + thumb::length(code_halfword(address)) : address;
        const Progress done = progress_to(resume);
        cycles_ = held_start_.cycles + done.cycles;
        instructions_ = held_start_.instructions + done.instructions;
        block_end_ = resume; // the core goes on from there without a branch
    }
    held_start_.at_instructions = instructions_; // the block's start stays what it was
}

uint64_t Cpu::access_cycles(uint32_t address, bool is_load) const {
    if (!running_ || access_known())
        return cycles();
    const uint32_t at = access_in_block(address, is_load);
    return at ? cycles_at(at) : cycles();
}

Picos Cpu::now() const {
    return time_of(cycles());
}

void Cpu::set_clock_hz(uint64_t hz) {
    const uint64_t at = cycles();
    base_time_ = clock_origin_time_ = time_of(at);
    base_cycles_ = clock_origin_cycles_ = at;
    hz_ = hz;
    due_cycles_ = 0; // worked out for the old clock too: every access looks until the next quantum
    request_stop();  // the quantum's cycle budget was worked out for the old clock
}

// Called from inside memory callbacks, where stopping unicorn directly would restart the current
// instruction (and repeat its access): the block hook stops at the next block boundary instead.
void Cpu::request_stop() {
    stop_requested_ = true; // (outside a quantum it asks nothing: the next one starts afresh)
    if (running_)
        limit_cycles_ = fast_limit_ = 0;
}

uint64_t Cpu::cycles_at(Picos t) const {
    if (t == kNever)
        return UINT64_MAX;
    return t <= base_time_ ? base_cycles_ : base_cycles_ + picos_to_cycles_ceil(t - base_time_, hz_);
}

void Cpu::end_quantum_at(Picos t) {
    if (!running_)
        return;
    const uint64_t at = cycles_at(t);
    limit_cycles_ = std::min(limit_cycles_, at);
    fast_limit_ = std::min(fast_limit_, at);
    due_cycles_ = std::min(due_cycles_, at);
}

void Cpu::note_sp(uint32_t sp) {
    if (sp < lowest_sp_) {
        lowest_sp_ = sp;
        host_.check_stack(sp);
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
    if (info != &ram_block_)
        fast_blocks_[flash_offset / 2].key = 0; // it described another block
    *info = BlockInfo{};
    info->size = size;
    int bus_accesses = 0;
    const bool m4 = model_ == CycleModel::M4;
    thumb::CostWalk walk{m4}; // an IT block's instruction counts as if its condition passed
    uint16_t last_first = 0, last_second = 0;
    BlockLiterals literals;
    for (uint32_t at = address; at < address + size;) {
        const uint16_t first = code_halfword(at), second = code_halfword(at + 2);
        literals.note(first, second, at);
        info->may_lower_sp = info->may_lower_sp || thumb::may_lower_sp(first, second);
        if (thumb::is_fp(first, second))
            info->stops |= kStopFp;
        if (thumb::is_fixed_to_float(first, second))
            info->stops |= kStopFixedToFloat;
        const thumb::Hint hint = thumb::hint(first, second);
        if (hint != thumb::Hint::None)
            info->stops |= kStopHint;
        info->last_hint = hint;
        if (thumb::changes_masking(first, second))
            info->stops |= kStopMasking;
        if (thumb::is_checked(first, second, control_.ccr & CoreControl::kUnalignTrap))
            info->stops |= kStopChecked;
        if (thumb::may_access_bus(first, second) && bus_accesses++ == 0) {
            info->bus_access = info->instructions;
            info->access_cost = info->cost;
        }
        info->cost = static_cast<uint16_t>(info->cost + walk.next(first, second));
        last_first = first, last_second = second;
        if (at == address && at + thumb::length(first) == address + size &&
            thumb::is_branch_to_self(first, second))
            info->stops |= kStopBranchToSelf;
        at += thumb::length(first);
        ++info->instructions;
    }
    if (bus_accesses != 1)
        info->bus_access = kNoUniqueAccess, info->access_cost = 0;
    if (m4) {
        info->refill = static_cast<uint8_t>(thumb::branch_refill(address, code_halfword(address), false));
        // An indirect branch's target is known only in execute: its refill takes a cycle more,
        // counted with the branch.
        if (thumb::is_indirect_branch(last_first, last_second)) {
            info->timing |= kTimingIndirect;
            ++info->cost;
        }
    }
    if (info != &ram_block_) {
        if (literals.lines.empty())
            literal_lines_.erase(address);
        else
            literal_lines_[address] = std::move(literals);
    }
    if (info != &ram_block_ && !(info->stops & kStopBranchToSelf))
        if (auto program = loop::decode(memory_, address, loop_cycle_rules())) {
            loops_[address] = Loop{std::move(*program), 0};
            info->stops |= kStopLoop;
        }
    return *info;
}

// Runs before every block executed, so the common case (a flash block seen before and found fit,
// nothing to look at) stays free of calls and reads one table entry, the cycle count, its limit
// and the last block's end; everything else goes the slow way.
void Cpu::on_block(uc_struct *, uint64_t address, uint32_t size, void *user) {
    auto *self = static_cast<Cpu *>(user);
    const uint32_t at = static_cast<uint32_t>(address);
    const uint32_t flash_offset = at - map::kFlashBase;
    if (__builtin_expect(flash_offset < map::kFlashSize, 1)) {
        // A Thumb block starts on a halfword, so its entry is at 8 bytes per byte of offset.
        const FastBlock &fast =
            *reinterpret_cast<const FastBlock *>(reinterpret_cast<const char *>(self->fast_blocks_.get()) +
                                                 uint64_t{flash_offset} * (sizeof(FastBlock) / 2));
        const uint64_t cycles = self->cycles_;
        if (__builtin_expect(fast.key == size + 1 && cycles < self->fast_limit_, 1)) {
            // A block other than the last one's fall-through was branched to: the refill first.
            const uint32_t cost = at != self->block_end_ ? fast.branched_cost : fast.cost;
            self->block_address_ = at;
            self->block_end_ = at + size;
            self->cycles_ = cycles + cost;
            self->instructions_ += fast.instructions;
            if (__builtin_expect(fast.may_lower_sp, 0))
                self->look_at_next_block();
            return;
        }
    }
    on_block_slow(nullptr, address, size, user);
}

// Takes the hook's own arguments in their places, so the fast path's jump here moves none of them;
// the engine is the core's own (uc_), so the fast path need not keep it either.
__attribute__((noinline)) void Cpu::on_block_slow(void *, uint64_t address, uint32_t size, void *user) {
    auto *self = static_cast<Cpu *>(user);
    self->block_slow(self->uc_, static_cast<uint32_t>(address), size);
}

// The slow path found a flash block fit for the fast one: it runs with its costs known and
// nothing to look at, until the keys are dropped.
void Cpu::stamp_fast(uint32_t address, uint32_t size, const BlockInfo &info) {
    const uint32_t index = (address - map::kFlashBase) / 2;
    FastBlock &fast = fast_blocks_[index];
    if (!fast.listed) {
        fast.listed = true;
        fast_stamped_.push_back(index);
    }
    fast.key = size + 1;
    fast.cost = info.cost;
    fast.branched_cost = static_cast<uint16_t>(info.cost + info.refill);
    fast.instructions = info.instructions;
    fast.may_lower_sp = info.may_lower_sp;
}

void Cpu::drop_fast_stamps() {
    for (const uint32_t index : fast_stamped_)
        fast_blocks_[index].key = 0, fast_blocks_[index].listed = false;
    fast_stamped_.clear();
}

void Cpu::set_stop_mask(uint8_t mask) {
    // A block fit under the old mask may hold a fact that matters now; one fit under a mask that
    // loses a fact is fit still (the FPU's lazy save drops kStopFp at a handler's first FPU
    // instruction, so only the entry owing the save costs the keys).
    if (mask & ~stop_mask_)
        drop_fast_stamps();
    stop_mask_ = mask;
}

void Cpu::block_slow(uc_struct *uc, uint32_t address, uint32_t size) {
    // However the slow path ends, the fast path's limit is left as it decided.
    struct Sync {
        Cpu &cpu;
        ~Sync() {
            cpu.sync_fast_limit();
        }
    } sync{*this};
    // The last block's start, kept while this one settles what it left and is decoded (which may
    // replace the facts of a block that started at the same address).
    hold_block_start();
    if (check_sp_) {
        check_sp_ = false;
        uint32_t sp;
        uc_reg_read(uc, UC_ARM_REG_SP, &sp);
        note_sp(sp);
        settle_block_costs();
    }
    if (lazy_fp_due_) {
        lazy_fp_due_ = false;
        settle_lazy_fp(true);
    }
    if (masking_changed_) {
        // An interrupt the new mask lets through is taken right after the instruction.
        masking_changed_ = false;
        if (masking_needs_a_stop()) {
            stop_before_block(uc, address);
            return;
        }
    }
    if (cycles_ >= limit_cycles_ && !serve_due_events(uc, address)) {
        stop_before_block(uc, address); // the block does not run; the next quantum starts with it
        return;
    }
    const BlockInfo &info = decode_block(address, size);
    if (info.stops & kStopBranchToSelf) {
        parked_ = true;
        stop_before_block(uc, address);
        return;
    }
    const bool hooked = is_hooked_block(address);
    // The divisions' cycles found for the last block are not this one's (a block without a
    // division comes this way too: a loop's head, a stack check).
    // (Divisions the last block left to settle were settled on the way in: check_sp_ brought it here.)
    block_divides_.clear();
    if ((info.stops & kStopChecked) && !hooked && check_would_fault(address, size)) {
        // An instruction the core checks (alignment, division by zero) fails: the block runs again
        // on its own with an instruction hook that faults in front of it (next quantum).
        stop_for_hook(uc, address, size);
        return;
    }
    if ((info.stops & kStopFp) && !fp_access_ && !hooked) {
        // A floating-point instruction while CPACR denies the FPU faults in front of itself; the
        // block runs again on its own with an instruction hook that finds it (next quantum).
        stop_for_hook(uc, address, size);
        return;
    }
    if ((info.stops & kStopFixedToFloat) && !hooked && rounding_matters(address, size)) {
        stop_for_hook(uc, address, size);
        return;
    }
    // The block runs: a branch to it refills the pipeline first, its divisions take what their
    // operands ask.
    if (address != block_end_)
        cycles_ += info.refill;
    block_end_ = address + size;
    FlashWaits waits = flash_waits(address, size);
    cycles_ += waits.before;
    uint32_t divide_extra = 0;
    for (const DivideCost &divide : block_divides_)
        divide_extra += divide.extra;
    if ((info.stops & kStopHint) && has_sev(address, size))
        event_ = true; // nothing in the block before the SEV can look at the event register
    if (info.last_hint != thumb::Hint::None && info.last_hint != thumb::Hint::Sev) {
        hint_pending_ = true;
        limit_cycles_ = std::min(limit_cycles_, cycles_ + info.cost);
    }
    // Off while an instruction hook runs (the FPU check's, a debugger's breakpoints, watches or
    // steps): every instruction must then be seen.
    // (Not when the refill or waits above took the block past the quantum's end: no pass fits.)
    // The waits inside the block belong to the pass entering it now, the first one skipped: they
    // come before the skipped passes, and the pass that then runs finds its lines cached.
    if ((info.stops & kStopLoop) && fast_forward_ && !instruction_hook_installed_ && !debug_hook_installed_ &&
        cycles_ < limit_cycles_ && skip_loop_passes(uc, address, waits.after))
        waits.after = 0;
    block_address_ = address;
    const uint64_t start_cycles = cycles_, start_instructions = instructions_;
    cycles_ += info.cost + divide_extra + waits.after;
    later_waits_.block = address, later_waits_.start = waits.after ? start_cycles : kNoStart;
    instructions_ += info.instructions;
    hold_block_start(start_cycles, start_instructions);
    check_sp_ = info.may_lower_sp || !deferred_divides_.empty();
    if (info.stops & kStopMasking)
        masking_changed_ = check_sp_ = true; // the next block comes this way to look
    if ((info.stops & kStopFp) && fp_access_ && lazy_fp_owed_)
        lazy_fp_due_ = check_sp_ = true; // a handler's first FPU instruction: save after the block
    if (hooked)                          // the hooked pass covers this block only: the quantum ends after it
        limit_cycles_ = std::min(limit_cycles_, cycles_);
    else if (!(info.stops & stop_mask_) && address - map::kFlashBase < map::kFlashSize &&
             info.flash_epoch == flash_timing_.epoch())
        stamp_fast(address, size, info);
}

void Cpu::stop_for_hook(uc_struct *uc, uint32_t address, uint32_t size) {
    block_divides_.clear();
    deferred_divides_.clear();
    hook_next_ = {address, size};
    stop_before_block(uc, address);
}

// The cycles of the last block that only its end tells: the divisions whose operands were not
// known at its start, from what it left in their registers (the quotient, or the operands).
void Cpu::settle_block_costs() {
    if (model_ != CycleModel::M4 || deferred_divides_.empty())
        return;
    hold_block_start();
    for (const DeferredDivide &divide : deferred_divides_) {
        const uint32_t cycles =
            divide.dividend == 0xFF ? 12 // nothing of its operands is left: the divider's longest
            : divide.divisor == 0xFF
                ? thumb::divide_cycles(core_reg(divide.dividend), 1, divide.is_signed) // the quotient
                : thumb::divide_cycles(core_reg(divide.dividend), core_reg(divide.divisor), divide.is_signed);
        cycles_ += cycles - 2;
    }
    deferred_divides_.clear();
}

// The quantum has reached a scheduled event at this block boundary. Most events (a conversion's
// result moved into RAM by DMA, a timer's update with no interrupt enabled) ask nothing of the
// core, yet stopping unicorn and starting it again costs more than serving them. So they are served
// here, at the very boundary where the quantum would have ended and with the core as the run loop
// would find it, and the quantum goes on to the next event. Whatever the run loop or the end of a
// quantum would do besides (take an exception, install or drop an instruction hook, finish a hint,
// apply a change asked for by request_stop, let a debugger look) keeps the stop. An event that
// pends an exception or asks for a stop itself has been served all the same: the core then stops
// in front of the block, and the run loop finds nothing more due at that instant.
bool Cpu::serve_due_events(uc_struct *uc, uint32_t address) {
    finish_quiet_deferral();
    if (stop_requested_ || hint_pending_ || instruction_hook_installed_ || debug_hook_installed_ ||
        hook_next_.address != hooked_.address || pending_fault_ || pending_interrupt_ >= 0 || resume_at_ ||
        fp_control_changed_ || rounding_back_at_ || parked_ || locked_ || exited_ ||
        sleep_ != thumb::Hint::None)
        return false;
    if (!fast_forward_ && host_.quiet_behind_loops() && defer_quiet_events(uc, address))
        return true;
    // As between quanta: the core's time is the block's start (cycles_), not the last block's.
    // (BASEPRI and the FPU's access were settled by the masking check above, if a block changed
    // them, so the end of a quantum would have nothing to settle here.)
    running_ = false;
    Picos next = kNever;
    const bool go_on = host_.serve_due_events(time_of(cycles_), next);
    running_ = true;
    if (!go_on || stop_requested_)
        return false;
    ++events_served_in_quantum_;
    quantum_limit_ = next;
    limit_cycles_ = std::max(cycles_, cycles_at(next));
    due_cycles_ = cycles_at(host_.next_event_time());
    return cycles_ < limit_cycles_;
}

// How the blocks count cycles, for the loop solver to count a pass the same way.
loop::CycleRules Cpu::loop_cycle_rules() const {
    loop::CycleRules rules;
    rules.m4 = model_ == CycleModel::M4;
    return rules;
}

namespace {
constexpr int kLoopRegisters[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                  UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                  UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                  UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_APSR_NZCV};
constexpr int kLoopRegisterCount = sizeof kLoopRegisters / sizeof kLoopRegisters[0];
} // namespace

// The registers a loop's pass starts from, at the start of its block.
loop::State Cpu::loop_state(uc_struct *uc, uint32_t address) const {
    loop::State state{};
    void *values[kLoopRegisterCount];
    for (int i = 0; i < 15; ++i)
        values[i] = &state.r[i];
    values[15] = &state.nzcv;
    uc_reg_read_batch(uc, const_cast<int *>(kLoopRegisters), values, kLoopRegisterCount);
    state.r[15] = address;
    return state;
}

bool Cpu::loop_waits_free(const std::vector<uint32_t> &code, const std::vector<uint32_t> &data) const {
    std::vector<uint32_t> code_lines, data_lines;
    for (uint32_t at : code)
        code_lines.push_back(FlashTiming::line_of(at));
    for (uint32_t at : data)
        data_lines.push_back(FlashTiming::line_of(at));
    return flash_timing_.waits_free(code_lines, data_lines);
}

// With every pass run (no fast-forward), a busy-wait whose passes touch only some RAM, and no
// peripheral, cannot observe background work outside it: a converter's results copied by a
// stream into other RAM. At the quantum's end in front of such a loop, that work is left for
// later: the loop's passes run for real up to the next event that matters (or as far as the
// solver is sure they stay in the loop, and touch only that RAM), and then the work is done at
// once, as it would have left everything by that instant (Board::catch_up_quiet), before anything
// else is looked at. The solver only reads the loop here; nothing it works out is applied.
bool Cpu::defer_quiet_events(uc_struct *uc, uint32_t address) {
    auto found = loops_.find(address);
    // A loop found unfit time after time (it reads a peripheral, the work is not quiet) is not
    // looked at any more; `failures` counts for this only, as without fast-forward no pass is solved.
    if (found == loops_.end() || found->second.failures > kLoopFailuresTolerated ||
        limit_cycles_ < cycles_at(quantum_limit_) || (model_ == CycleModel::M4 && found->second.program.has_division))
        return false;
    loop::Bus bus;
    bus.may_store = [this](uint32_t at) { return !fast_stores_->holds_code(at); };
    bus.steady_load = [](uint32_t, unsigned, uint64_t &) { return std::optional<uint32_t>(); };
    bus.idle_store = [](uint32_t, unsigned, uint32_t) { return false; };
    bus.waits_free = [this](const std::vector<uint32_t> &code, const std::vector<uint32_t> &data) {
        return loop_waits_free(code, data);
    };
    // The loop's footprint first: with a budget too small for a whole pass the solver works out
    // one pass and changes nothing.
    const loop::State state = loop_state(uc, address);
    const auto footprint = loop::solve(found->second.program, state, memory_, 2, bus);
    const loop::Footprint *touches = footprint ? &footprint->touches : nullptr;
    const bool quiet_loop = touches && touches->known && touches->io_low >= touches->io_high;
    const Picos horizon =
        quiet_loop ? host_.quiet_horizon(touches->ram_low, touches->ram_high, touches->io_low, touches->io_high)
                   : quantum_limit_;
    uint64_t reach = 0;
    // The block boundary can lie past the horizon already (an event that matters came between the
    // quantum's end and it): nothing is left for later then, the events are served as they are.
    if (horizon > quantum_limit_ && cycles_at(horizon) > cycles_) {
        // Then how many passes surely stay in the loop before the horizon. Solving them stores
        // the last pass's words (inside the footprint), which the real passes are still to store:
        // the footprint's bytes are put back.
        const uint32_t span = touches->ram_low < touches->ram_high ? touches->ram_high - touches->ram_low : 0;
        uint8_t *words = span ? memory_.host(touches->ram_low, span) : nullptr;
        if (words || !span) {
            const std::vector<uint8_t> kept(words, words + span);
            const auto passes =
                loop::solve(found->second.program, state, memory_, cycles_at(horizon) - cycles_, bus);
            if (span)
                std::memcpy(words, kept.data(), span);
            if (passes && passes->touches.ram_low >= touches->ram_low &&
                passes->touches.ram_high <= touches->ram_high && passes->touches.io_low >= passes->touches.io_high)
                reach = cycles_ + passes->cycles;
        }
    }
    if (reach <= limit_cycles_) {
        ++found->second.failures;
        return false;
    }
    found->second.failures = 0;
    quiet_deferred_until_ = horizon;
    limit_cycles_ = reach;
    due_cycles_ = cycles_; // (the loop makes no register access; one would fire what is due first)
    ++events_deferred_;
    return true;
}

// The background work left by defer_quiet_events, done up to the core's instant (not past the
// next event that matters, which is served in order with whatever else is due then).
void Cpu::finish_quiet_deferral() {
    if (quiet_deferred_until_ == kNever)
        return;
    const Picos until = std::min(time_of(cycles_), quiet_deferred_until_ - 1);
    quiet_deferred_until_ = kNever;
    const bool was_running = running_;
    running_ = false;
    host_.catch_up_quiet(until);
    running_ = was_running;
}

// A loop block about to run its next pass: the passes that would run before the quantum ends (or
// the loop is left) are skipped, their effects applied as running them would have, and their
// cycles and instructions counted as the blocks would have counted them. The block then runs its
// next pass for real. A loop the solver cannot follow runs as it is; under the M4 model so does
// one with a division, or one whose passes would wait for the flash (their code or literals not
// all in the accelerator's caches: fetching them costs wait states and changes what the caches
// hold).
bool Cpu::skip_loop_passes(uc_struct *uc, uint32_t address, uint32_t owed) {
    auto found = loops_.find(address);
    if (found == loops_.end())
        return false;
    if (model_ == CycleModel::M4 && found->second.program.has_division) {
        // A division's cycles depend on its operands, which a solved pass does not follow.
        flash_blocks_[(address - map::kFlashBase) / 2].stops &= ~kStopLoop;
        return false;
    }
    // The passes start once the first has had its flash waits, which the block charges as it ends.
    if (limit_cycles_ <= cycles_ + owed)
        return false;
    const loop::State state = loop_state(uc, address);
    const uint64_t budget = limit_cycles_ - cycles_ - owed; // the cycles left before the quantum ends
    loop::Bus bus;
    uint64_t pass_start = cycles_ + owed; // where the passes being solved start
    bus.may_store = [this](uint32_t at) { return !fast_stores_->holds_code(at); };
    bus.steady_load = [this, &pass_start](uint32_t at, unsigned size, uint64_t &cycles) {
        Picos until = kNever;
        const std::optional<uint32_t> value = host_.steady_read(at, size, until);
        if (value && until != kNever) {
            const uint64_t change = cycles_at(until);
            cycles = std::min(cycles, change > pass_start ? change - pass_start : 0);
        }
        return value;
    };
    bus.idle_store = [this](uint32_t at, unsigned size, uint32_t value) {
        return host_.idle_write(at, size, value);
    };
    bus.waits_free = [this](const std::vector<uint32_t> &code, const std::vector<uint32_t> &data) {
        return loop_waits_free(code, data);
    };
    auto skip = loop::solve(found->second.program, state, memory_, budget, bus);
    // A loop that fails now and then (the pass after a pin edge, whose port write is not idle yet)
    // stays a candidate; one that fails time after time is not tried any more.
    if (!skip) {
        if (++found->second.failures > kLoopFailuresTolerated)
            flash_blocks_[(address - map::kFlashBase) / 2].stops &= ~kStopLoop;
        return false;
    }
    found->second.failures = 0;
    bool caught_up = false;
    if (skip->budget_bound && skip->touches.known && !hint_pending_ &&
        limit_cycles_ >= cycles_at(quantum_limit_)) {
        // The event ending the quantum may be background work the loop cannot see (results a DMA
        // stream copies into other RAM): then the passes go on to the next event that matters.
        const loop::Footprint &touches = skip->touches;
        const uint64_t reach = cycles_at(
            host_.quiet_horizon(touches.ram_low, touches.ram_high, touches.io_low, touches.io_high));
        const uint64_t at = pass_start = cycles_ + owed + skip->cycles;
        if (reach > limit_cycles_ && reach > at) {
            if (auto more = loop::solve(found->second.program, skip->state, memory_, reach - at, bus)) {
                skip->passes += more->passes;
                skip->instructions += more->instructions;
                skip->cycles += more->cycles;
                skip->state = more->state;
            }
            caught_up = true;
        }
    }
    if (skip->passes == 0)
        return false;
    void *values[kLoopRegisterCount];
    for (int i = 0; i < 15; ++i)
        values[i] = const_cast<uint32_t *>(&skip->state.r[i]);
    values[15] = const_cast<uint32_t *>(&skip->state.nzcv);
    uc_reg_write_batch(uc, const_cast<int *>(kLoopRegisters), values, kLoopRegisterCount);
    hold_block_start(); // the last block's, until the loop's block holds its own
    cycles_ += owed + skip->cycles;
    instructions_ += skip->instructions;
    held_start_.at_instructions = instructions_;
    skipped_passes_ += skip->passes;
    if (caught_up)
        host_.catch_up_quiet(time_of(cycles_));
    return true;
}

// unicorn ends a block at YIELD, WFE and WFI; after YIELD and WFE it stops as if at an undefined
// instruction, WFI it runs as a NOP. So the block hook ends the quantum after a block whose last
// instruction is one of them, and the stop, exactly at that block's end, is the hint's (an
// undefined instruction stops with the PC on itself, at the start of its block).
bool Cpu::finish_hint() {
    const BlockInfo &block = current_block();
    if (!hint_pending_ || pc() != block_address_ + block.size)
        return false;
    hint_pending_ = false;
    switch (block.last_hint) {
    case thumb::Hint::Yield:
        return true;
    case thumb::Hint::Wfe:
        if (event_)
            event_ = false; // a pending event: WFE only consumes it
        else
            fall_asleep(thumb::Hint::Wfe);
        return true;
    case thumb::Hint::Wfi:
        fall_asleep(thumb::Hint::Wfi);
        return true;
    default:
        return false;
    }
}

bool Cpu::has_sev(uint32_t address, uint32_t size) const {
    for (uint32_t at = address; at < address + size; at += thumb::length(code_halfword(at)))
        if (thumb::hint(code_halfword(at), code_halfword(at + 2)) == thumb::Hint::Sev)
            return true;
    return false;
}

void Cpu::fall_asleep(thumb::Hint how) {
    sleep_ = how;
    sleep_ipsr_ = reg(UC_ARM_REG_IPSR) & 0x1FF;
}

// Whether an exception now wakes the sleeping core (a WFI, whatever PRIMASK says; see below).
bool Cpu::interrupt_wakes() const {
    const uint32_t primask = sleep_ == thumb::Hint::Wfi ? 0 : reg(UC_ARM_REG_PRIMASK);
    const int priority =
        exceptions_.execution_priority(primask, reg(UC_ARM_REG_FAULTMASK), reg(UC_ARM_REG_BASEPRI));
    return (reg(UC_ARM_REG_IPSR) & 0x1FF) != sleep_ipsr_ || exceptions_.next_to_take(priority) != 0;
}

// WFI wakes for any interrupt that would pre-empt were PRIMASK clear (with PRIMASK set the core
// then goes on after the WFI without taking it); WFE for one that pre-empts now, or for an event
// (SEV, or with SCR.SEVONPEND an exception becoming pending), which the wake-up consumes. Taking
// an exception (the run loop's business) wakes the core too.
bool Cpu::asleep() {
    if (sleep_ == thumb::Hint::None)
        return false;
    if (interrupt_wakes()) {
        sleep_ = thumb::Hint::None;
    } else if (sleep_ == thumb::Hint::Wfe && event_) {
        event_ = false;
        sleep_ = thumb::Hint::None;
    }
    return sleep_ != thumb::Hint::None;
}

// Stopping unicorn from the block hook keeps the block from running, except in a block that also
// has instruction hooks: that one runs with its hooks skipped and then runs again from its start.
// There the stop waits for the block's first instruction hook, which stops in front of it. Only
// the hooked block has those hooks (and every block, while a debugger's hook is in), so every
// other block stops at once.
void Cpu::stop_before_block(uc_struct *uc, uint32_t address) {
    if (is_hooked_block(address) || debug_hook_installed_)
        stop_at_next_instruction_ = true;
    else
        uc_emu_stop(uc);
}

// Installed only over one block (see sync_instruction_hook): stops in front of the instruction
// that fails the alignment or division check, or of an FPU instruction while CPACR denies the FPU.
void Cpu::on_hooked_instruction(uc_struct *uc, uint64_t address, uint32_t, void *user) {
    auto *self = static_cast<Cpu *>(user);
    if (self->stop_at_next_instruction_) {
        self->stop_at_next_instruction_ = false;
        uc_emu_stop(uc);
        return;
    }
    const auto at = static_cast<uint32_t>(address);
    self->round_fixed_to_float(at);
    if (!self->pending_fault_ && self->check_instruction(at))
        return;
    if (!self->pending_fault_)
        self->count_division(at);
    if (self->fp_access_)
        return; // granted earlier in this block
    if (thumb::is_fp(self->code_halfword(at), self->code_halfword(at + 2)) && !self->pending_fault_) {
        self->rewind_to(at); // the instructions from this one on do not run
        self->pending_fault_ = PendingFault{
            exc::kUsageFault, kNoCp, "floating-point instruction while CPACR denies the FPU (NOCP)", at, {}};
        uc_emu_stop(uc);
    }
}

bool Cpu::rounding_matters(uint32_t block, uint32_t size) const {
    constexpr uint32_t kRMode = 3u << 22;
    if (reg(UC_ARM_REG_FPSCR) & kRMode)
        return true;
    for (uint32_t at = block; at < block + size; at += thumb::length(code_halfword(at)))
        if (code_halfword(at) == 0xEEE1 && (code_halfword(at + 2) & 0x0FFF) == 0x0A10) // VMSR FPSCR, Rt
            return true;
    return false;
}

// In front of each instruction of a hooked block: the program's RMode back after a conversion,
// round-to-nearest for the next one.
void Cpu::round_fixed_to_float(uint32_t at) {
    constexpr uint32_t kRMode = 3u << 22;
    if (at == rounding_back_at_)
        restore_rounding();
    if (!thumb::is_fixed_to_float(code_halfword(at), code_halfword(at + 2)))
        return;
    const uint32_t fpscr = reg(UC_ARM_REG_FPSCR);
    if (fpscr & kRMode) {
        program_rounding_ = fpscr & kRMode;
        rounding_back_at_ = at + 4;
        set_reg(UC_ARM_REG_FPSCR, fpscr & ~kRMode);
    }
}

// The program's RMode again, keeping the exception flags the conversion set.
void Cpu::restore_rounding() {
    if (!rounding_back_at_)
        return;
    rounding_back_at_ = 0;
    set_reg(UC_ARM_REG_FPSCR, reg(UC_ARM_REG_FPSCR) | program_rounding_);
}

void Cpu::on_interrupt(uc_struct *uc, uint32_t number, void *user) {
    auto *self = static_cast<Cpu *>(user);
    self->pending_interrupt_ = static_cast<int>(number);
    uc_emu_stop(uc);
}

void Cpu::set_fp_access(bool granted) {
    fp_access_ = granted;
    set_stop_mask(
        static_cast<uint8_t>(kStopBranchToSelf | kStopMasking | kStopChecked | kStopHint | kStopFixedToFloat |
                             (granted && !lazy_fp_owed_ ? 0 : kStopFp) | (fast_forward_ ? kStopLoop : 0)));
    request_stop();
}

// unicorn decides at translation whether an instruction calls the hooks, and the hook covers the
// one block only, so that block's translations are dropped whenever the hook comes or goes: no
// block keeps calls for a hook that is gone, and the hooked block is translated with them. (A
// flush of the whole cache would do too, but costs this unicorn about 70 ms of page clearing.)
void Cpu::sync_instruction_hook() {
    const uint32_t want = hook_next_.address;
    if (want == hooked_.address)
        return;
    if (instruction_hook_installed_) {
        uc_hook_del(uc_, instruction_hook_);
        instruction_hook_installed_ = false;
        check(uc_ctl_remove_cache(uc_, hooked_.address, hooked_.address + hooked_.size), "drop translation");
    }
    if (want) {
        check(uc_hook_add(uc_, &instruction_hook_, UC_HOOK_CODE, reinterpret_cast<void *>(on_hooked_instruction),
                          this, want, want + hook_next_.size - 1),
              "instruction hook");
        instruction_hook_installed_ = true;
        hooked_.size = hook_next_.size;
        check(uc_ctl_remove_cache(uc_, want, want + hooked_.size), "drop translation");
    }
    hooked_.address = want;
}

// The Simple model keeps one cycle per instruction wherever the code runs: no wait state at all.
void Cpu::set_flash_timing(const FlashTiming::Settings &settings) {
    flash_timing_.configure(model_ == CycleModel::M4 ? settings : FlashTiming::Settings{});
    note_flash_epoch();
}

void Cpu::reset_flash_caches(bool instructions, bool data) {
    if (instructions)
        flash_timing_.flush_instructions();
    if (data)
        flash_timing_.flush_data();
    note_flash_epoch();
}

void Cpu::drop_flash_stamps_on_wrap() {
    if (flash_timing_.take_wrap())
        for (BlockInfo &block : flash_blocks_)
            block.flash_epoch = FlashTiming::kNoEpoch;
}

void Cpu::BlockLiterals::note(uint16_t first, uint16_t second, uint32_t at) {
    const FlashTiming::Lines literal = FlashTiming::literal_lines(first, second, at);
    if (literal.first == FlashTiming::kNoLine)
        return;
    for (uint32_t line = literal.first; line <= literal.last; ++line) {
        lines.push_back(line);
        after.push_back(at + thumb::length(first));
    }
}

uint32_t Cpu::waits_in_front_of(uint32_t address) const {
    if (later_waits_.block != block_address_ || later_waits_.start != block_start_cycles())
        return 0;
    // An instruction is fetched before it executes: the lines it reaches count in front of it.
    const uint32_t end = block_address_ + current_block().size;
    const uint32_t reach = address < end ? address + thumb::length(code_halfword(address)) : address;
    uint32_t waits = 0;
    for (const LaterWait &wait : later_waits_.at)
        if (wait.from < reach)
            waits += wait.waits;
    return waits;
}

// The wait states of entering the block at `address`: its flash lines, fetched after the line the
// block before it ended in (taken as the line buffer's across an exception's entry or return too,
// the vector read aside), and its literal loads. Those of its first line come before the block
// starts (`before`); the others (`after`) as its instructions reach their lines or make their
// loads, kept in later_waits_ for the cycle count in front of an instruction. A block that found
// everything resident is stamped with the accelerator's epoch, so on_block's fast path lets it by
// until a line is evicted.
Cpu::FlashWaits Cpu::flash_waits(uint32_t address, uint32_t size) {
    later_waits_.at.clear();
    later_waits_.start = kNoStart;
    const uint32_t first = FlashTiming::line_of(address);
    if (first == FlashTiming::kNoLine)
        return {0, 0}; // SRAM and CCM: zero wait
    const uint32_t flash_offset = address - map::kFlashBase;
    BlockInfo *block = flash_offset < map::kFlashSize ? &flash_blocks_[flash_offset / 2] : nullptr;
    if (block && block->flash_epoch == flash_timing_.epoch())
        return {0, 0}; // here for another reason (a quantum's end, a stack check): nothing to look up
    const BlockInfo &before = current_block();
    const uint32_t previous =
        before.size ? FlashTiming::line_of(block_address_ + before.size - 1) : FlashTiming::kNoLine;
    static const BlockLiterals kNone;
    const auto found = literal_lines_.find(address);
    const BlockLiterals &literals = found == literal_lines_.end() ? kNone : found->second;
    const FlashTiming::Entry entry = flash_timing_.enter(first, FlashTiming::line_of(address + size - 1),
                                                         previous, literals.lines, &flash_each_);
    note_flash_epoch();
    if (entry.settled && block)
        block->flash_epoch = flash_timing_.epoch();
    // flash_each_: each line's waits from the first on, then each literal's (empty: none at all).
    const size_t lines = flash_each_.size() - (flash_each_.empty() ? 0 : literals.lines.size());
    FlashWaits waits{lines ? flash_each_[0] : 0, 0};
    for (size_t i = 1; i < flash_each_.size(); ++i) {
        if (!flash_each_[i])
            continue;
        const uint32_t from =
            i < lines ? (address & ~(FlashTiming::kLineBytes - 1)) + uint32_t(i) * FlashTiming::kLineBytes
                      : literals.after[i - lines];
        later_waits_.at.push_back({from, flash_each_[i]});
        waits.after += flash_each_[i];
    }
    return waits;
}

void Cpu::bus_error(uint32_t address, bool write) {
    if (pending_fault_)
        return;
    fault_status_.bfar = address;
    pending_fault_ = PendingFault{exc::kBusFault, kPreciseErr | kBfarValid,
                                  std::string(write ? "write to" : "read of") + " unmapped address " +
                                      hex32(address),
                                  running_ ? access_pc() : 0, running_ ? access_place() : std::string()};
    const uint32_t load = write || !running_ ? 0 : access_in_block(address, true);
    if (load == 0) {
        request_stop();
        return;
    }
    // A load that fails is precise: stopping unicorn inside the access abandons the instruction
    // (its destination is not written) with the registers as they were in front of it, but the PC
    // at its block's start; the fault puts the PC on the load, the address the M4 stacks. The rest
    // of the block did not run, so its cycles are taken back.
    pending_fault_->pc = load;
    pending_fault_->place = host_.describe(load);
    pending_fault_->sets_pc = true;
    rewind_to(load);
    uc_emu_stop(uc_);
}

// The load (or store) in the running block that reached `address`: the block's one bus access,
// or else the first load (store) whose address, worked out from the registers as they are now (in
// front of the instruction making the access), covers it. 0 when none does.
// Accesses come in program order, so when this run of the block has already placed one, the search
// starts there: at that instruction if it makes several accesses (LDM, LDRD, ...), else after it.
// Two reads of the same register in one block (CYCCNT before and after some work) are so told apart.
uint32_t Cpu::access_in_block(uint32_t address, bool is_load) const {
    if (pc_current())
        return pc();
    if (current_block().bus_access != kNoUniqueAccess)
        return access_pc();
    const uint32_t end = block_address_ + current_block().size;
    auto find_from = [&](uint32_t from) -> uint32_t {
        for (uint32_t at = from; at < end; at += thumb::length(code_halfword(at))) {
            const thumb::DataAccess load = thumb::data_access(code_halfword(at), code_halfword(at + 2));
            if (load.rn < 0 || load.load != is_load)
                continue;
            uint32_t start = core_reg(load.rn) + static_cast<uint32_t>(load.offset);
            if (load.rm >= 0)
                start += core_reg(load.rm) << load.shift;
            if (address - start < load.span)
                return at;
        }
        return 0;
    };
    uint32_t at = 0;
    const AccessCursor &last = access_cursor_;
    const uint64_t start = block_start_cycles();
    if (last.at && last.block == block_address_ && last.block_start == start) {
        const uint16_t first = code_halfword(last.at);
        const bool several = thumb::data_access(first, code_halfword(last.at + 2)).multiple;
        at = find_from(several ? last.at : last.at + thumb::length(first));
    }
    if (!at)
        at = find_from(block_address_);
    if (at)
        access_cursor_ = {block_address_, start, at};
    return at;
}

void Cpu::run(Picos limit) {
    if (parked_ || locked_ || exited_)
        return;
    sync_instruction_hook();
    stop_at_next_instruction_ = false;
    // The first cycle ending at or after `limit`, whatever cycle the quantum starts on (so a loop
    // skipped past several quanta stops where the last of them would have).
    quantum_limit_ = limit;
    stop_requested_ = false;
    limit_cycles_ = std::max(cycles_, cycles_at(limit));
    sync_fast_limit();
    due_cycles_ = cycles_at(host_.next_event_time());
    running_ = true;
    uc_err error;
    {
        FastStores::Running on_this_thread(*fast_stores_);
        error = uc_emu_start(uc_, pc() | 1, kNoExit, 0, 0);
    }
    running_ = false;
    finish_quiet_deferral(); // stopped in front of the block that ends it, or earlier
    if (resume_at_) {
        set_reg(UC_ARM_REG_PC, resume_at_ | 1);
        resume_at_ = 0;
    }
    restore_rounding();
    if (instruction_hook_installed_)
        hook_next_ = {}; // the hooked pass is over: the next quantum runs without the hook
    if ((error == UC_ERR_OK || error == UC_ERR_INSN_INVALID) && !pending_fault_ && pending_interrupt_ < 0 &&
        finish_hint())
        error = UC_ERR_OK;
    hint_pending_ = false;
    if (check_sp_) {
        check_sp_ = false;
        note_sp(reg(UC_ARM_REG_SP));
        settle_block_costs();
    }
    handle_stop_reason(error);
}

// The core wakes at `t` exactly; its count is then the clock's edges up to `t`, counted from the
// clock's last change. Rounding each span up on its own would gain up to a cycle at every event
// that ends one (a timer every 95.238 ns would make 17 of 16 cycles half the time), and the count
// would depend on how many events the models happened to schedule.
void Cpu::idle_until(Picos t) {
    if (t <= now())
        return;
    const uint64_t edges = clock_origin_cycles_ + picos_to_cycles_ceil(t - clock_origin_time_, hz_);
    hold_block_start();
    cycles_ = std::max(cycles_, edges);
    base_time_ = t;
    base_cycles_ = cycles_;
    // Time passed asleep, even if no clock edge did: an interrupt now is a new entry, not a
    // tail-chain onto the return before the sleep.
    returned_at_ = UINT64_MAX;
}

} // namespace f4sim
