// How fast the virtual board runs CPU-bound images: simulated cycles per wall second, and the
// ratio to the real chip's 168 MHz. spinloop keeps to registers; busyloop stores a counter in RAM
// on every pass, which is the pattern of every busy-wait delay in the images.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.hpp"
#include "periph/dma.hpp"
#include "formatter_cost.hpp"
#include "image_sizes.hpp"
#include "periph/usart.hpp"

namespace {

int measure(const std::string &path, double seconds) {
    using namespace f4sim;
    try {
        const ElfImage image = ElfImage::load_file(path);
        Board board(image);
        board.run_for(kPicosPerSecond / 100); // past the clock set-up
        const uint64_t cycles_before = board.cpu().cycles();
        const auto start = std::chrono::steady_clock::now();
        board.run_for(static_cast<Picos>(seconds * kPicosPerSecond));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cycles = static_cast<double>(board.cpu().cycles() - cycles_before);
        const std::string name = path.substr(path.find_last_of('/') + 1);
        std::printf("sim speed %-13s %5.1f s simulated at %llu Hz in %6.3f s wall: %5.0f M cycles/s, %5.2fx "
                    "real time\n",
                    name.c_str(), seconds, static_cast<unsigned long long>(board.clocks().sysclk), wall,
                    cycles / wall / 1e6, cycles / wall / 168e6);
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
    return 0;
}

// Instructions USART3_IRQHandler executes per received byte in lineecho, from its first
// instruction to its exception return: a byte stored, a line ended, a byte dropped during an echo.
int isr_cost(const std::string &path) {
    using namespace f4sim;
    try {
        const ElfImage image = ElfImage::load_file(path);
        Board board(image);
        board.run_for(20 * kPicosPerSecond / 1000);
        std::vector<uint64_t> costs;
        uint64_t entered = 0;
        board.on_exception = [&](int number) {
            if (number == 16 + 39)
                entered = board.cpu().instructions();
            else if (number == 0 && entered)
                costs.push_back(board.cpu().instructions() - entered), entered = 0;
        };
        board.usart(3).send("abcd\rxyz", board.now());
        board.run_for(20 * kPicosPerSecond / 1000);
        if (costs.size() != 8) {
            std::fprintf(stderr, "bench: expected 8 receive interrupts, saw %zu\n", costs.size());
            return 1;
        }
        std::printf(
            "isr cost  lineecho USART3_IRQHandler: %llu instructions per stored byte, %llu per line end, "
            "%llu per dropped byte\n",
            static_cast<unsigned long long>(costs[0]), static_cast<unsigned long long>(costs[4]),
            static_cast<unsigned long long>(costs[5]));
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
    return 0;
}

// pulsebank's port PWM: 10.5 million timer-paced DMA transfers per simulated second into GPIOA->ODR,
// 1.26 million pin edges; simulated seconds per wall second once the pattern runs.
int pulsebank_speed(const std::string &path, double seconds) {
    using namespace f4sim;
    try {
        const ElfImage image = ElfImage::load_file(path);
        Board board(image);
        board.run_for(kPicosPerSecond / 500); // set-up and the first pattern
        const uint64_t moved_before = board.dma(2).transfers(5);
        auto port_edges = [&board] {
            int edges = 0;
            for (int n = 0; n < 16; ++n)
                edges += board.trace().measure({0, n}).edges;
            return edges;
        };
        const int edges_before = port_edges();
        const auto start = std::chrono::steady_clock::now();
        board.run_for(static_cast<Picos>(seconds * kPicosPerSecond));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        board.read32(0x40026400); // settle the stream's count
        const double moved = static_cast<double>(board.dma(2).transfers(5) - moved_before);
        const double edges = static_cast<double>(port_edges() - edges_before);
        std::printf("sim speed pulsebank.elf %5.1f s simulated in %6.3f s wall: %5.2f simulated s per wall s "
                    "(%.1f M DMA transfers and %.2f M pin edges per simulated s)\n",
                    seconds, wall, seconds / wall, moved / seconds / 1e6, edges / seconds / 1e6);
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1)
        return measure(argv[1], argc > 2 ? std::atof(argv[2]) : 2.0);
    const std::string tests = std::string(F4KIT_FIRMWARE_DIR) + "/tests/";
    return measure(tests + "spinloop.elf", 5.0) | measure(tests + "busyloop.elf", 0.5) |
           isr_cost(std::string(F4KIT_FIRMWARE_DIR) + "/lineecho.elf") | formatter_cost(tests) |
           pulsebank_speed(std::string(F4KIT_FIRMWARE_DIR) + "/pulsebank.elf", 2.0) |
           image_sizes(F4KIT_FIRMWARE_DIR);
}
