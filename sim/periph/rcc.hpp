// Reset and clock control: oscillators with their start-up times, the main PLL, the system clock
// switch, bus prescalers and the clock enables the other models consult.
#pragma once

#include "../board/board.hpp"
#include "peripheral.hpp"

namespace f4sim {

class Rcc : public Peripheral {
public:
    static constexpr uint64_t kHsiHz = 16'000'000, kHseHz = 8'000'000;
    using Bus = chip::Bus;

    Rcc(Board &board, const chip::Block &block);

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    std::vector<RegisterBlock> register_blocks() const override;
    // Every register reads without side effects and changes only by a write or a scheduled event.
    std::optional<Picos> steady_until(uint32_t) const override {
        return kNever;
    }
    void reset() override;

    Clocks clocks() const;
    bool enabled(Bus bus, int bit) const;
    bool enabled(chip::Gate gate) const {
        return enabled(gate.bus, gate.bit);
    }
    // Why PLL48CK (the PLL's Q output, for the RNG) does not run; empty when it does.
    std::string pll48_absence() const;

private:
    void write_cr(uint32_t value);
    void try_switch();
    void try_lock_pll();
    bool source_ready(uint32_t sw) const;
    uint64_t pll_input_hz() const;

    RegisterFile regs_; // CIR, BDCR, SSCGR, PLLI2SCFGR and the reset and low-power banks
    uint32_t cr_, pllcfgr_, cfgr_, csr_;
    uint32_t enr_[5];
    // The clock tree as last worked out, and the register values it came from (CR only by PLLRDY).
    struct Tree {
        uint32_t cfgr, pllcfgr, pll_ready;
        Clocks clocks;
    };
    mutable std::optional<Tree> tree_;
    Timer hse_ready_, pll_locked_;
};

} // namespace f4sim
