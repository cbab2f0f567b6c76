#include "elf_image.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace f4sim {

namespace {

constexpr uint16_t kMachineArm = 40;
constexpr uint32_t kLoadSegment = 1;
constexpr uint32_t kSymbolTable = 2;
constexpr uint8_t kFunction = 2;
constexpr uint8_t kObject = 1;

// Bounds-checked little-endian reader over the file's bytes.
class Reader {
public:
    Reader(const std::vector<uint8_t> &data, const std::string &name) : data_(data), name_(name) {}

    uint32_t u32(uint64_t offset) const {
        return bytes(offset, 4), get(offset, 4);
    }
    uint16_t u16(uint64_t offset) const {
        return static_cast<uint16_t>((bytes(offset, 2), get(offset, 2)));
    }
    uint8_t u8(uint64_t offset) const {
        return static_cast<uint8_t>((bytes(offset, 1), get(offset, 1)));
    }

    const uint8_t *bytes(uint64_t offset, uint64_t count) const {
        if (offset > data_.size() || count > data_.size() - offset)
            fail("truncated (needs bytes up to offset " + std::to_string(offset + count) + ", file has " +
                 std::to_string(data_.size()) + ")");
        return data_.data() + offset;
    }

    [[noreturn]] void fail(const std::string &why) const {
        throw ImageError(name_ + ": " + why);
    }

private:
    uint32_t get(uint64_t offset, int count) const {
        uint32_t value = 0;
        for (int i = count - 1; i >= 0; --i)
            value = value << 8 | data_[offset + i];
        return value;
    }
    const std::vector<uint8_t> &data_;
    const std::string &name_;
};

} // namespace

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

ElfImage ElfImage::load_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw ImageError(path + ": cannot open file");
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parse(data, path);
}

ElfImage ElfImage::parse(const std::vector<uint8_t> &data, const std::string &name) {
    Reader in(data, name);
    if (data.size() < 4 || std::memcmp(data.data(),
                                       "\x7f"
                                       "ELF",
                                       4) != 0)
        in.fail("not an ELF file");
    in.bytes(0, 52);
    if (in.u8(4) != 1)
        in.fail("not a 32-bit ELF file");
    if (in.u8(5) != 1)
        in.fail("not a little-endian ELF file");
    if (in.u16(18) != kMachineArm)
        in.fail("wrong machine (e_machine " + std::to_string(in.u16(18)) + ", expected ARM, 40)");

    ElfImage image;
    image.name_ = name;
    image.entry_ = in.u32(24);
    const uint32_t ph_offset = in.u32(28), sh_offset = in.u32(32);
    const uint16_t ph_size = in.u16(42), ph_count = in.u16(44);
    const uint16_t sh_size = in.u16(46), sh_count = in.u16(48);
    if (ph_count == 0)
        in.fail("no program headers: not an executable image");
    if (ph_size < 32)
        in.fail("bad program header size");

    for (uint32_t i = 0; i < ph_count; ++i) {
        const uint64_t ph = ph_offset + uint64_t{i} * ph_size;
        in.bytes(ph, 32);
        if (in.u32(ph) != kLoadSegment)
            continue;
        const uint32_t offset = in.u32(ph + 4), paddr = in.u32(ph + 12), filesz = in.u32(ph + 16);
        if (filesz == 0)
            continue; // .bss, the stack: nothing to place at reset
        const uint8_t *bytes = in.bytes(offset, filesz);
        image.segments_.push_back({paddr, std::vector<uint8_t>(bytes, bytes + filesz)});
    }
    if (image.segments_.empty())
        in.fail("no loadable contents");

    if (sh_offset != 0 && sh_count != 0) {
        if (sh_size < 40)
            in.fail("bad section header size");
        for (uint32_t i = 0; i < sh_count; ++i) {
            const uint64_t sh = sh_offset + uint64_t{i} * sh_size;
            in.bytes(sh, 40);
            if (in.u32(sh + 4) != kSymbolTable)
                continue;
            const uint32_t sym_offset = in.u32(sh + 16), sym_bytes = in.u32(sh + 20), link = in.u32(sh + 24);
            const uint32_t entry_size = in.u32(sh + 36);
            if (link >= sh_count || entry_size < 16)
                in.fail("bad symbol table header");
            const uint64_t strtab = sh_offset + uint64_t{link} * sh_size;
            in.bytes(strtab, 40);
            const uint32_t str_offset = in.u32(strtab + 16), str_bytes = in.u32(strtab + 20);
            in.bytes(str_offset, str_bytes);
            in.bytes(sym_offset, sym_bytes);
            for (uint64_t s = sym_offset; s + entry_size <= uint64_t{sym_offset} + sym_bytes;
                 s += entry_size) {
                const uint32_t name_index = in.u32(s);
                const uint8_t type = in.u8(s + 12) & 0xF;
                const bool weak = (in.u8(s + 12) >> 4) == 2;
                if (name_index == 0 || name_index >= str_bytes || in.u16(s + 14) == 0)
                    continue;
                const char *text = reinterpret_cast<const char *>(data.data() + str_offset + name_index);
                const size_t length = strnlen(text, str_bytes - name_index);
                Symbol symbol{std::string(text, length), in.u32(s + 4), in.u32(s + 8), type == kFunction};
                if (symbol.name.empty() || symbol.name[0] == '$')
                    continue; // mapping symbols
                if (symbol.is_function)
                    symbol.address &= ~1u;
                if (type == kFunction || type == kObject || !image.by_name_.count(symbol.name))
                    image.by_name_[symbol.name] = symbol;
                // Weak aliases share the address of what they stand for; the real name wins.
                if (symbol.is_function && (!weak || !image.functions_by_address_.count(symbol.address)))
                    image.functions_by_address_[symbol.address] = symbol;
            }
        }
    }
    return image;
}

std::optional<Symbol> ElfImage::symbol(const std::string &name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end())
        return std::nullopt;
    return it->second;
}

std::optional<Symbol> ElfImage::symbol_at(uint32_t address) const {
    auto it = functions_by_address_.upper_bound(address);
    if (it == functions_by_address_.begin())
        return std::nullopt;
    --it;
    const Symbol &symbol = it->second;
    if (address < symbol.address + (symbol.size ? symbol.size : 2))
        return symbol;
    return std::nullopt;
}

std::string ElfImage::describe(uint32_t address) const {
    auto symbol = symbol_at(address);
    if (!symbol)
        return hex32(address);
    if (symbol->address == address)
        return symbol->name;
    char offset[16];
    std::snprintf(offset, sizeof offset, "+0x%x", address - symbol->address);
    return symbol->name + offset;
}

} // namespace f4sim
