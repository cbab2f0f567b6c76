// ADC1-3 and their common block: the converter clock ADCCLK from PCLK2 and the common prescaler, the
// regular sequence (scan, continuous and single conversion), software start, the sample time plus
// resolution cycles of each conversion, right or left alignment, EOC/EOCS, STRT and OVR, the shared
// interrupt line and the DMA request with DDS. Injected conversions, external triggers, the analog
// watchdog and the multi-converter modes are not modelled (a warning says so when firmware asks).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>

#include "../board/pins.hpp"
#include "../core/scheduler.hpp"
#include "dma.hpp"
#include "peripheral.hpp"

namespace f4sim {

struct AnalogSource;

class Adc : public Peripheral {
public:
    static constexpr int kConverters = 3;

    // What a run did with one converter, for reports.
    struct Stats {
        bool powered = false; // ADON was set at some point
        uint64_t conversions = 0, overruns = 0;
        uint64_t caught_up = 0; // of the conversions, those done at once behind a skipped busy-wait
        Picos last_end = 0;     // when the latest conversion finished
        std::map<int, unsigned> last_code; // by channel: the latest result, before alignment
    };

    Adc(Board &board, const chip::Block &block);
    ~Adc() override;

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    void reset() override;
    bool clocked() const override; // any of the three: the block holds them all
    std::vector<RegisterBlock> register_blocks() const override;
    uint32_t peek(uint32_t offset) override;
    // Every register but DR (whose read clears EOC and answers the DMA request) changes only at a
    // conversion's scheduled end or by another access.
    std::optional<Picos> steady_until(uint32_t offset) const override;
    // A software start while the regular group converts is ignored: a polling loop that starts and
    // tests on every pass changes nothing until the conversion ends.
    bool write_is_idle(uint32_t offset, uint32_t value, uint32_t byte_mask) const override;

    // A converter repeating its sequence, each result copied by a DMA stream into RAM outside
    // [ram_low, ram_high) with no interrupt that either could raise, is work nobody running only
    // there can observe: the time up to which it is all there is (the next other scheduled event,
    // at most `limit`), or 0 when there is no such work. catch_up(t) then does that work up to `t` at
    // once, as the conversions and transfers would have left it.
    Picos quiet_until(Picos limit, uint32_t ram_low, uint32_t ram_high);
    void catch_up(Picos t);

    // `adc` 1..3.
    const Stats &stats(int adc) const;
    uint32_t status(int adc) const;
    // The pin behind an external channel of a converter (ADC3 channel 1 is PA1), if it has one.
    static std::optional<PinId> channel_pin(int adc, int channel);
    // ADCCLK as the common prescaler and PCLK2 give it now.
    uint64_t adcclk_hz() const;

private:
    struct Converter;
    Converter &converter(int adc);
    bool converter_clocked(int adc) const;
    uint32_t value_at(uint32_t offset, bool &handled) const;
    void write_cr2(Converter &c, uint32_t value);
    void start_regular(Converter &c);
    void begin_conversion(Converter &c, Picos at);
    void end_conversion(Converter &c);
    void stop(Converter &c);
    struct Input {
        const AnalogSource *source = nullptr; // a voltage that varies with time
        bool random = false;                  // a floating pin read as random voltages
        double volts = 0;                     // else this fixed voltage
    };
    Input input_of(Converter &c, int channel);
    double volts(const Input &input, Picos at);
    bool stream_on_last_item(const Converter &c) const;
    uint32_t aligned(const Converter &c, unsigned code) const;
    void update_irq();
    uint32_t noise();

    std::array<std::unique_ptr<Converter>, kConverters> converters_;
    struct QuietPlan {
        int adc;
        DmaRoute route;
    };
    std::optional<QuietPlan> quiet_;
    uint32_t ccr_ = 0;
    uint64_t noise_ = 0;
};

} // namespace f4sim
