// What every register-level model of an on-chip peripheral looks like to the bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../core/chip_map.hpp"
#include "../core/time.hpp"
#include "register_table.hpp"

namespace f4sim {

class Board;

// The bus hands a model 32-bit register accesses at an offset into its block. A narrower CPU
// access arrives as the containing word with `byte_mask` naming the bytes written (the value is
// already shifted into place); a model stores only those bytes, as the chip's APB bridges do.
class Peripheral {
public:
    // The model of `block` of the chip map: its name, place and clock come from there.
    Peripheral(Board &board, const chip::Block &block)
        : board_(board), block_(block), name_(block.name), base_(block.base), size_(block.size) {}
    virtual ~Peripheral() = default;
    Peripheral(const Peripheral &) = delete;
    Peripheral &operator=(const Peripheral &) = delete;

    const std::string &name() const {
        return name_;
    }
    uint32_t base() const {
        return base_;
    }
    uint32_t size() const {
        return size_;
    }
    const chip::Block &block() const {
        return block_;
    }

    // `handled` is cleared for an offset the model does not implement: the bus then warns once.
    virtual uint32_t read(uint32_t offset, bool &handled) = 0;
    virtual void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) = 0;

    // Power-on or system reset: every register to its reset value, nothing scheduled.
    virtual void reset() = 0;

    // For busy-waits on status registers: a loop that only reads a register and branches may be
    // skipped up to the board's next scheduled event if the register is "steady". Returns the
    // earliest instant at which a read of `offset` could see another value when nothing else
    // happens in between; kNever when only a scheduled event (a Timer of some model, an input
    // event) or an access by someone else can change it. A register is steady only if reading it
    // again and again leaves the model exactly as one read does (a status read that only arms a
    // clearing sequence qualifies; a data read that pops a FIFO does not) and if its value is not
    // worked out from the time of the read without a Timer marking the change (a free-running
    // counter is steady until its next tick at most). The default, std::nullopt, says the read
    // is not steady: always correct, never skipped.
    virtual std::optional<Picos> steady_until(uint32_t offset) const {
        (void)offset;
        return std::nullopt;
    }

    // Whether writing `value` (the bytes in `byte_mask`) to `offset` now would change nothing at
    // all: no register, no pin, no event. A busy-wait that writes such a value on every pass (a
    // port bit set to what it already is) may then be skipped. The default says no.
    virtual bool write_is_idle(uint32_t offset, uint32_t value, uint32_t byte_mask) const {
        (void)offset, (void)value, (void)byte_mask;
        return false;
    }

    // Whether the peripheral's bus clock is on (its enable bit in RCC, from the chip map); a block
    // without clock ignores writes and reads 0.
    virtual bool clocked() const;

    // The model's registers by name, for the board's peripheral report and the chip's SVD
    // description: one block at offset 0 named as the model, or several (the ADC's converters).
    virtual std::vector<RegisterBlock> register_blocks() const {
        return {};
    }
    // A register's value as a debugger sees it, with no effect the firmware could notice: no flag
    // cleared or sequence armed, no FIFO popped, no warning. The default reads, for a model whose
    // reads have no side effects (a model catching its state up to now counts as one).
    virtual uint32_t peek(uint32_t offset) {
        bool handled = true;
        return read(offset, handled);
    }

protected:
    static uint32_t merge(uint32_t old, uint32_t value, uint32_t byte_mask) {
        return (old & ~byte_mask) | (value & byte_mask);
    }
    Board &board_;
    const chip::Block &block_;

private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;
};

} // namespace f4sim
