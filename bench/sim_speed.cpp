// How fast the virtual board runs, each figure as simulated seconds per wall second (times real
// time): raw execution (a loop that stores to RAM on every pass, one that stays in registers),
// the images with their usual stimulus, busy-waits that the board skips, and the receive
// interrupt's cost per byte. `f4sim_bench IMAGE.elf [SECONDS]` measures one image.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "board/board.hpp"
#include "core/unicorn_writes.hpp"
#include "cycle_kernels.hpp"
#include "formatter_cost.hpp"
#include "image_sizes.hpp"
#include "gdb_points.hpp"
#include "picture_size.hpp"
#include "periph/dma.hpp"
#include "periph/usart.hpp"
#include "qemu_peer.hpp"

namespace {

using namespace f4sim;
constexpr Picos kMs = kPicosPerSecond / 1000;

const std::string kFirmware = std::string(F4KIT_FIRMWARE_DIR) + "/";
const std::string kFixtures = std::string(F4KIT_FIXTURE_DIR) + "/";

double wall_seconds(const std::function<void()> &work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Case {
    const char *label;
    std::string path;
    double seconds;
    bool fast_forward;
    std::function<void(Board &, Picos from, Picos to)> stimulus;
};

void no_stimulus(Board &, Picos, Picos) {}

// A press with contact bounce and a release every 10 ms.
void button_pattern(Board &board, Picos from, Picos to) {
    const PinId button{0, 0};
    for (Picos t = from; t < to; t += 10 * kMs) {
        board.drive_at(button, Level::High, t + 1 * kMs);
        board.drive_at(button, Level::Low, t + 1 * kMs + 20'000'000);
        board.drive_at(button, Level::High, t + 1 * kMs + 50'000'000);
        board.drive_at(button, Level::Low, t + 6 * kMs);
    }
}

void a_line_every_10ms(Board &board, Picos from, Picos to) {
    for (Picos t = from; t < to; t += 10 * kMs)
        board.usart(3).send("hello\r", t);
}

// dualvolt's inputs: a steady voltage on PA1, a slow sine on PA2.
void two_inputs(Board &board, Picos, Picos) {
    std::string error;
    board.set_analog(PinId{0, 1}, *parse_analog_source("2.5V", error));
    board.set_analog(PinId{0, 2}, *parse_analog_source("sine:0.5V..2.5V/1s", error));
}

int measure(const Case &c) {
    try {
        const ElfImage image = ElfImage::load_file(c.path);
        BoardConfig config;
        config.fast_forward = c.fast_forward;
        Board board(image, config);
        board.run_for(10 * kMs); // past the clock set-up
        const uint64_t cycles_before = board.cpu().cycles();
        const Picos span = static_cast<Picos>(c.seconds * kPicosPerSecond);
        c.stimulus(board, board.now(), board.now() + span);
        const double wall = wall_seconds([&] { board.run_for(span); });
        const double cycles = static_cast<double>(board.cpu().cycles() - cycles_before);
        std::printf("sim speed %-44s %5.1f s simulated in %7.4f s wall: %8.0f M cycles/s, %9.2fx real time\n",
                    c.label, c.seconds, wall, cycles / wall / 1e6, c.seconds / wall);
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
    return 0;
}

// Delay(100000000) on the internal oscillator: 10^8 passes of the five-instruction loop, 31 s of
// simulated time, solved instead of run.
int delay_wall_time() {
    try {
        const ElfImage image = ElfImage::load_file(kFixtures + "delay_1e8.elf");
        Board board(image);
        const uint32_t mark = board.symbol_address("marks");
        double wall = wall_seconds([&] {
            while (board.read32(mark) != 0 && board.now() < 40 * kPicosPerSecond)
                board.run_for(1 * kMs * 100);
        });
        if (board.read32(mark) != 0) {
            std::fprintf(stderr, "bench: the delay did not end\n");
            return 1;
        }
        std::printf("delay     Delay(100000000): %.3f s simulated in %.2f ms wall\n",
                    static_cast<double>(board.now()) / kPicosPerSecond, wall * 1e3);
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
    return 0;
}

// Instructions USART3_IRQHandler executes per received byte in lineecho, from its first
// instruction to its exception return: a byte stored, a line ended, a byte dropped during an echo.
int isr_cost(const std::string &path) {
    try {
        const ElfImage image = ElfImage::load_file(path);
        Board board(image);
        board.run_for(20 * kMs);
        std::vector<uint64_t> costs;
        uint64_t entered = 0;
        board.on_exception = [&](int number) {
            if (number == 16 + 39)
                entered = board.cpu().instructions();
            else if (number == 0 && entered)
                costs.push_back(board.cpu().instructions() - entered), entered = 0;
        };
        board.usart(3).send("abcd\rxyz", board.now());
        board.run_for(20 * kMs);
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
        return measure({argv[1], argv[1], argc > 2 ? std::atof(argv[2]) : 2.0, true, no_stimulus});
    // Every figure below depends on it: with fast stores off each guest store is several times slower.
    std::printf("engine    %s\n", f4sim::unicorn_fast_writes_report().c_str());
    const Case cases[] = {
        {"store loop (busyloop, --no-fast-forward)", kFirmware + "tests/busyloop.elf", 0.5, false,
         no_stimulus},
        {"register loop (spinloop, --no-fast-forward)", kFirmware + "tests/spinloop.elf", 3.0, false,
         no_stimulus},
        {"store loop (busyloop), fast-forward", kFirmware + "tests/busyloop.elf", 100.0, true, no_stimulus},
        {"pushlight, a button pattern every 10 ms", kFirmware + "pushlight.elf", 1.0, true, button_pattern},
        {"lineecho idle", kFirmware + "lineecho.elf", 10.0, true, no_stimulus},
        {"lineecho echoing a line every 10 ms", kFirmware + "lineecho.elf", 1.0, true, a_line_every_10ms},
        {"dualvolt (ADC3 scan, DMA to RAM, busy-waits)", kFirmware + "dualvolt.elf", 60.0, true, two_inputs},
        {"dualvolt, --no-fast-forward", kFirmware + "dualvolt.elf", 1.0, false, two_inputs},
        {"a firmware resetting itself (reset_loop)", kFixtures + "reset_loop.elf", 1.0, true, no_stimulus},
    };
    int status = 0;
    for (const Case &c : cases)
        status |= measure(c);
    const std::string tests = kFirmware + "tests/";
    status |= delay_wall_time() | qemu_peer(F4KIT_FIRMWARE_DIR, F4KIT_FIXTURE_DIR);
    return status | isr_cost(kFirmware + "lineecho.elf") | formatter_cost(tests) |
           pulsebank_speed(kFirmware + "pulsebank.elf", 2.0) | picture_size(kFirmware + "pulsebank.elf") |
           gdb_points(kFirmware + "blinker.elf") | cycle_kernels(tests) |
           image_sizes(F4KIT_FIRMWARE_DIR);
}
