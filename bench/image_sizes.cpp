// Flash is what the image loads into flash (vector table, code, constants, the initial values of .data);
// RAM is everything from the start of RAM up to _end: .data, .bss and the stack array pulStack.
#include "image_sizes.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/elf_image.hpp"
#include "core/memory.hpp"

int image_sizes(const std::string &firmware_dir) {
    using namespace f4sim;
    std::vector<std::filesystem::path> images;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(firmware_dir, error))
        if (entry.path().extension() == ".elf")
            images.push_back(entry.path());
    if (error || images.empty()) {
        std::fprintf(stderr, "bench: no images in %s\n", firmware_dir.c_str());
        return 2;
    }
    std::sort(images.begin(), images.end());
    int status = 0;
    for (const auto &path : images) {
        try {
            const ElfImage image = ElfImage::load_file(path.string());
            uint64_t flash = 0;
            for (const Segment &segment : image.segments())
                if (segment.load_address >= map::kFlashBase &&
                    segment.load_address < map::kFlashBase + map::kFlashSize)
                    flash += segment.bytes.size();
            const auto end = image.symbol("_end");
            const auto stack = image.symbol("pulStack");
            std::printf("image     %-10s flash %6llu bytes, RAM %6llu bytes (stack %llu)\n",
                        path.stem().string().c_str(), static_cast<unsigned long long>(flash),
                        static_cast<unsigned long long>(end ? end->address - map::kSramBase : 0),
                        static_cast<unsigned long long>(stack ? stack->size : 0));
        } catch (const ImageError &failure) {
            std::fprintf(stderr, "bench: %s\n", failure.what());
            status = 2;
        }
    }
    return status;
}
