// One GPIO port: mode, output type, speed, pulls, input and output data, atomic set/reset,
// lock and alternate-function selection, and the level each of its pins shows the board.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "../board/pins.hpp"
#include "peripheral.hpp"

namespace f4sim {

class Gpio : public Peripheral {
public:
    enum Mode : uint32_t { kInput = 0, kOutput = 1, kAlternate = 2, kAnalog = 3 };

    Gpio(Board &board, const chip::Block &block);

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    void reset() override;
    // An ODR or BSRR write that leaves ODR as it is changes nothing.
    bool write_is_idle(uint32_t offset, uint32_t value, uint32_t byte_mask) const override;
    // Every register reads without side effects and changes only by a write or a scheduled event,
    // but IDR while floating inputs read random levels: each read draws new ones.
    std::optional<Picos> steady_until(uint32_t offset) const override;
    std::vector<RegisterBlock> register_blocks() const override;
    uint32_t peek(uint32_t offset) override;

    Mode mode(int pin) const {
        return static_cast<Mode>(moder_ >> (2 * pin) & 3);
    }
    uint32_t alternate_function(int pin) const {
        return (pin < 8 ? afrl_ : afrh_) >> (4 * (pin % 8)) & 0xF;
    }
    uint32_t odr() const {
        return odr_;
    }
    uint32_t moder() const {
        return moder_;
    }
    uint32_t pupdr() const {
        return pupdr_;
    }
    uint32_t otyper() const {
        return otyper_;
    }
    uint32_t ospeedr() const;

    // A level applied from outside (Floating when released).
    void external_changed(int pin, Level level);
    // An on-chip peripheral driving a pin through its alternate function (a USART's TX line);
    // `source` answers with the level for the selected function, or nothing if it drives none.
    void set_alternate_source(int pin, std::function<std::optional<Level>(uint32_t function)> source);
    void alternate_changed(int pin) {
        update(1u << pin);
    }

    Level pin_level(int pin) const {
        return levels_[pin];
    }
    // ODR as a DMA stream's write of `value` leaves it, the pins changing at `when`, ahead of the
    // clock (see Board::run_ahead_horizon).
    void write_odr_at(uint32_t value, Picos when) {
        const uint32_t changed = odr_ ^ (value & 0xFFFF);
        odr_ = value & 0xFFFF;
        if (changed)
            update(changed, when);
    }

private:
    Level resolve(int pin) const;
    // The pins named take the levels they now resolve to; changes are the board's at `when`, or
    // now (a negative `when`).
    void update(uint32_t pins, Picos when = -1);
    uint32_t idr();
    uint32_t noise();
    std::string pin_list(uint32_t mask) const;

    int port_;
    RegisterTable table_;
    RegisterFile regs_; // OSPEEDR and LCKR; the others below
    uint32_t floating_reported_ = 0;
    uint32_t high_pins_ = 0, floating_inputs_ = 0;
    uint64_t noise_ = 0; // the random levels' generator, seeded on first use
    void write_odr(uint32_t value);
    uint32_t moder_, otyper_, pupdr_, odr_, afrl_, afrh_;
    std::array<Level, 16> external_, levels_;
    std::array<std::function<std::optional<Level>(uint32_t)>, 16> alternate_;
};

} // namespace f4sim
