#include "core/elf_image.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "board/board.hpp"

namespace f4sim {
namespace {

// A minimal ARM executable: ELF header, one loadable segment of `payload` bytes at `load_address`.
std::vector<uint8_t> tiny_elf(uint32_t load_address, uint32_t payload = 8) {
    std::vector<uint8_t> elf(52 + 32 + payload, 0);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&elf[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&elf[at], &v, 4); };
    std::memcpy(elf.data(),
                "\x7f"
                "ELF",
                4);
    elf[4] = 1; // 32-bit
    elf[5] = 1; // little-endian
    elf[6] = 1;
    put16(16, 2);  // executable
    put16(18, 40); // ARM
    put32(20, 1);
    put32(24, load_address | 1);
    put32(28, 52); // program headers right after the header
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put16(46, 40);
    put32(52 + 0, 1); // PT_LOAD
    put32(52 + 4, 84);
    put32(52 + 8, load_address);
    put32(52 + 12, load_address);
    put32(52 + 16, payload);
    put32(52 + 20, payload);
    put32(84, 0x20001000); // initial SP
    put32(88, load_address + 9);
    return elf;
}

std::string refusal(const std::vector<uint8_t> &bytes) {
    try {
        ElfImage::parse(bytes, "fw.elf");
    } catch (const ImageError &error) {
        return error.what();
    }
    return "accepted";
}

TEST(ElfImage, AcceptsAnArmExecutable) {
    const ElfImage image = ElfImage::parse(tiny_elf(0x08000000), "fw.elf");
    ASSERT_EQ(image.segments().size(), 1u);
    EXPECT_EQ(image.segments()[0].load_address, 0x08000000u);
    EXPECT_EQ(image.segments()[0].bytes.size(), 8u);
}

TEST(ElfImage, RefusesBadFilesWithAReason) {
    auto wrong_machine = tiny_elf(0x08000000);
    wrong_machine[18] = 62; // x86-64
    auto wide = tiny_elf(0x08000000);
    wide[4] = 2;
    auto big_endian = tiny_elf(0x08000000);
    big_endian[5] = 2;
    auto truncated = tiny_elf(0x08000000);
    truncated.resize(60);
    auto segment_past_end = tiny_elf(0x08000000);
    segment_past_end.resize(segment_past_end.size() - 4);
    auto no_segments = tiny_elf(0x08000000);
    no_segments[44] = 0;

    const struct {
        std::vector<uint8_t> bytes;
        const char *reason;
    } cases[] = {{{'h', 'e', 'l', 'l', 'o'}, "not an ELF file"},
                 {{}, "not an ELF file"},
                 {wrong_machine, "wrong machine"},
                 {wide, "not a 32-bit"},
                 {big_endian, "not a little-endian"},
                 {truncated, "truncated"},
                 {segment_past_end, "truncated"},
                 {no_segments, "no program headers"}};
    for (const auto &c : cases) {
        const std::string why = refusal(c.bytes);
        EXPECT_NE(why.find("fw.elf: "), std::string::npos) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST(ElfImage, BoardRefusesContentsOutsideFlash) {
    for (uint32_t address : {0x20000000u, 0x00000000u, 0x080FFFFCu, 0x60000000u}) {
        const ElfImage image = ElfImage::parse(tiny_elf(address), "fw.elf");
        try {
            Board board(image);
            ADD_FAILURE() << "accepted a segment at " << hex32(address);
        } catch (const ImageError &error) {
            EXPECT_NE(std::string(error.what()).find("outside flash"), std::string::npos) << error.what();
        }
    }
}

TEST(ElfImage, MissingFileIsNamed) {
    try {
        ElfImage::load_file("/nonexistent/fw.elf");
        FAIL();
    } catch (const ImageError &error) {
        EXPECT_STREQ(error.what(), "/nonexistent/fw.elf: cannot open file");
    }
}

} // namespace
} // namespace f4sim
