// What a debugger needs of the core: halting in front of an instruction (a breakpoint, a changed
// watched variable, the end of a step), 64-bit FPU registers, and fresh translations after code
// is rewritten. The hook exists only while a debugger asks for one of these, so an undebugged
// run pays nothing.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "core_host.hpp"
#include "cpu_faults.hpp"
#include "exceptions.hpp"
#include "memory.hpp"
#include "cpu.hpp"
#include "thumb.hpp"

namespace f4sim {

// unicorn keeps translated blocks with the hooks they were made with: after adding or removing an
// instruction hook, everything is translated afresh so that every block sees it or none does. The
// blocks are dropped by the ranges code can run from (flash, its alias at 0, SRAM): unicorn's
// whole-cache flush clears its entire code buffer instead, seconds on a busy machine.
void Cpu::attach_debugger(DebugControl *control, bool may_remove) {
    debug_ = control;
    const bool want = debug_wants_hook();
    if (want == debug_hook_installed_ || (!want && !may_remove && control))
        return;
    if (want)
        uc_hook_add(uc_, &debug_hook_, UC_HOOK_CODE, reinterpret_cast<void *>(on_debug_code), this, 1, 0);
    else
        uc_hook_del(uc_, debug_hook_);
    debug_hook_installed_ = want;
    for (const auto &[base, size] : {std::pair{map::kFlashBase, map::kFlashSize},
                                     {map::kFlashAliasBase, map::kFlashSize},
                                     {map::kSramBase, map::kSramSize}})
        uc_ctl_remove_cache(uc_, base, static_cast<uint64_t>(base) + size);
}

bool Cpu::debug_wants_hook() const {
    return debug_ && (!debug_->breakpoints.empty() || !debug_->watches.empty() || debug_->stepping);
}

// An endless loop to itself is never executed (the core parks in front of it), so a breakpoint on
// one is seen here, by the board's run loop, once the core has idled there; so is a step of one.
// Between quanta the watched bytes are compared too: a DMA stream writes while the core sleeps.
bool Cpu::debug_halted() {
    if (debug_halted_ || !debug_)
        return debug_halted_;
    using Reason = DebugControl::Reason;
    if (parked_ && cycles_ != resume_cycles_) {
        if (std::find(debug_->breakpoints.begin(), debug_->breakpoints.end(), pc()) !=
            debug_->breakpoints.end())
            debug_halt(Reason::Breakpoint);
        else if (debug_->stepping)
            debug_halt(Reason::Step);
    }
    if (!debug_halted_ && !debug_->watches.empty()) {
        if (watch_pending_) {
            watch_pending_ = false;
            refresh_watches();
            debug_halt(Reason::Watchpoint);
        } else if (watches_stale_) {
            watches_stale_ = false;
            refresh_watches();
        } else if (watched_bytes_changed()) {
            debug_halt(Reason::Watchpoint);
        }
    }
    return debug_halted_;
}

void Cpu::debug_halt(DebugControl::Reason reason) {
    if (debug_)
        debug_->reason = reason;
    debug_halted_ = true;
    halted_at_access_ = false;
}

void Cpu::debug_resume() {
    debug_halted_ = false;
    if (debug_)
        debug_->reason = DebugControl::Reason::None;
    resume_pc_ = pc();
    resume_cycles_ = cycles_;
    step_ipsr_ = reg(UC_ARM_REG_IPSR) & 0x1FF;
    step_started_ = false;
    attach_debugger(debug_);
}

void Cpu::refresh_watches() {
    if (!debug_)
        return;
    for (DebugWatch &watch : debug_->watches)
        if (const uint8_t *now = memory_.host(watch.address, watch.length))
            watch.last.assign(now, now + watch.length);
}

// A write or access watch whose bytes differ from when last seen, though no store of the core's
// was seen to reach them: a DMA stream's write, or the stacking of an exception entry.
bool Cpu::watched_bytes_changed() {
    bool changed = false;
    for (DebugWatch &watch : debug_->watches) {
        const uint8_t *now = memory_.host(watch.address, watch.length);
        if (watch.kind == DebugWatch::Kind::Read || !now || watch.last.size() != watch.length ||
            std::memcmp(now, watch.last.data(), watch.length) == 0)
            continue;
        if (!changed) {
            size_t first = 0;
            while (now[first] == watch.last[first])
                ++first;
            debug_->hit_address = watch.address + static_cast<uint32_t>(first);
            debug_->hit_kind = watch.kind;
            debug_->hit_by_core = false;
        }
        std::memcpy(watch.last.data(), now, watch.length);
        changed = true;
    }
    return changed;
}

namespace {

// The bytes a load or store instruction reaches, from the registers in front of it.
struct Reach {
    uint32_t start = 0, span = 0;
    bool load = false;
};

} // namespace

// Whether the instruction at `at` loads or stores bytes a watch covers (decoded from the registers
// as they are in front of it): the core then halts in front of it, as the debug unit's comparators
// would have it seen. Single loads and stores, LDM/STM, PUSH/POP, LDRD/STRD, the exclusives, and the
// FPU's VLDR/VSTR/VLDM/VSTM/VPUSH/VPOP.
bool Cpu::watch_hit(uint32_t at) {
    const uint16_t first = code_halfword(at), second = code_halfword(at + 2);
    Reach reach;
    const auto registers = [&](uint32_t list) { return 4u * static_cast<uint32_t>(__builtin_popcount(list)); };
    if ((first & 0xFE00) == 0xB400) { // PUSH {list, LR}
        reach.span = registers((first & 0xFFu) | (first & 0x100u) << 6);
        reach.start = core_reg(13) - reach.span;
    } else if ((first & 0xFE00) == 0xBC00) { // POP {list, PC}
        reach = {core_reg(13), registers((first & 0xFFu) | (first & 0x100u) << 7), true};
    } else if ((first & 0xF000) == 0x9000) { // LDR/STR Rt, [SP, #imm8*4]
        reach = {core_reg(13) + (first & 0xFFu) * 4, 4, bool(first & 0x0800)};
    } else if ((first & 0xFFF0) == 0xE840) { // STREX
        reach = {core_reg(first & 0xF) + (second & 0xFFu) * 4, 4, false};
    } else if ((first & 0xFFF0) == 0xE8C0 && ((second >> 4) & 0xE) == 0x4) { // STREXB, STREXH
        reach = {core_reg(first & 0xF), 1u << ((second >> 4) & 1), false};
    } else if ((first & 0xFF20) == 0xED00 && (second & 0x0E00) == 0x0A00 && (first & 0xF) != 15) {
        const uint32_t offset = (second & 0xFFu) * 4; // VLDR/VSTR Sd or Dd, [Rn, #+/-imm8*4]
        reach = {core_reg(first & 0xF) + ((first & 0x80) ? offset : 0u - offset), (second & 0x100) ? 8u : 4u,
                 bool(first & 0x10)};
    } else if ((first & 0xFE00) == 0xEC00 && (second & 0x0E00) == 0x0A00 &&
               bool(first & 0x100) != bool(first & 0x80)) { // VLDM/VSTM (VPUSH/VPOP)
        reach.span = (second & 0xFFu) * 4;
        reach.start = core_reg(first & 0xF) - ((first & 0x100) ? reach.span : 0u);
        reach.load = first & 0x10;
    } else {
        const thumb::DataAccess access = thumb::data_access(first, second);
        if (access.rn < 0)
            return false;
        reach.start = core_reg(access.rn) + static_cast<uint32_t>(access.offset);
        if (access.rm >= 0)
            reach.start += core_reg(access.rm) << access.shift;
        reach.span = access.span;
        reach.load = access.load;
    }
    for (const DebugWatch &watch : debug_->watches) {
        const bool kind = watch.kind == DebugWatch::Kind::Access ||
                          (watch.kind == DebugWatch::Kind::Read) == reach.load;
        const uint32_t low = std::max(reach.start, watch.address);
        if (!kind || low - reach.start >= reach.span || low - watch.address >= watch.length)
            continue;
        debug_->hit_address = low;
        debug_->hit_kind = watch.kind;
        debug_->hit_by_core = true;
        return true;
    }
    return false;
}

// Whether a step halts in front of the instruction at `at`. In the context it started in, the
// first instruction met is the step's own (after an interrupt that came before it has returned),
// the next one ends the step unless a range step is still inside its range. In another context:
// one the step returned to (its exception is no longer active) or a handler SVC or a fault
// entered ends it; an interrupt's handler does not.
bool Cpu::step_done(uint32_t at) {
    const uint32_t ipsr = reg(UC_ARM_REG_IPSR) & 0x1FF;
    if (ipsr == step_ipsr_) {
        if (!step_started_) {
            step_started_ = true;
            return false;
        }
        return !(at >= debug_->range_start && at < debug_->range_end);
    }
    if (step_ipsr_ != 0 && !exceptions_.active(static_cast<int>(step_ipsr_)))
        return true;
    const bool synchronous = (ipsr >= uint32_t(exc::kHardFault) && ipsr <= uint32_t(exc::kUsageFault)) || ipsr == uint32_t(exc::kSvCall);
    return synchronous && step_started_;
}

void Cpu::code_changed(uint32_t address, uint32_t length) {
    hold_block_start();
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
    drop_fast_stamps(); // decoded anew: no key holds
    ram_block_ = BlockInfo{};
    loops_.clear(); // decoded again with their blocks
    check_plans_.clear();
    uc_ctl_remove_cache(uc_, address, static_cast<uint64_t>(address) + length);
}

uint64_t Cpu::reg64(int unicorn_register) const {
    uint64_t value = 0;
    uc_reg_read(uc_, unicorn_register, &value);
    return value;
}

void Cpu::set_reg64(int unicorn_register, uint64_t value) {
    uc_reg_write(uc_, unicorn_register, &value);
}

// The core's cycle count in front of the instruction at `address`: the block hook has already
// counted the whole block it is in, so this counts back to it from the block's start.
uint64_t Cpu::cycles_at(uint32_t address) const {
    const BlockInfo &block = current_block();
    if (address < block_address_ || address >= block_address_ + block.size)
        return cycles_; // a block the block hook stopped in front of: nothing of it is counted
    return block_start_cycles() + progress_to(address).cycles;
}

void Cpu::on_debug_code(uc_struct *uc, uint64_t address, uint32_t, void *user) {
    auto *self = static_cast<Cpu *>(user);
    const auto at = static_cast<uint32_t>(address);
    if (self->stop_at_next_instruction_) {
        // The block hook's stop at a quantum's end; the block's own instruction hook, when it
        // covers this block, takes it too.
        if (!self->in_hooked_block(at))
            self->stop_at_next_instruction_ = false;
        uc_emu_stop(uc);
        return;
    }
    DebugControl *control = self->debug_;
    if (!control || self->debug_halted_)
        return;
    using Reason = DebugControl::Reason;
    Reason reason = Reason::None;
    // The instruction halted in front of (and now let through) is the one at the resume point.
    const auto resuming = [&] { return at == self->resume_pc_ && self->cycles_at(at) == self->resume_cycles_; };
    bool at_access = false;
    if (!control->watches.empty()) {
        if (self->watch_pending_) {
            self->watch_pending_ = false;
            self->refresh_watches();
            reason = Reason::Watchpoint; // the access let through, reported after it
        } else if (self->watches_stale_) {
            self->watches_stale_ = false;
            self->refresh_watches();
        } else if (self->watched_bytes_changed()) {
            reason = Reason::Watchpoint;
        }
        if (reason == Reason::None && self->watch_hit(at)) {
            // Resumed in front of a watched access: one reported by this halt runs silently, one
            // halted at for another reason (a breakpoint, a step) is reported once it has run.
            if (!resuming())
                reason = Reason::Watchpoint, at_access = true;
            else if (self->halted_at_access_)
                self->watches_stale_ = true;
            else
                self->watch_pending_ = true;
        }
    }
    // The cycle count is worked out only where it decides something (it walks the block).
    if (reason == Reason::None &&
        std::find(control->breakpoints.begin(), control->breakpoints.end(), at) !=
            control->breakpoints.end() &&
        !resuming())
        reason = Reason::Breakpoint;
    if (reason == Reason::None && control->stepping && self->step_done(at))
        reason = Reason::Step;
    if (reason == Reason::None)
        return;
    // Halt in front of this instruction: the cycles of the block from here on are not spent.
    self->rewind_to(at);
    control->reason = reason;
    self->debug_halted_ = true;
    self->halted_at_access_ = at_access;
    uc_emu_stop(uc);
}

} // namespace f4sim
