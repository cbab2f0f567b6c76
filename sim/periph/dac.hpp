// The 12-bit digital-to-analog converter: two channels (DAC_OUT1 on PA4, DAC_OUT2 on PA5), each with
// its data holding register in three alignments (plus the dual registers that load both), the output
// register DOR loaded from it one APB1 cycle after a write or on the selected trigger, the DMA request
// each hardware trigger raises, the DMA underrun flag, and the output buffer setting.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "../board/pins.hpp"
#include "../core/scheduler.hpp"
#include "dma.hpp"
#include "peripheral.hpp"

namespace f4sim {

// A channel's output as the pin sees it: its code and voltage, or off (the pin is not driven).
struct DacOutputChange {
    Picos time;
    int channel; // 1 or 2
    uint16_t code;
    double volts;
    bool enabled;
};

class Dac : public Peripheral {
public:
    static constexpr int kIrq = chip::block("DAC").irqs[0]; // TIM6_DAC, shared with TIM6's update
    static constexpr uint16_t kFullScale = 4095;
    // Trigger sources by TSEL.
    enum Trigger : uint32_t { kTim6, kTim8, kTim7, kTim5, kTim2, kTim4, kExti9, kSoftware };

    Dac(Board &board, const chip::Block &block);

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    std::vector<RegisterBlock> register_blocks() const override;
    void reset() override;

    // Channel 1 or 2.
    uint16_t output_code(int channel) const {
        return channels_[channel - 1].dor;
    }
    uint16_t held_code(int channel) const {
        return channels_[channel - 1].dhr;
    }
    bool enabled(int channel) const;
    bool buffered(int channel) const; // output buffer on (BOFF clear)
    double volts(int channel) const;
    static PinId pin(int channel) {
        return {0, channel == 1 ? 4 : 5};
    }
    uint64_t dma_requests(int channel) const {
        return channels_[channel - 1].requests;
    }

    // A rising edge of EXTI line 9, the trigger TSEL 110 selects (for the external interrupt
    // controller, which sees the line).
    void exti_line9();

    // Each change of an output's code or of its channel's enable, as it happens.
    std::vector<std::function<void(const DacOutputChange &)>> listeners;

private:
    struct Channel {
        explicit Channel(std::function<void()> load) : load_timer(std::move(load)) {}
        uint16_t dhr = 0, dor = 0;
        bool load_requests_dma = false; // the pending load comes from a hardware trigger
        uint64_t requests = 0;
        Timer load_timer;
    };

    uint32_t control(int index) const {
        return cr_ >> (16 * index) & 0xFFFF;
    }
    void write_cr(uint32_t value);
    void hold(int index, uint16_t code);
    void hardware_trigger(Trigger source);
    void schedule_load(int index, uint64_t apb1_cycles, bool requests_dma);
    void load(int index);
    void request_dma(int index);
    void update_irq();
    void notify(int index);

    uint32_t cr_ = 0, sr_ = 0, swtrigr_ = 0;
    std::array<Channel, 2> channels_;
    std::array<DmaRequest, 2> requests_;
};

} // namespace f4sim
