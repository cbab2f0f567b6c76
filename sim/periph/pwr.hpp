// Power control: the regulator's voltage scale and the backup-domain write protection.
#pragma once

#include "peripheral.hpp"

namespace f4sim {

class Pwr : public Peripheral {
public:
    Pwr(Board &board, const chip::Block &block) : Peripheral(board, block) {
        reset();
    }

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    std::vector<RegisterBlock> register_blocks() const override;
    void reset() override;
    // Every register reads without side effects and changes only by a write or a scheduled event.
    std::optional<Picos> steady_until(uint32_t) const override {
        return kNever;
    }

    bool scale1() const {
        return cr_ & kVos;
    }

private:
    static constexpr uint32_t kVos = 1u << 14;
    uint32_t cr_, csr_;
};

} // namespace f4sim
