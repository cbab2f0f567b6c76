// The flash interface's control registers: wait states, caches and prefetch, which it passes on
// to the core's timing (core/flash_timing.hpp). Programming and erasing are not modelled; the
// array itself is read-only to the bus.
#pragma once

#include "peripheral.hpp"

namespace f4sim {

class FlashInterface : public Peripheral {
public:
    FlashInterface(Board &board, const chip::Block &block) : Peripheral(board, block) {
        reset();
    }

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    std::vector<RegisterBlock> register_blocks() const override;
    // Every register reads without side effects and changes only by a write or a scheduled event.
    std::optional<Picos> steady_until(uint32_t) const override {
        return kNever;
    }
    void reset() override;

    uint32_t wait_states() const {
        return acr_ & 7;
    }
    // The fewest wait states the array needs at `hclk` with a 2.7-3.6 V supply (30 MHz per state).
    static uint32_t wait_states_needed(uint64_t hclk) {
        return hclk == 0 ? 0 : static_cast<uint32_t>((hclk - 1) / 30'000'000);
    }
    // Warns when the core runs faster than the configured latency allows (on a chip: wrong reads).
    void check_latency();

private:
    void write_acr(uint32_t value);
    uint32_t acr_, sr_, cr_, optcr_;
};

} // namespace f4sim
