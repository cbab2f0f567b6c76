// libFuzzer target: the ELF reader takes whatever file a user hands f4sim. It must refuse bad
// input with ImageError and never read outside the bytes it was given.
//   clang++ -std=c++17 -g -fsanitize=fuzzer,address,undefined -I sim \
//       tests/fuzz/elf_image_fuzz.cpp sim/core/elf_image.cpp -o /tmp/elf_fuzz && /tmp/elf_fuzz
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/elf_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        const auto image = f4sim::ElfImage::parse(std::vector<uint8_t>(data, data + size), "fuzz.elf");
        for (const auto &segment : image.segments())
            (void)image.describe(segment.load_address);
        (void)image.symbol("main");
    } catch (const f4sim::ImageError &) {
    }
    return 0;
}
