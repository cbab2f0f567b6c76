// The core's system control space at 0xE000E000: NVIC (enables, pending, active, priorities),
// SCB (CPUID, ICSR, VTOR, AIRCR, CCR, SHPR, SHCSR, fault status, CPACR), SysTick, DEMCR and the
// FPU's context control registers.
#pragma once

#include <cstdint>
#include <vector>

#include "../core/scheduler.hpp"
#include "register_table.hpp"

namespace f4sim {

class Board;

class SystemControl {
public:
    explicit SystemControl(Board &board);

    uint32_t read(uint32_t address);
    void write(uint32_t address, uint32_t value, uint32_t byte_mask);
    void reset();
    // As Peripheral's: the blocks of the space by name, and a read as a debugger makes it (COUNTFLAG
    // stays, the lazy FP state is not settled, nothing is refused or warned about).
    std::vector<RegisterBlock> register_blocks() const;
    uint32_t peek(uint32_t address);
    // Whether a read of `address` reaches a modelled register (STIR, which only takes writes, included).
    bool decodes(uint32_t address);

    uint32_t vtor() const {
        return vtor_;
    }

private:
    uint32_t value_at(uint32_t offset, bool &handled);
    uint32_t read_nvic(uint32_t offset, bool &handled);
    bool write_nvic(uint32_t offset, uint32_t value, uint32_t mask);
    bool write_systick(uint32_t offset, uint32_t value, uint32_t mask);
    bool write_scb(uint32_t offset, uint32_t value, uint32_t mask);
    bool write_fpu(uint32_t offset, uint32_t value, uint32_t mask);
    uint32_t icsr() const;
    void write_icsr(uint32_t value);
    void write_priority_bytes(int first_exception, uint32_t value, uint32_t mask);
    uint32_t read_priority_bytes(int first_exception) const;

    // SysTick: a 24-bit down-counter at HCLK (or HCLK/8) that reloads from LOAD on reaching 0.
    uint64_t systick_hz() const;
    uint32_t systick_value() const;
    void systick_start(uint32_t from);
    void systick_wrap();
    bool refused(uint32_t address, bool write);

    Board &board_;
    uint32_t vtor_ = 0, cpacr_ = 0, shcsr_ = 0;
    uint32_t demcr_ = 0; // the debug domain's: a system reset leaves it (reset() does not clear it)
    uint32_t systick_ctrl_ = 0, systick_load_ = 0, systick_value_at_start_ = 0;
    Picos systick_start_ = 0;
    Timer systick_timer_;
};

} // namespace f4sim
