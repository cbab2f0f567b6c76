// f4sim run: one image on the board, with inputs from the command line and the chosen recorders.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "../board/board.hpp"
#include "../probe/summary.hpp"
#include "../probe/vcd.hpp"
#include "commands.hpp"
#include "options.hpp"

namespace f4sim {

namespace {

int fail(const std::string &message) {
    std::fprintf(stderr, "f4sim: %s\n", message.c_str());
    return 2;
}

std::string base_name(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char *level_text(Level level) {
    return level == Level::High ? "1" : level == Level::Low ? "0" : "z";
}

void report(Board &board, const RunOptions &options, double wall) {
    const Cpu &cpu = board.cpu();
    const Clocks clocks = board.clocks();
    std::fprintf(stderr, "f4sim: %s ran %s s simulated (%llu cycles, %.3f s wall) at SYSCLK %llu Hz\n",
                 base_name(options.image).c_str(), format_time(board.now()).c_str(),
                 static_cast<unsigned long long>(cpu.cycles()), wall,
                 static_cast<unsigned long long>(clocks.sysclk));
    const char *state = cpu.state() == Cpu::State::Running   ? "running"
                        : cpu.state() == Cpu::State::Parked  ? "parked"
                        : cpu.state() == Cpu::State::Faulted ? "faulted"
                                                             : "locked up";
    std::fprintf(stderr, "f4sim: cpu %s at %s (%s)\n", state, board.describe(cpu.pc()).c_str(),
                 hex32(cpu.pc()).c_str());
    for (const auto &warning : board.warnings())
        std::fprintf(stderr, "f4sim: warning: %s\n", warning.c_str());
}

} // namespace

int run_command(const std::vector<std::string> &args) {
    auto parsed = parse_run_options(args);
    if (auto *error = std::get_if<std::string>(&parsed))
        return fail(*error + "\n" + kUsage);
    const RunOptions &options = std::get<RunOptions>(parsed);

    std::unique_ptr<ElfImage> image;
    try {
        image = std::make_unique<ElfImage>(ElfImage::load_file(options.image));
    } catch (const ImageError &error) {
        return fail(error.what());
    }
    BoardConfig config;
    config.crystal = options.crystal;
    if (options.hse_startup)
        config.hse_startup = *options.hse_startup;
    config.seed = options.seed;
    config.floating_reads_as = options.floating_reads_as;

    std::unique_ptr<Board> board;
    try {
        board = std::make_unique<Board>(*image, config);
    } catch (const ImageError &error) {
        return fail(error.what());
    }

    std::unique_ptr<VcdWriter> vcd;
    if (!options.vcd_path.empty()) {
        try {
            vcd = std::make_unique<VcdWriter>(options.vcd_path, board->trace());
        } catch (const std::exception &error) {
            return fail(error.what());
        }
        board->trace().listeners.push_back([&vcd](const PinChange &change) { vcd->change(change); });
    }
    std::ofstream summary;
    if (!options.summary_path.empty()) {
        summary.open(options.summary_path);
        if (!summary)
            return fail(options.summary_path + ": cannot write the summary file");
    }
    if (!options.watch.empty()) {
        std::vector<bool> watched(kPinCount, false);
        for (PinId pin : options.watch) {
            watched[pin.index()] = true;
            std::printf("%s %s=%s\n", format_time(board->now()).c_str(), pin_name(pin).c_str(),
                        level_text(board->level(pin)));
        }
        board->trace().listeners.push_back([watched](const PinChange &change) {
            if (watched[change.pin.index()])
                std::printf("%s %s=%s\n", format_time(change.time).c_str(), pin_name(change.pin).c_str(),
                            level_text(change.level));
        });
    }
    for (const PinStimulus &stimulus : options.pins)
        for (const PinStep &step : stimulus.steps)
            board->drive_at(stimulus.pin, step.level, step.at);

    const auto start = std::chrono::steady_clock::now();
    board->run_for(options.duration);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    if (vcd)
        vcd->finish(board->now());
    if (summary.is_open())
        summary << summary_json(*board, {base_name(options.image), wall});
    if (!options.quiet)
        report(*board, options, wall);
    return 0;
}

} // namespace f4sim
