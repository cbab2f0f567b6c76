// Runs the fmtbench images (one per formatter, and one whose sprintf does nothing) and counts the
// instructions between its marks: two marks back to back give the mark's own cost, then 16 calls of
// sprintf(buf, "%d", 2954) (each with its argument set-up and branch) lie between the second and third.
// The flash a formatter adds is its image's flash minus that of the image with the empty sprintf.
#include "formatter_cost.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include "board/board.hpp"

namespace {

using namespace f4sim;

constexpr uint32_t kGpiodBsrr = 0x40020C18;
constexpr int kCalls = 16;

struct Cost {
    double instructions_per_call;
    uint64_t flash_bytes;
    std::string text;
};

uint64_t flash_bytes(const ElfImage &image) {
    uint64_t bytes = 0;
    for (const Segment &segment : image.segments())
        if (segment.load_address >= 0x08000000 && segment.load_address < 0x08100000)
            bytes += segment.bytes.size();
    return bytes;
}

std::optional<Cost> measure(const std::string &path) {
    try {
        const ElfImage image = ElfImage::load_file(path);
        Board board(image);
        std::vector<uint64_t> marks;
        board.on_access = [&](const BusAccess &access) {
            if (access.write && access.address == kGpiodBsrr)
                marks.push_back(board.cpu().instructions());
        };
        board.run_for(kPicosPerSecond / 100);
        if (marks.size() != 3) {
            std::fprintf(stderr, "bench: %s made %zu marks, expected 3\n", path.c_str(), marks.size());
            return std::nullopt;
        }
        const double calls = static_cast<double>((marks[2] - marks[1]) - (marks[1] - marks[0]));
        const auto text = board.read_bytes(board.symbol_address("bench_text"), 20);
        return Cost{calls / kCalls, flash_bytes(image),
                    std::string(reinterpret_cast<const char *>(text.data()))};
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return std::nullopt;
    }
}

} // namespace

int formatter_cost(const std::string &test_images) {
    const auto empty = measure(test_images + "fmtbench_empty.elf");
    const auto compact = measure(test_images + "fmtbench_compact.elf");
    const auto nano = measure(test_images + "fmtbench_nano.elf");
    if (!empty || !compact || !nano)
        return 2;
    int status = 0;
    for (const auto &[name, cost] : {std::pair{"compact    ", *compact}, std::pair{"newlib-nano", *nano}}) {
        std::printf("formatter %s sprintf(buf, \"%%d\", 2954) -> \"%s\": %5.1f instructions per call "
                    "(%.1f of them the call and result store), %5llu flash bytes added\n",
                    name, cost.text.c_str(), cost.instructions_per_call, empty->instructions_per_call,
                    static_cast<unsigned long long>(cost.flash_bytes - empty->flash_bytes));
        if (cost.text != "2954")
            status = 1;
    }
    std::printf(
        "formatter compact against newlib-nano: %.2fx fewer instructions per call, %.2f of the flash\n",
        nano->instructions_per_call / compact->instructions_per_call,
        static_cast<double>(compact->flash_bytes - empty->flash_bytes) /
            static_cast<double>(nano->flash_bytes - empty->flash_bytes));
    return status;
}
