// f4sim run: one image on the board, with inputs from the command line and the chosen recorders.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "../board/board.hpp"
#include "../gdb/server.hpp"
#include "../periph/dac.hpp"
#include "../periph/usart.hpp"
#include "../probe/analog_trace.hpp"
#include "../probe/plot.hpp"
#include "../probe/summary.hpp"
#include "../probe/uart_endpoint.hpp"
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

// The --plot picture: the watched pins (or every pin that moved) and the DAC outputs that were on,
// over the window the run covered.
std::string run_picture(const Board &board, const RunOptions &options, const std::vector<AnalogSeries> &dac) {
    std::vector<PinId> pins = options.watch;
    if (pins.empty()) {
        std::vector<bool> moved(kPinCount, false);
        for (const PinChange &change : board.trace().changes())
            moved[change.pin.index()] = true;
        for (int index = 0; index < kPinCount; ++index)
            if (moved[index])
                pins.push_back(PinId::from_index(index));
    }
    PlotWindow window = options.plot_window.value_or(PlotWindow{0, board.now()});
    if (window.to > board.now()) {
        std::fprintf(stderr, "f4sim: the run ended at %s s, before the end of --plot-window\n",
                     format_time(board.now()).c_str());
        window.to = std::max(board.now(), window.from + 1);
    }
    std::vector<AnalogSeries> outputs; // the DAC channels that were ever on
    for (const AnalogSeries &series : dac)
        if (std::any_of(series.samples.begin(), series.samples.end(),
                        [](const auto &sample) { return !std::isnan(sample.second); }))
            outputs.push_back(series);
    return plot_svg(board.trace(), pins, outputs, window, base_name(options.image));
}

volatile sig_atomic_t stop_requested = 0;

// Ctrl-C (or a hang-up, or kill) ends an interactive run cleanly: the terminal goes back to normal at
// once, the run loop stops at its next slice and the closing report is printed. A second one kills.
void on_stop_signal(int number) {
    stop_requested = 1;
    restore_terminal();
    std::signal(number, SIG_DFL);
}

// Runs with a person at the other end of a serial line: simulated time keeps pace with the wall clock
// (never ahead of it), input is picked up as it arrives, and the run ends after `span` or at Ctrl-C.
void run_live(Board &board, std::vector<std::unique_ptr<UartEndpoint>> &endpoints,
              std::optional<Picos> span) {
    constexpr Picos kSlice = 1'000'000'000; // 1 ms of simulated time between looks at the input
    stop_requested = 0;
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(number, on_stop_signal);
    const Picos start = board.now();
    const Picos end = span ? start + *span : kNever;
    const auto wall_start = std::chrono::steady_clock::now();
    std::vector<pollfd> inputs;
    while (!stop_requested && board.now() < end) {
        inputs.clear();
        for (auto &endpoint : endpoints) {
            endpoint->poll_input();
            if (endpoint->input_fd() >= 0)
                inputs.push_back({endpoint->input_fd(), POLLIN, 0});
        }
        board.run_until(std::min(end, board.now() + kSlice));
        const auto simulated = std::chrono::duration<double>(to_seconds(board.now() - start));
        const auto wall = std::chrono::steady_clock::now() - wall_start;
        if (simulated <= wall)
            continue;
        // Ahead of real time: wait, but wake up for input.
        const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(simulated - wall).count();
        if (ahead <= 0)
            continue;
        if (inputs.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(ahead));
        else
            poll(inputs.data(), inputs.size(), static_cast<int>(ahead));
    }
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        std::signal(number, SIG_DFL);
    restore_terminal();
}

// Under GDB: the run lasts until GDB ends the session (or --for's end); after a detach the firmware
// runs on to --for's end without the debugger.
void debug_run(Board &board, GdbServer &gdb, const RunOptions &options,
               std::vector<std::unique_ptr<UartEndpoint>> &endpoints) {
    const Picos end = options.duration ? board.now() + *options.duration : kNever;
    auto poll_endpoints = [&endpoints] {
        for (auto &endpoint : endpoints)
            endpoint->poll_input();
    };
    try {
        if (gdb.serve(options.gdb_continue, end, poll_endpoints) == GdbServer::End::Detached && end != kNever)
            board.run_until(end);
    } catch (const std::runtime_error &error) {
        std::fprintf(stderr, "f4sim: --gdb: %s\n", error.what());
    }
}

} // namespace

