// The core's data watchpoint and trace unit at 0xE0001000, as far as firmware uses it on its own:
// the cycle counter CYCCNT, which firmware commonly times itself with. DEMCR.TRCENA (in the system
// control space) powers the unit; DWT_CTRL.CYCCNTENA starts the counter, which then counts the
// core's cycles (the board's cycle model) modulo 2^32. The unit belongs to the debug domain: a
// system reset leaves it as it is, only power-on clears it. The comparators and the profiling
// counters are not modelled (an access to them warns).
#pragma once

#include <cstdint>
#include <vector>

#include "peripheral.hpp"

namespace f4sim {

class Dwt final : public Peripheral {
public:
    static constexpr uint32_t kCtrl = 0x000, kCyccnt = 0x004, kLar = 0xFB0, kLsr = 0xFB4;

    Dwt(Board &board, const chip::Block &block);

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    // A system reset changes nothing here (see above); the constructor gives the power-on state.
    void reset() override {}
    std::vector<RegisterBlock> register_blocks() const override;

    // DEMCR.TRCENA written (by a store to `demcr_address`): the counter counts only while the
    // unit is powered.
    void set_trace_enabled(bool on, uint32_t demcr_address);

private:
    bool counting() const {
        return trace_enabled_ && (ctrl_ & 1);
    }
    uint64_t core_cycles() const;
    uint32_t cyccnt() const;
    // The counter's value now becomes `value`, counting on from here when it counts.
    void hold(uint32_t value);

    struct AccessBeingServed {
        uint32_t address;
        bool load;
    };
    AccessBeingServed access_{0, true};
    bool trace_enabled_ = false;
    uint32_t ctrl_;
    uint32_t held_ = 0;       // the count at `held_at_`
    uint64_t held_at_ = 0;    // the core's cycle count when `held_` was taken
};

} // namespace f4sim
