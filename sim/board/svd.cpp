#include "svd.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "../core/chip_map.hpp"
#include "../core/elf_image.hpp"
#include "../core/exception_names.hpp"
#include "../core/exceptions.hpp"
#include "../periph/peripheral.hpp"
#include "board.hpp"

namespace f4sim {

namespace {
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string tag(const std::string &name, const std::string &value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

// An interrupt line as the vector table names it: "TIM1_UP_TIM10" for line 25.
std::string interrupt_name(int line) {
    std::string name = handler_name(exc::kFirstIrq + line);
    const std::string suffix = "_IRQHandler";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name;
}

const char *access_name(Access access) {
    switch (access) {
    case Access::ReadOnly:
        return "read-only";
    case Access::WriteOnly:
        return "write-only";
    default:
        return "read-write";
    }
}

// The address blocks a table's registers occupy: runs of registers with gaps of less than 256 bytes.
std::vector<std::pair<uint32_t, uint32_t>> address_blocks(const RegisterTable &table) {
    std::vector<uint32_t> offsets;
    for (const Register &reg : table.rows())
        offsets.push_back(reg.offset);
    std::sort(offsets.begin(), offsets.end());
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (uint32_t offset : offsets) {
        if (!blocks.empty() && offset < blocks.back().first + blocks.back().second + 0x100)
            blocks.back().second = offset + 4 - blocks.back().first;
        else
            blocks.push_back({offset, 4});
    }
    return blocks;
}

void write_peripheral(std::string &out, const std::string &name, uint32_t base, const RegisterTable &table) {
    out += "    <peripheral>\n      " + tag("name", name) + "\n      " + tag("baseAddress", hex(base)) + "\n";
    for (const auto &[offset, size] : address_blocks(table))
        out += "      <addressBlock>" + tag("offset", hex(offset)) + tag("size", hex(size)) +
               tag("usage", "registers") + "</addressBlock>\n";
    // Its interrupt lines from the chip map, each once.
    std::vector<int> seen;
    if (const chip::Block *block = chip::find(name))
        for (int line : block->irqs)
            if (line >= 0 && std::find(seen.begin(), seen.end(), line) == seen.end()) {
                seen.push_back(line);
                out += "      <interrupt>" + tag("name", interrupt_name(line)) +
                       tag("value", std::to_string(line)) + "</interrupt>\n";
            }
    out += "      <registers>\n";
    for (const Register &reg : table.rows()) {
        out += "        <register>\n          " + tag("name", reg.name) +
               tag("addressOffset", hex(reg.offset)) + tag("size", "32") +
               tag("access", access_name(reg.access)) + tag("resetValue", hex(reg.reset)) +
               "\n          <fields>\n";
        for (const Field &field : reg.fields)
            out += "            <field>" + tag("name", field.name) +
                   tag("bitOffset", std::to_string(field.lsb)) +
                   tag("bitWidth", std::to_string(field.width)) + "</field>\n";
        out += "          </fields>\n        </register>\n";
    }
    out += "      </registers>\n    </peripheral>\n";
}
} // namespace

std::string chip_svd(const Board &board) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
        "  <vendor>f4sim</vendor>\n  <name>STM32F40x</name>\n  <version>1.0</version>\n"
        "  <description>STM32F40x as the f4sim virtual board models it: only the modelled "
        "peripherals and registers</description>\n"
        "  <cpu><name>CM4</name><revision>r0p1</revision><endian>little</endian>"
        "<mpuPresent>false</mpuPresent><fpuPresent>true</fpuPresent><nvicPrioBits>4</nvicPrioBits>"
        "<vendorSystickConfig>false</vendorSystickConfig></cpu>\n"
        "  <addressUnitBits>8</addressUnitBits>\n  <width>32</width>\n  <size>32</size>\n"
        "  <access>read-write</access>\n  <resetValue>0x00000000</resetValue>\n"
        "  <resetMask>0xFFFFFFFF</resetMask>\n  <peripherals>\n";
    for (const Board::RegisterBlockAt &block : board.register_map())
        write_peripheral(out, block.name, block.base, *block.table);
    out += "  </peripherals>\n</device>\n";
    return out;
}

std::string chip_svd() {
    // The smallest image the board takes: an ARM executable whose one segment is the first two
    // words of a vector table (never run).
    std::vector<uint8_t> elf(52 + 32 + 8, 0);
    auto put32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            elf[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), elf.begin());
    elf[16] = 2;   // ET_EXEC
    elf[18] = 40;  // EM_ARM
    elf[20] = 1;   // EV_CURRENT
    put32(28, 52); // e_phoff
    elf[40] = 52;  // e_ehsize
    elf[42] = 32;  // e_phentsize
    elf[44] = 1;   // e_phnum
    put32(52, 1);  // PT_LOAD
    put32(52 + 4, 52 + 32);
    put32(52 + 8, map::kFlashBase);
    put32(52 + 12, map::kFlashBase);
    put32(52 + 16, 8); // p_filesz
    put32(52 + 20, 8); // p_memsz
    put32(84, map::kSramBase + map::kSramSize);
    put32(88, map::kFlashBase + 9);
    const ElfImage image = ElfImage::parse(elf, "(no firmware)");
    const Board board(image);
    return chip_svd(board);
}

} // namespace f4sim
