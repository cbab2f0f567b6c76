// How fast the virtual board runs, each figure as simulated seconds per wall second (times real
// time): raw execution (a loop that stores to RAM on every pass, one that stays in registers),
// the images with their usual stimulus, busy-waits that the board skips, and the receive
// interrupt's cost per byte. `f4sim_bench IMAGE.elf [SECONDS]` measures one image.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "core/unicorn_writes.hpp"
#include "cpu_time.hpp"
#include "cycle_kernels.hpp"
#include "formatter_cost.hpp"
#include "gdb_points.hpp"
#include "hook_floor.hpp"
#include "image_sizes.hpp"
#include "periph/dma.hpp"
#include "periph/usart.hpp"
#include "picture_size.hpp"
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
    std::string label;
    std::string path;
    double seconds;
    BoardConfig config;
    std::function<void(Board &, Picos from, Picos to)> stimulus;
    int rounds = 1; // the best of this many runs is shown (raw loops and targets: the machine may be busy)
    bool print = true;
};

// The speed goals hold with the Cortex-M4 cycle model on; the one-cycle model is shown beside.
BoardConfig with_model(CycleModel model) {
    BoardConfig config;
    config.cycle_model = model;
    return config;
}

BoardConfig every_pass(CycleModel model, bool events_in_quantum = true, bool quiet_behind_loops = true) {
    BoardConfig config = with_model(model);
    config.fast_forward = false;
    config.events_in_quantum = events_in_quantum;
    config.quiet_behind_loops = quiet_behind_loops;
    return config;
}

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

const char *model_name(CycleModel model) {
    return model == CycleModel::M4 ? "cycle model m4" : "cycle model simple";
}

// One measured run: simulated seconds, wall and CPU seconds, and the core's cycles and
// instructions (the best of several runs: the least wall time and the least CPU time).
struct Speed {
    double simulated = 0, wall = 0, cpu = 0, cycles = 0, instructions = 0;
    double real_time() const {
        return simulated / wall;
    }
    double instructions_per_second() const {
        return instructions / wall;
    }
    double instructions_per_cpu_second() const {
        return instructions / cpu;
    }
};

std::optional<Speed> measure(const Case &c) {
    try {
        const ElfImage image = ElfImage::load_file(c.path);
        std::optional<Speed> best;
        for (int round = 0; round < c.rounds; ++round) {
            Board board(image, c.config);
            board.run_for(10 * kMs); // past the clock set-up
            const uint64_t cycles_before = board.cpu().cycles();
            const uint64_t instructions_before = board.cpu().instructions();
            const Picos span = static_cast<Picos>(c.seconds * kPicosPerSecond);
            c.stimulus(board, board.now(), board.now() + span);
            Speed run;
            run.simulated = c.seconds;
            const double cpu_before = thread_cpu_seconds();
            run.wall = wall_seconds([&] { board.run_for(span); });
            run.cpu = thread_cpu_seconds() - cpu_before;
            run.cycles = static_cast<double>(board.cpu().cycles() - cycles_before);
            run.instructions = static_cast<double>(board.cpu().instructions() - instructions_before);
            if (best)
                run.cpu = std::min(run.cpu, best->cpu);
            if (!best || run.wall < best->wall)
                best = run;
            else
                best->cpu = run.cpu;
        }
        if (c.print)
            std::printf(
                "sim speed %-92s %5.1f s simulated in %7.4f s wall: %8.0f M instructions/s, %9.2fx real "
                "time, %8.0f M per CPU second%s\n",
                c.label.c_str(), c.seconds, best->wall, best->instructions_per_second() / 1e6,
                best->real_time(), best->instructions_per_cpu_second() / 1e6,
                c.rounds > 1 ? (" (best of " + std::to_string(c.rounds) + ")").c_str() : "");
        return best;
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return std::nullopt;
    }
}

