// What a debugger needs of the core: halting in front of an instruction (a breakpoint, a changed
// watched variable, the end of a step), 64-bit FPU registers, and fresh translations after code
// is rewritten. The hook exists only while a debugger asks for one of these, so an undebugged
// run pays nothing.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "core_host.hpp"
#include "cpu.hpp"
#include "thumb.hpp"

namespace f4sim {

// unicorn keeps translated blocks with the hooks they were made with: after adding or removing an
// instruction hook, everything is translated afresh so that every block sees it or none does.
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
    uc_ctl_flush_tlb(uc_); // (named for the TLB, it flushes the translation blocks)
}

bool Cpu::debug_wants_hook() const {
    return debug_ &&
           (!debug_->breakpoints.empty() || !debug_->watches.empty() || debug_->stop_at_cycle != UINT64_MAX);
}

// An endless loop to itself is never executed (the core parks in front of it), so a breakpoint on
// one is seen here, by the board's run loop, once the core has idled there.
bool Cpu::debug_halted() {
    if (!debug_halted_ && debug_ && parked_ && cycles_ != resume_cycles_ &&
        std::find(debug_->breakpoints.begin(), debug_->breakpoints.end(), pc()) !=
            debug_->breakpoints.end()) {
        debug_->reason = DebugControl::Reason::Breakpoint;
        debug_halted_ = true;
    }
    return debug_halted_;
}

void Cpu::debug_halt(DebugControl::Reason reason) {
    if (debug_)
        debug_->reason = reason;
    debug_halted_ = true;
}

void Cpu::debug_resume() {
    debug_halted_ = false;
    if (debug_)
        debug_->reason = DebugControl::Reason::None;
    resume_pc_ = pc();
    resume_cycles_ = cycles_;
    attach_debugger(debug_);
}

void Cpu::code_changed(uint32_t address, uint32_t length) {
    std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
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
    uint64_t count = block_start_cycles_;
    for (uint32_t at = block_address_; at < address; at += thumb::length(code_halfword(at)))
        ++count;
    return count;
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
    for (DebugWatch &watch : control->watches) {
        const uint8_t *now = self->memory_.host(watch.address, watch.length);
        if (now && std::memcmp(now, watch.last.data(), watch.length) != 0) {
            std::memcpy(watch.last.data(), now, watch.length);
            if (reason == Reason::None) {
                reason = Reason::Watchpoint;
                control->hit_address = watch.address;
            }
        }
    }
    // The cycle count is worked out only where it decides something (it walks the block).
    if (reason == Reason::None &&
        std::find(control->breakpoints.begin(), control->breakpoints.end(), at) !=
            control->breakpoints.end() &&
        !(at == self->resume_pc_ && self->cycles_at(at) == self->resume_cycles_))
        reason = Reason::Breakpoint;
    if (reason == Reason::None && control->stop_at_cycle != UINT64_MAX &&
        self->cycles_at(at) >= control->stop_at_cycle)
        reason = Reason::Step;
    if (reason == Reason::None)
        return;
    const uint64_t cycles = self->cycles_at(at);
    // Halt in front of this instruction: the cycles of the block from here on are not spent.
    self->cycles_ = cycles;
    control->reason = reason;
    self->debug_halted_ = true;
    uc_emu_stop(uc);
}

} // namespace f4sim
