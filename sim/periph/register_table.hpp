// Registers declared once, as the reference manual lists them: offset, name, fields, the bits a
// write stores and the value after reset. A model's table serves three readers: the model itself
// (plain storage registers live in a RegisterFile and need no code of their own), the board's
// peripheral report (a debugger's `monitor peripheral`) and the SVD description of the chip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace f4sim {

struct Field {
    std::string name;
    unsigned lsb = 0, width = 1;

    uint32_t mask() const {
        return (width >= 32 ? ~0u : (1u << width) - 1) << lsb;
    }
    uint32_t get(uint32_t value) const {
        return (value & mask()) >> lsb;
    }
};

enum class Access { ReadWrite, ReadOnly, WriteOnly };

struct Register {
    uint32_t offset = 0;
    std::string name;
    std::vector<Field> fields;
    uint32_t writable = 0; // the bits a write stores (or acts on, for a register with side effects)
    uint32_t reset = 0;
    Access access = Access::ReadWrite;
    // Plain: a RegisterFile holds it, a write stores the writable bits and a read returns them.
    // Otherwise the model's own read/write code gives it its behaviour (flags, FIFOs, counters).
    bool plain = true;
};

// Fields written as the manual draws a register, from bit 0 up: "CEN UDIS URS OPM DIR CMS:2 ARPE".
// Each name takes the bits after the previous field (one unless ":width" says more); "@bit" places
// a field at a bit of its own ("OVER8@15"), and the fields after it follow on from there.
// Throws std::invalid_argument for a malformed spec (a table's typo shows at the first run).
std::vector<Field> parse_fields(std::string_view spec);

class RegisterTable {
public:
    // A register whose value is only stored (a configuration register).
    RegisterTable &plain(uint32_t offset, std::string name, std::string_view fields, uint32_t writable,
                         uint32_t reset = 0);
    // A register the model's own code reads and writes.
    RegisterTable &special(uint32_t offset, std::string name, std::string_view fields, uint32_t writable,
                           uint32_t reset = 0, Access access = Access::ReadWrite);

    const std::vector<Register> &rows() const {
        return rows_;
    }
    const Register *find(uint32_t offset) const {
        const int i = row(offset);
        return i < 0 ? nullptr : &rows_[static_cast<size_t>(i)];
    }
    // Index of the row at `offset`, or -1.
    int row(uint32_t offset) const {
        const size_t slot = offset / 4;
        return (offset & 3) || slot >= index_.size() ? -1 : index_[slot];
    }
    // What a write of `value` (the bytes in `byte_mask`) to the register at `offset` leaves in it.
    uint32_t store(uint32_t offset, uint32_t old, uint32_t value, uint32_t byte_mask) const {
        const uint32_t writable = rows_[static_cast<size_t>(row(offset))].writable;
        return (old & ~(byte_mask & writable)) | (value & byte_mask & writable);
    }

private:
    RegisterTable &add(Register reg);
    std::vector<Register> rows_;
    std::vector<int> index_; // offset / 4 -> row, or -1
};

// The values of a table's plain registers.
class RegisterFile {
public:
    explicit RegisterFile(const RegisterTable &table) : table_(&table), values_(table.rows().size()) {
        reset();
    }
    void reset() {
        for (size_t i = 0; i < values_.size(); ++i)
            values_[i] = table_->rows()[i].reset;
    }
    // A plain register's value; nothing for any other offset.
    std::optional<uint32_t> read(uint32_t offset) const {
        const int i = table_->row(offset);
        if (i < 0 || !table_->rows()[static_cast<size_t>(i)].plain)
            return std::nullopt;
        return values_[static_cast<size_t>(i)];
    }
    // Stores a write to a plain register; false for any other offset.
    bool write(uint32_t offset, uint32_t value, uint32_t byte_mask) {
        const int i = table_->row(offset);
        if (i < 0 || !table_->rows()[static_cast<size_t>(i)].plain)
            return false;
        uint32_t &held = values_[static_cast<size_t>(i)];
        held = table_->store(offset, held, value, byte_mask);
        return true;
    }
    // The value of the row at `offset` (which must be in the table), for the model's own logic;
    // the reference stays valid as long as the file.
    const uint32_t &operator[](uint32_t offset) const {
        return values_[static_cast<size_t>(table_->row(offset))];
    }

private:
    const RegisterTable *table_;
    std::vector<uint32_t> values_;
};

// A model's registers at `offset` into its block under a name of their own (the ADC's block holds
// ADC1, ADC2, ADC3 and their common registers).
struct RegisterBlock {
    std::string name;
    uint32_t offset;
    const RegisterTable *table;
};

} // namespace f4sim
