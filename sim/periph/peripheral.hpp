// What every register-level model of an on-chip peripheral looks like to the bus.
#pragma once

#include <cstdint>
#include <string>

namespace f4sim {

class Board;

// The bus hands a model 32-bit register accesses at an offset into its block. A narrower CPU
// access arrives as the containing word with `byte_mask` naming the bytes written (the value is
// already shifted into place); a model stores only those bytes, as the chip's APB bridges do.
class Peripheral {
public:
    Peripheral(Board &board, std::string name, uint32_t base, uint32_t size)
        : board_(board), name_(std::move(name)), base_(base), size_(size) {}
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

    // `handled` is cleared for an offset the model does not implement: the bus then warns once.
    virtual uint32_t read(uint32_t offset, bool &handled) = 0;
    virtual void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) = 0;

    // Power-on or system reset: every register to its reset value, nothing scheduled.
    virtual void reset() = 0;

    // Whether the peripheral's bus clock is on; a block without clock ignores writes and reads 0.
    virtual bool clocked() const {
        return true;
    }

protected:
    static uint32_t merge(uint32_t old, uint32_t value, uint32_t byte_mask) {
        return (old & ~byte_mask) | (value & byte_mask);
    }
    Board &board_;

private:
    std::string name_;
    uint32_t base_;
    uint32_t size_;
};

} // namespace f4sim
