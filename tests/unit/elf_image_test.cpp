#include "core/elf_image.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The same image with a second segment of `payload` bytes at `load_address`, its bytes at the end.
std::vector<uint8_t> with_second_segment(std::vector<uint8_t> elf, uint32_t load_address,
                                         uint32_t payload = 8) {
    // Move the contents behind a second program header.
    std::vector<uint8_t> contents(elf.begin() + 84, elf.end());
    elf.resize(84);
    elf.insert(elf.end(), 32, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&elf[at], &v, 4); };
    elf[44] = 2;
    put32(52 + 4, 116);
    std::memcpy(&elf[84], &elf[52], 32);
    put32(84 + 4, static_cast<uint32_t>(116 + contents.size()));
    put32(84 + 8, load_address);
    put32(84 + 12, load_address);
    put32(84 + 16, payload);
    put32(84 + 20, payload);
    elf.insert(elf.end(), contents.begin(), contents.end());
    elf.insert(elf.end(), payload, 0xAB);
    return elf;
}

TEST(ElfImage, RefusesSegmentsThatOverlapOrWrap) {
    const auto base = tiny_elf(0x08000000);
    const struct {
        std::vector<uint8_t> bytes;
        const char *reason;
    } cases[] = {{with_second_segment(base, 0x08000004), "segments 0 and 1 overlap at 0x08000004"},
                 {with_second_segment(base, 0x07FFFFFC, 8), "segments 1 and 0 overlap at 0x08000000"},
                 {with_second_segment(base, 0xFFFFFFFC), "runs past the end of the address space"}};
    for (const auto &c : cases)
        EXPECT_NE(refusal(c.bytes).find(c.reason), std::string::npos) << refusal(c.bytes);
    // Touching but not overlapping is what a linker makes.
    EXPECT_EQ(refusal(with_second_segment(base, 0x08000008)), "accepted");
}

// `elf` with a string table of `strings` and a symbol table of `count` functions two bytes apart
// from 0x08000000, every one named by the table's offset 1.
std::vector<uint8_t> with_symbols(std::vector<uint8_t> elf, const std::string &strings, uint32_t count) {
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&elf[at], &v, 4); };
    const uint32_t strtab = static_cast<uint32_t>(elf.size());
    elf.insert(elf.end(), strings.begin(), strings.end());
    const uint32_t symtab = static_cast<uint32_t>(elf.size());
    elf.resize(elf.size() + 16 * (count + 1), 0);
    for (uint32_t i = 1; i <= count; ++i) {
        const size_t at = symtab + 16 * i;
        put32(at, 1);
        put32(at + 4, 0x08000000 + 2 * (i - 1));
        put32(at + 8, 2);
        elf[at + 12] = 0x12; // global function
        elf[at + 14] = 1;    // defined in section 1
    }
    const uint32_t sections = static_cast<uint32_t>(elf.size());
    elf.resize(elf.size() + 3 * 40, 0);
    const size_t sym = sections + 40, str = sections + 80;
    put32(sym + 4, 2); // SHT_SYMTAB
    put32(sym + 16, symtab);
    put32(sym + 20, 16 * (count + 1));
    put32(sym + 24, 2); // its names are in section 2
    put32(sym + 36, 16);
    put32(str + 4, 3); // SHT_STRTAB
    put32(str + 16, strtab);
    put32(str + 20, static_cast<uint32_t>(strings.size()));
    put32(32, sections);
    elf[48] = 3;
    return elf;
}

TEST(ElfImage, EachSymbolNameEndsInsideTheStringTable) {
    const auto base = tiny_elf(0x08000000);
    const ElfImage named = ElfImage::parse(with_symbols(base, std::string("\0main\0", 6), 1), "fw.elf");
    EXPECT_EQ(named.symbol("main")->address, 0x08000000u);
    EXPECT_EQ(named.describe(0x08000001), "main+0x1");
    EXPECT_EQ(refusal(with_symbols(base, std::string("\0main", 5), 1)),
              "fw.elf: symbol 1's name runs off the end of the string table");
    // Empty tables are read as empty (a copy of no bytes into no storage).
    EXPECT_EQ(refusal(with_symbols(base, "", 0)), "accepted");
    // A table cut short is named as such, whatever it is.
    auto cut = with_symbols(base, std::string("\0main\0", 6), 1);
    cut.resize(cut.size() - 1);
    EXPECT_NE(refusal(cut).find("truncated (the section headers reach offset"), std::string::npos)
        << refusal(cut);
}

TEST(ElfImage, ManySymbolsSharingOneLongNameCostItsLengthOnce) {
    // 2000 functions named by one 100 000-byte name: a copy of the name per symbol would be 200 MB.
    const auto elf = with_symbols(tiny_elf(0x08000000), '\0' + std::string(100000, 'a') + '\0', 2000);
    struct rusage before {}, after {};
    getrusage(RUSAGE_SELF, &before);
    const ElfImage image = ElfImage::parse(elf, "fw.elf");
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(image.symbol_at(0x08000000 + 2 * 1999)->name.size(), 100000u);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 40 * 1024) << "KiB more at the peak";
}

// A file on disk in this test's own directory.
std::string disk_file(const std::string &name) {
    static const std::string dir = [] {
        std::string pattern = ::testing::TempDir() + "elf_image_XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        return pattern + "/";
    }();
    return dir + name;
}

std::string load_refusal(const std::string &path) {
    try {
        ElfImage::load_file(path);
    } catch (const ImageError &error) {
        return error.what();
    }
    return "accepted";
}

TEST(ElfImage, RefusesWhatIsNotARegularFileAtOnce) {
    const std::string fifo = disk_file("fifo.elf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, reason;
    } cases[] = {{"/", "/: a directory, not an ELF file"},
                 {"/dev/zero", "/dev/zero: a character device, not an ELF file"},
                 {fifo, fifo + ": a pipe, not an ELF file"}};
    for (const auto &c : cases)
        EXPECT_EQ(load_refusal(c.path), c.reason);
}

TEST(ElfImage, ReadsOnlyWhatTheHeadersName) {
    // A 3 GB sparse file: refused from its header, and a segment that claims most of it is refused by
    // its size before anything is read.
    const std::string huge = disk_file("huge.elf");
    auto elf = tiny_elf(0x08000000);
    std::ofstream(huge, std::ios::binary).write(reinterpret_cast<const char *>(elf.data()), elf.size());
    ASSERT_EQ(truncate(huge.c_str(), off_t{3} << 30), 0);
    EXPECT_EQ(load_refusal(huge), "accepted");
    const uint32_t claimed = 0xB0000000;
    std::memcpy(&elf[52 + 16], &claimed, 4);
    {
        std::fstream file(huge, std::ios::binary | std::ios::in | std::ios::out);
        file.write(reinterpret_cast<const char *>(elf.data()), elf.size());
    }
    EXPECT_NE(load_refusal(huge).find("segment 0 of 2952790016 bytes is larger than any memory of the board"),
              std::string::npos)
        << load_refusal(huge);
    elf[4] = 2;
    std::fstream(huge, std::ios::binary | std::ios::in | std::ios::out)
        .write(reinterpret_cast<const char *>(elf.data()), elf.size());
    EXPECT_EQ(load_refusal(huge), huge + ": not a 32-bit ELF file");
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
