// Reads a firmware ELF file: the loadable bytes at their load addresses and the symbol table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace f4sim {

// A file the board refuses to run; what() names the file and the reason.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Segment {
    uint32_t load_address; // where the bytes sit at reset (flash for .data's initial values)
    std::vector<uint8_t> bytes;
};

struct Symbol {
    std::string_view name; // into the image's copy of the file's string table: valid while the image is
    uint32_t address;
    uint32_t size;
    bool is_function;
};

struct ElfLoader;

// What a file that is not a regular one is, by its st_mode, for messages: "a directory", "a pipe".
const char *file_kind(unsigned mode);

class ElfImage {
public:
    // Throws ImageError for anything that is not a 32-bit little-endian ARM executable whose
    // contents lie whole inside the file without overlapping. A file is read only where its headers
    // point (a huge or endless file costs nothing); anything but a regular file is refused.
    static ElfImage load_file(const std::string &path);
    static ElfImage parse(const std::vector<uint8_t> &data, const std::string &name);

    const std::string &name() const {
        return name_;
    }
    uint32_t entry() const {
        return entry_;
    }
    const std::vector<Segment> &segments() const {
        return segments_;
    }

    std::optional<Symbol> symbol(const std::string &name) const;
    // The function (or, failing that, any symbol) containing `address`, for reports.
    std::optional<Symbol> symbol_at(uint32_t address) const;
    // "Default_Handler", "main+0x12" or the bare hex address.
    std::string describe(uint32_t address) const;

private:
    friend struct ElfLoader;
    std::string name_;
    uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    // The string tables, read once; every symbol's name is a view into one of them, so a table of
    // long names shared by many symbols costs its size once, not once per symbol. Shared, so that a
    // copy of the image keeps its names valid.
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> string_tables_;
    std::map<std::string_view, Symbol, std::less<>> by_name_;
    std::map<uint32_t, Symbol> functions_by_address_;
};

} // namespace f4sim
