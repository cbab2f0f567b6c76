// How fast the virtual board runs a CPU-bound image: simulated cycles per wall second, and the
// ratio to the real chip's 168 MHz.
#include <chrono>
#include <cstdio>

#include "board/board.hpp"

int main(int argc, char **argv) {
    using namespace f4sim;
    const std::string path = argc > 1 ? argv[1] : std::string(F4KIT_FIRMWARE_DIR) + "/tests/busyloop.elf";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    try {
        const ElfImage image = ElfImage::load_file(path);
        Board board(image);
        board.run_for(kPicosPerSecond / 100); // past the clock set-up
        const uint64_t cycles_before = board.cpu().cycles();
        const auto start = std::chrono::steady_clock::now();
        board.run_for(static_cast<Picos>(seconds * kPicosPerSecond));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cycles = static_cast<double>(board.cpu().cycles() - cycles_before);
        std::printf("sim speed: %s, %.1f s simulated at %llu Hz in %.3f s wall\n", path.c_str(), seconds,
                    static_cast<unsigned long long>(board.clocks().sysclk), wall);
        std::printf("sim speed: %.0f million cycles per wall second, %.2fx real time (168 MHz)\n",
                    cycles / wall / 1e6, cycles / wall / 168e6);
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
    return 0;
}