int run_command(const std::vector<std::string> &args) {
    auto parsed = parse_run_options(args);
    if (auto *error = std::get_if<std::string>(&parsed))
        return fail(*error + " (f4sim --help lists the options)");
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
    config.rng_words = options.rng_words;

    std::unique_ptr<Board> board;
    try {
        board = std::make_unique<Board>(*image, config);
    } catch (const ImageError &error) {
        return fail(error.what());
    }

    const UartTallies tallies(*board);
    AnalogTrace analog(board->dac());
    std::unique_ptr<VcdWriter> vcd;
    if (!options.vcd_path.empty()) {
        try {
            vcd = std::make_unique<VcdWriter>(options.vcd_path, board->trace());
        } catch (const std::exception &error) {
            return fail(error.what());
        }
        board->trace().listeners.push_back([&vcd](const PinChange &change) { vcd->change(change); });
        board->dac().listeners.push_back([&vcd](const DacOutputChange &change) { vcd->analog(change); });
    }
    std::ofstream summary;
    if (!options.summary_path.empty()) {
        summary.open(options.summary_path);
        if (!summary)
            return fail(options.summary_path + ": cannot write the summary file");
    }
    std::ofstream plot;
    std::vector<AnalogSeries> dac_series;
    if (!options.plot_path.empty()) {
        plot.open(options.plot_path);
        if (!plot)
            return fail(options.plot_path + ": cannot write the picture");
        board->trace().keep_history(); // the picture is drawn from every change
        for (int channel = 1; channel <= 2; ++channel)
            dac_series.push_back({"DAC" + std::to_string(channel) + " " + pin_name(Dac::pin(channel)), {}});
        board->dac().listeners.push_back([&dac_series](const DacOutputChange &change) {
            dac_series[change.channel - 1].samples.emplace_back(change.time, change.enabled ? change.volts : NAN);
        });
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

    // USART3 is the kit's console: with a person at a terminal and no other choice made, it goes there.
    auto uarts = options.uarts;
    if (!uarts[3] && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
        uarts[3] = UartEndpointConfig{UartEndpointConfig::Kind::Stdio, ""};
    std::vector<std::unique_ptr<UartEndpoint>> endpoints;
    bool live = false;
    for (int number = 1; number <= 6; ++number) {
        if (!uarts[number])
            continue;
        try {
            endpoints.push_back(UartEndpoint::open(*uarts[number], board->usart(number)));
        } catch (const std::runtime_error &error) {
            return fail(std::string("--uart") + char('0' + number) + ": " + error.what());
        }
        live = live || uarts[number]->live();
    }
    for (const AnalogInput &input : options.analog)
        board->set_analog(input.pin, input.source);
    for (const UartSend &send : options.sends)
        board->usart(send.usart).send(send.bytes, send.at);

    std::unique_ptr<GdbServer> gdb;
    if (options.gdb_port) {
        gdb = std::make_unique<GdbServer>(*board);
        try {
            const int port = gdb->listen(*options.gdb_port);
            std::fprintf(
                stderr,
                "f4sim: GDB server on 127.0.0.1:%d; connect with gdb-multiarch %s -ex 'target remote :%d'\n",
                port, options.image.c_str(), port);
        } catch (const std::runtime_error &error) {
            return fail(std::string("--gdb: ") + error.what());
        }
    }

    const auto start = std::chrono::steady_clock::now();
    if (gdb)
        debug_run(*board, *gdb, options, endpoints);
    else if (live)
        run_live(*board, endpoints, options.duration);
    else
        board->run_for(
            options.duration.value_or(options.plot_window ? options.plot_window->to : kPicosPerSecond));
    endpoints.clear();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    if (live && !options.quiet)
        std::fputc('\n', stderr); // the console's last line may not have ended
    if (vcd)
        vcd->finish(board->now());
    if (plot.is_open())
        plot << run_picture(*board, options, dac_series);
    if (summary.is_open())
        summary << summary_json(*board, {base_name(options.image), wall, tallies, analog});
    if (!options.quiet)
        report(*board, options, wall);
    return 0;
}

} // namespace f4sim