// Delay(100000000) on the internal oscillator: 10^8 passes of the five-instruction loop, 43.75 s of
// simulated time at the M4 model's 7 cycles a pass (31.25 s at one cycle an instruction), solved
// instead of run.
int delay_wall_time() {
    try {
        const ElfImage image = ElfImage::load_file(kFixtures + "delay_1e8.elf");
        Board board(image);
        const uint32_t mark = board.symbol_address("marks");
        double wall = wall_seconds([&] {
            while (board.read32(mark) != 0 && board.now() < 60 * kPicosPerSecond)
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
// 1.26 million pin edges; simulated seconds per wall second once the pattern runs (the best of
// `rounds` runs).
std::optional<double> pulsebank_speed(const std::string &path, double seconds, int rounds, CycleModel model) {
    using namespace f4sim;
    try {
        const ElfImage image = ElfImage::load_file(path);
        double best_wall = 0, moved = 0, edges = 0;
        for (int round = 0; round < rounds; ++round) {
            Board board(image, with_model(model));
            board.run_for(kPicosPerSecond / 500); // set-up and the first pattern
            const uint64_t moved_before = board.dma(2).transfers(5);
            auto port_edges = [&board] {
                int count = 0;
                for (int n = 0; n < 16; ++n)
                    count += board.trace().measure({0, n}).edges;
                return count;
            };
            const int edges_before = port_edges();
            const double wall =
                wall_seconds([&] { board.run_for(static_cast<Picos>(seconds * kPicosPerSecond)); });
            board.read32(0x40026400); // settle the stream's count
            if (round == 0 || wall < best_wall) {
                best_wall = wall;
                moved = static_cast<double>(board.dma(2).transfers(5) - moved_before);
                edges = static_cast<double>(port_edges() - edges_before);
            }
        }
        std::printf(
            "sim speed pulsebank.elf, %s %5.1f s simulated in %6.3f s wall: %5.2f simulated s per wall "
            "s (%.1f M DMA transfers and %.2f M pin edges per simulated s; best of %d)\n",
            model_name(model), seconds, best_wall, seconds / best_wall, moved / seconds / 1e6,
            edges / seconds / 1e6, rounds);
        return seconds / best_wall;
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return std::nullopt;
    }
}

// `f4sim tour` as `make run` runs it once the build is up to date (make's own look at the build
// comes on top), pictures included: wall seconds, the best of `rounds`.
std::optional<double> tour_wall_seconds(int rounds) {
    char folder[] = "/tmp/f4sim_bench_tour_XXXXXX";
    if (!mkdtemp(folder))
        return std::nullopt;
    const std::string command = std::string("'") + F4SIM_BINARY + "' tour '" + F4KIT_FIRMWARE_DIR +
                                "' --pictures '" + folder + "' >/dev/null 2>&1";
    std::optional<double> best;
    for (int round = 0; round < rounds; ++round) {
        int status = 0;
        const double wall = wall_seconds([&] { status = std::system(command.c_str()); });
        if (status != 0) {
            std::fprintf(stderr, "bench: the tour failed (%s)\n", command.c_str());
            best.reset();
            break;
        }
        if (!best || wall < *best)
            best = wall;
    }
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
    if (best)
        std::printf(
            "tour      f4sim tour (what make run runs), pictures included: %.3f s wall (best of %d)\n", *best,
            rounds);
    return best;
}

// One speed goal: the figure, what it must reach, and whether it does.
struct Target {
    std::string what;
    std::optional<double> figure;
    double goal;
    bool at_most; // the figure must stay below the goal (a wall time)
    const char *unit;
};

void print_targets(const std::vector<Target> &targets) {
    for (const Target &t : targets) {
        const char *verdict = !t.figure                                                ? "no figure"
                              : (t.at_most ? *t.figure < t.goal : *t.figure >= t.goal) ? "met"
                                                                                       : "NOT met";
        char figure[32] = "-";
        if (t.figure)
            std::snprintf(figure, sizeof figure, "%.2f%s", *t.figure, t.unit);
        std::printf("target    %-64s %10s  goal %s %.2f%s: %s\n", t.what.c_str(), figure,
                    t.at_most ? "<" : ">=", t.goal, t.unit, verdict);
    }
}

// The raw-loop goals compare the board with QEMU, and with the bare engine whose counting hook is
// the ceiling of a per-block clock. Measured one after another, each side may meet a different
// load on a shared machine; so the four are taken in turn, five rounds, and the best of each kept.
struct RawComparison {
    std::optional<double> board, engine, plain, icount; // instructions per CPU second
};

RawComparison compare_in_turn(const char *label, const std::string &elf, bool store_loop, double seconds) {
    QemuWindows plain(F4KIT_FIRMWARE_DIR, store_loop, false), icount(F4KIT_FIRMWARE_DIR, store_loop, true);
    RawComparison best;
    auto keep = [](std::optional<double> &kept, std::optional<double> figure) {
        if (figure && (!kept || *figure > *kept))
            kept = figure;
    };
    for (int round = 0; round < 5; ++round) {
        Case c{label, elf, seconds, every_pass(CycleModel::M4), no_stimulus};
        c.print = false;
        if (const auto speed = measure(c))
            keep(best.board, speed->instructions_per_cpu_second());
        keep(best.engine, counting_engine_rate(F4KIT_FIRMWARE_DIR, store_loop));
        keep(best.plain, plain.next());
        keep(best.icount, icount.next());
    }
    auto figure = [](const std::optional<double> &rate) {
        char text[32] = "-";
        if (rate)
            std::snprintf(text, sizeof text, "%.0f M", *rate / 1e6);
        return std::string(text);
    };
    std::printf(
        "in turn   %-25s (m4, every pass), best of 5 rounds taken in turn, instructions per CPU second: "
        "board %s, bare engine with a counting hook %s, QEMU plain %s, QEMU -icount shift=0 %s\n",
        label, figure(best.board).c_str(), figure(best.engine).c_str(), figure(best.plain).c_str(),
        figure(best.icount).c_str());
    return best;
}

std::optional<double> over(const std::optional<double> &a, const std::optional<double> &b) {
    if (!a || !b || *b <= 0)
        return std::nullopt;
    return *a / *b;
}

void print_ceiling(const char *loop, const RawComparison &c) {
    if (const auto engine = over(c.engine, c.plain), board = over(c.board, c.engine); engine && board)
        std::printf(
            "ceiling   %-13s: a bare engine with a counting block hook runs at %.2fx plain QEMU; the board "
            "reaches %.2f of that engine's speed\n",
            loop, *engine, *board);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        BoardConfig config;
        return measure({argv[1], argv[1], argc > 2 ? std::atof(argv[2]) : 2.0, config, no_stimulus}) ? 0 : 2;
    }
    // Every figure below depends on it: with fast stores off each guest store is several times slower.
    std::printf("engine    %s\n", f4sim::unicorn_fast_writes_report().c_str());
    const std::string busyloop = kFirmware + "tests/busyloop.elf",
                      spinloop = kFirmware + "tests/spinloop.elf";
    const std::string dualvolt = kFirmware + "dualvolt.elf";
    const BoardConfig plain;
    int status = 0;
    auto run = [&status](const Case &c) {
        auto speed = measure(c);
        if (!speed)
            status = 2;
        return speed;
    };
    // The raw loops and the goals' workloads under both cycle models; the goals are judged with m4.
    std::optional<Speed> dualvolt_every_pass;
    for (CycleModel model : {CycleModel::Simple, CycleModel::M4}) {
        const std::string in = std::string(", ") + model_name(model);
        run({("store loop (busyloop, --no-fast-forward)" + in), busyloop, 0.5, every_pass(model), no_stimulus,
             3});
        run({("register loop (spinloop, --no-fast-forward)" + in), spinloop, 1.0, every_pass(model),
             no_stimulus, 3});
    }
    run({"store loop (busyloop), fast-forward", busyloop, 100.0, plain, no_stimulus});
    run({"pushlight, a button pattern every 10 ms", kFirmware + "pushlight.elf", 1.0, plain, button_pattern});
    run({"lineecho idle", kFirmware + "lineecho.elf", 10.0, plain, no_stimulus});
    run({"lineecho echoing a line every 10 ms", kFirmware + "lineecho.elf", 1.0, plain, a_line_every_10ms});
    run({"dualvolt (ADC3 scan, DMA to RAM, busy-waits)", dualvolt, 60.0, plain, two_inputs});
    for (CycleModel model : {CycleModel::Simple, CycleModel::M4}) {
        const std::string in = std::string(", ") + model_name(model);
        run({("dualvolt, --no-fast-forward, every event ending its quantum" + in), dualvolt, 1.0,
             every_pass(model, false), two_inputs, 3});
        run({("dualvolt, --no-fast-forward, events served in the quantum, none waiting" + in), dualvolt, 1.0,
             every_pass(model, true, false), two_inputs, 3});
        dualvolt_every_pass =
            run({("dualvolt, --no-fast-forward" + in), dualvolt, 1.0, every_pass(model), two_inputs, 3});
    }
    run({"a firmware resetting itself (reset_loop)", kFixtures + "reset_loop.elf", 1.0, plain, no_stimulus});
    const std::string tests = kFirmware + "tests/";
    status |= delay_wall_time();
    const QemuFigures qemu = qemu_peer(F4KIT_FIRMWARE_DIR, F4KIT_FIXTURE_DIR);
    status |= qemu.failed ? 2 : 0;
    const HookFloor floor = hook_floor(F4KIT_FIRMWARE_DIR, qemu.store_cpu[0], qemu.registers_cpu[0]);
    status |= floor.failed ? 2 : 0;
    status |= isr_cost(kFirmware + "lineecho.elf") | formatter_cost(tests);
    pulsebank_speed(kFirmware + "pulsebank.elf", 2.0, 3, CycleModel::Simple);
    const auto pulsebank = pulsebank_speed(kFirmware + "pulsebank.elf", 2.0, 3, CycleModel::M4);
    status |= picture_size(kFirmware + "pulsebank.elf") | gdb_points(kFirmware + "blinker.elf") |
              cycle_kernels(tests) | image_sizes(F4KIT_FIRMWARE_DIR);
    const auto tour = tour_wall_seconds(3);
    // Raw execution is compared in instructions per CPU second, QEMU's and the board's, as both
    // run the same loops' same instructions. Every figure here is the cycle model m4's.
    const RawComparison store_turns = compare_in_turn("store loop (busyloop)", busyloop, true, 0.5);
    const RawComparison register_turns = compare_in_turn("register loop (spinloop)", spinloop, false, 1.0);
    // Raw execution is compared in instructions per CPU second, QEMU's and the board's, as both
    // run the same loops' same instructions. Every figure here is the cycle model m4's.
    print_targets({
        {"store loop against plain QEMU (per CPU second)", over(store_turns.board, store_turns.plain), 0.85,
         false, "x"},
        {"store loop against QEMU -icount shift=0 (per CPU second)",
         over(store_turns.board, store_turns.icount), 1.0, false, "x"},
        {"register loop against plain QEMU (per CPU second)",
         over(register_turns.board, register_turns.plain), 0.55, false, "x"},
        {"register loop against QEMU -icount shift=0 (per CPU second)",
         over(register_turns.board, register_turns.icount), 1.0, false, "x"},
        {"pulsebank, times real time", pulsebank, 8.0, false, "x"},
        {"dualvolt --no-fast-forward, times real time",
         dualvolt_every_pass ? std::optional<double>(dualvolt_every_pass->real_time()) : std::nullopt, 4.0,
         false, "x"},
        {"make run (the tour), wall seconds", tour, 1.0, true, " s"},
    });
    // What bounds the first and third: the board runs a hook before every block, and on this
    // machine's unicorn even the least a hook can do costs this much of plain QEMU's speed.
    print_ceiling("store loop", store_turns);
    print_ceiling("register loop", register_turns);
    return status;
}
