// f4sim run: one image on the board, with inputs from the command line and the chosen recorders.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "../board/board.hpp"
#include "../core/semihosting.hpp"
#include "../core/text.hpp"
#include "../gdb/server.hpp"
#include "../periph/dac.hpp"
#include "../periph/gpio.hpp"
#include "../periph/usart.hpp"
#include "../probe/analog_trace.hpp"
#include "../probe/exception_report.hpp"
#include "../probe/output_file.hpp"
#include "../probe/plot.hpp"
#include "../probe/sigrok.hpp"
#include "../probe/summary.hpp"
#include "../probe/uart_endpoint.hpp"
#include "../probe/vcd.hpp"
#include "../web/live_view.hpp"
#include "../web/server.hpp"
#include "commands.hpp"
#include "options.hpp"

namespace f4sim {

namespace {

constexpr int kBadInput = 2, kCpuFailed = 3;

int fail(const std::string &message) {
    std::fprintf(stderr, "f4sim: %s\n", message.c_str());
    return kBadInput;
}

std::string base_name(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char *level_text(Level level) {
    return level == Level::High ? "1" : level == Level::Low ? "0" : "z";
}

bool cpu_failed(const Cpu &cpu) {
    return cpu.state() == Cpu::State::Faulted || cpu.state() == Cpu::State::Locked;
}

void report(Board &board, const RunOptions &options, double wall, int stopped_by) {
    const Cpu &cpu = board.cpu();
    const Clocks clocks = board.clocks();
    std::fprintf(stderr, "f4sim: %s ran %s s simulated (%llu cycles, %.3f s wall) at SYSCLK %llu Hz%s%s\n",
                 base_name(options.image).c_str(), format_time(board.now()).c_str(),
                 static_cast<unsigned long long>(cpu.cycles()), wall,
                 static_cast<unsigned long long>(clocks.sysclk), stopped_by ? ", stopped by " : "",
                 stopped_by ? sigabbrev_np(stopped_by) : "");
    const char *state = cpu.state() == Cpu::State::Running    ? "running"
                        : cpu.state() == Cpu::State::Parked   ? "parked"
                        : cpu.state() == Cpu::State::Sleeping ? "sleeping"
                        : cpu.state() == Cpu::State::Faulted  ? "faulted"
                                                              : "locked up";
    const std::string where = board.describe(cpu.pc()), address = hex32(cpu.pc());
    const std::string parked = parked_cause(board);
    if (cpu.state() == Cpu::State::Exited && board.config().semihosting)
        std::fprintf(stderr, "f4sim: cpu exited at %s: %s\n", where.c_str(),
                     board.config().semihosting->exit_report().c_str());
    else if (!parked.empty())
        std::fprintf(stderr, "f4sim: cpu %s\n", parked.c_str());
    else
        std::fprintf(stderr, "f4sim: cpu %s at %s%s\n", state, where.c_str(),
                     where == address ? "" : (" (" + address + ")").c_str());
    for (const auto &note : board.notes())
        std::fprintf(stderr, "f4sim: note: %s\n", note.c_str());
    for (const auto &warning : board.warnings())
        std::fprintf(stderr, "f4sim: warning: %s\n", warning.c_str());
}

// What identifies a file for the check that no two outputs (and no output and the input) are one
// file: the device and inode of one that exists, else the absolute name it will get.
std::string file_identity(const std::string &path) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0)
        return S_ISREG(status.st_mode) ? std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)
                                       : "";
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    char *real = ::realpath(dir.c_str(), nullptr);
    if (!real)
        return path;
    const std::string identity = std::string(real) + "/" + path.substr(slash + 1);
    std::free(real);
    return identity;
}

// Two outputs on one file would interleave into a corrupt one, and an output on the image would
// overwrite what is being run. Devices and pipes (/dev/null, a terminal) may be shared.
std::optional<std::string> clashing_output(const RunOptions &options) {
    std::vector<std::pair<std::string, std::string>> outputs; // option, path
    if (!options.vcd_path.empty())
        outputs.push_back({"--vcd", options.vcd_path});
    if (!options.summary_path.empty())
        outputs.push_back({"--summary", options.summary_path});
    if (!options.plot_path.empty())
        outputs.push_back({"--plot", options.plot_path});
    if (!options.sr_path.empty())
        outputs.push_back({"--sr", options.sr_path});
    for (int n = 1; n <= 6; ++n)
        if (options.uarts[n] && options.uarts[n]->kind == UartEndpointConfig::Kind::File)
            outputs.push_back({std::string("--uart") + char('0' + n), options.uarts[n]->path});
    const std::string image = file_identity(options.image);
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string identity = file_identity(outputs[i].second);
        if (identity.empty())
            continue;
        if (identity == image)
            return outputs[i].first + " " + outputs[i].second + " is the image being run";
        for (size_t j = 0; j < i; ++j)
            if (identity == file_identity(outputs[j].second))
                return outputs[j].first + " and " + outputs[i].first + " both write " + outputs[i].second;
    }
    return std::nullopt;
}

volatile sig_atomic_t stop_signal = 0;

// SIGINT, SIGTERM or a hang-up ends a run cleanly at that instant: the terminal goes back to normal
// at once, the run loop stops at its next slice, the outputs are written and the closing report is
// printed. A second one kills.
void on_stop_signal(int number) {
    stop_signal = number;
    restore_terminal();
    std::signal(number, SIG_DFL);
}

// Why a run ends before its time: one of the signals above, or standard output that can no longer
// be written (its reader has gone, as `| head -1` does, or the disk is full). The run loops and the
// GDB server ask here between slices.
bool stop_requested() {
    return stop_signal != 0 || stdout_error() != 0;
}

class StopSignals {
public:
    StopSignals() {
        stop_signal = 0;
        for (int number : kSignals)
            std::signal(number, on_stop_signal);
    }
    ~StopSignals() {
        for (int number : kSignals)
            std::signal(number, SIG_DFL);
    }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
};

// A reader that goes away must not kill the run with SIGPIPE before it has written its outputs:
// the write fails with EPIPE instead, which ends the run like any other output error.
class NoBrokenPipeSignal {
public:
    NoBrokenPipeSignal() : previous_(std::signal(SIGPIPE, SIG_IGN)) {}
    ~NoBrokenPipeSignal() {
        std::signal(SIGPIPE, previous_);
    }

private:
    void (*previous_)(int);
};

constexpr Picos kSlice = 1'000'000'000; // 1 ms of simulated time between looks at signals and input

// The firmware ended the run itself (semihosting's exit call).
bool exited(const Board &board) {
    return board.cpu().state() == Cpu::State::Exited;
}

// Runs with nobody at the other end: as fast as the host allows, for `span`.
void run_batch(Board &board, Picos span) {
    const Picos end = board.now() + span;
    while (!stop_requested() && board.now() < end && !exited(board))
        board.run_until(std::min(end, board.now() + kSlice));
}

// Runs with a person (or a pipe) at the other end of a serial line: simulated time goes at most as
// fast as the wall clock, input is picked up as it arrives, and the run ends after `span`, at
// Ctrl-C, or once piped input has ended and its line has gone quiet.
void run_live(Board &board, std::vector<std::unique_ptr<UartEndpoint>> &endpoints,
              std::optional<Picos> span) {
    const Picos start = board.now();
    const Picos end = span ? start + *span : kNever;
    const auto wall_start = std::chrono::steady_clock::now();
    std::vector<pollfd> inputs;
    while (!stop_requested() && board.now() < end && !exited(board)) {
        inputs.clear();
        bool input_done = false;
        for (auto &endpoint : endpoints) {
            endpoint->poll_input();
            input_done = input_done || endpoint->input_done(board.now());
            if (endpoint->input_fd() >= 0)
                inputs.push_back({endpoint->input_fd(), POLLIN, 0});
        }
        if (input_done)
            break;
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
    restore_terminal();
}

// Drives the --pin steps, warning when the firmware has the pin as an output at that moment (its
// output wins over the level from outside).
class Stimuli {
public:
    Stimuli(Board &board, const std::vector<PinStimulus> &pins) : board_(board) {
        for (const PinStimulus &stimulus : pins)
            for (const PinStep &step : stimulus.steps) {
                timers_.emplace_back([this, pin = stimulus.pin, step] { apply(pin, step); });
                board.schedule(timers_.back(), step.at);
            }
    }

private:
    void apply(PinId pin, const PinStep &step) {
        const Gpio::Mode mode = board_.gpio(pin.port).mode(pin.pin);
        if (mode == Gpio::kOutput || mode == Gpio::kAlternate)
            board_.warn_once("--pin " + pin_name(pin),
                             "--pin " + pin_name(pin) + " at " + format_time(step.at) +
                                 " s: the firmware drives " + pin_name(pin) +
                                 " as an output, which wins over the level from outside");
        board_.drive(pin, step.level);
    }
    Board &board_;
    std::deque<Timer> timers_;
};

// The --plot picture: the watched pins (or every pin that moved) and the DAC outputs that were on,
// over the window the run covered.
std::string run_picture(const Board &board, const RunOptions &options, PlotRecording &recording,
                        const AnalogTrace &analog) {
    const std::vector<PinId> pins = options.watch.empty() ? recording.moved() : options.watch;
    if (options.plot_window && options.plot_window->to > board.now())
        std::fprintf(stderr, "f4sim: the run ended at %s s, before the end of --plot-window\n",
                     format_time(board.now()).c_str());
    for (int channel = 1; channel <= 2 && channel <= static_cast<int>(recording.analog_tracks().size()); ++channel)
        recording.set_run_frequency(channel - 1, analog.measure(channel).frequency_hz);
    return plot_svg(recording, pins, recording.window_until(board.now()), base_name(options.image));
}

// Under GDB: the run lasts until GDB kills it, --for's end, or a stop signal; after a detach the
// firmware runs on (as a board does when the probe lets go) and another debugger may connect.
void debug_run(GdbServer &gdb, const RunOptions &options, std::vector<std::unique_ptr<UartEndpoint>> &endpoints,
               bool live, Picos now) {
    const Picos end = options.duration ? now + *options.duration : kNever;
    auto poll_endpoints = [&endpoints] {
        for (auto &endpoint : endpoints)
            endpoint->poll_input();
    };
    gdb.stop_requested = stop_requested;
    try {
        gdb.serve(options.gdb_continue, end, poll_endpoints, live);
    } catch (const std::runtime_error &error) {
        std::fprintf(stderr, "f4sim: --gdb: %s\n", error.what());
    }
}

// The folders a bare image name is looked up in: the build's firmware folder beside this f4sim
// (build/bin/f4sim and build/firmware/), then build/firmware under the current folder.
std::vector<std::string> image_folders() {
    std::vector<std::string> folders;
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string bin(self, static_cast<size_t>(length));
        bin = bin.substr(0, bin.find_last_of('/'));
        folders.push_back(bin.substr(0, bin.find_last_of('/') + 1) + "firmware");
    }
    folders.push_back("build/firmware");
    return folders;
}

// The images (NAME.elf) in `folder`, sorted.
std::vector<std::string> images_in(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".elf") == 0)
                names.push_back(name.substr(0, name.size() - 4));
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// `f4sim run blinker` runs build/firmware/blinker.elf: a name that is no file, has no folder in it
// and names a built image is that image. A name that is neither gets the list of built images.
struct FoundImage {
    std::string path, error;
};
FoundImage find_image(const std::string &image) {
    struct stat status;
    if (::stat(image.c_str(), &status) == 0 || image.find('/') != std::string::npos)
        return {image, ""};
    const std::string name = image.size() > 4 && image.compare(image.size() - 4, 4, ".elf") == 0
                                 ? image.substr(0, image.size() - 4)
                                 : image;
    for (const std::string &folder : image_folders()) {
        const std::vector<std::string> names = images_in(folder);
        if (std::find(names.begin(), names.end(), name) != names.end())
            return {folder + "/" + name + ".elf", ""};
        if (names.empty())
            continue;
        std::string list;
        for (const std::string &each : names)
            list += (list.empty() ? "" : ", ") + each;
        return {"", image + ": no such file, nor an image in " + folder + " (" + list + ")"};
    }
    return {image, ""};
}

} // namespace

std::string find_built_image(const std::string &name, std::string &error) {
    std::string listed;
    for (const std::string &folder : image_folders()) {
        struct stat status;
        const std::string path = folder + "/" + name + ".elf";
        if (::stat(path.c_str(), &status) == 0)
            return path;
        for (const std::string &each : images_in(folder))
            listed += (listed.empty() ? "" : ", ") + each;
        if (!listed.empty()) {
            error = "no image '" + name + "' in " + folder + " (" + listed + ")";
            return "";
        }
    }
    error = "no image '" + name + "': no built images found (build them first: make)";
    return "";
}

int run_command(const RunOptions &given) {
    const NoBrokenPipeSignal no_broken_pipe_signal;
    const FoundImage found = find_image(given.image);
    if (!found.error.empty())
        return fail(found.error);
    RunOptions options = given;
    options.image = found.path;
    for (const std::string &warning : options.warnings)
        std::fprintf(stderr, "f4sim: warning: %s\n", warning.c_str());
    std::unique_ptr<ElfImage> image;
    try {
        image = std::make_unique<ElfImage>(ElfImage::load_file(options.image));
    } catch (const ImageError &error) {
        return fail(error.what());
    }
    if (auto clash = clashing_output(options))
        return fail(*clash + ": refused");
    BoardConfig config;
    config.crystal = options.crystal;
    config.fast_forward = options.fast_forward;
    config.cycle_model = options.cycle_model;
    if (options.hse_startup)
        config.hse_startup = *options.hse_startup;
    config.seed = options.seed;
    config.floating_reads_as = options.floating_reads_as;
    config.rng_words = options.rng_words;

    std::unique_ptr<Board> board;
    std::unique_ptr<Semihosting> semihosting;
    if (options.semihosting) {
        Semihosting::Config host;
        host.root = options.semihosting_root;
        host.warn = [&board](const std::string &text) { board->warn_once(text, text); };
        try {
            semihosting = std::make_unique<Semihosting>(host);
        } catch (const std::runtime_error &error) {
            return fail(std::string("--semihosting-root ") + error.what());
        }
        config.semihosting = semihosting.get();
        // Console output goes straight to the descriptors: --watch's lines must come out in order with it.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }

    try {
        board = std::make_unique<Board>(*image, config);
    } catch (const ImageError &error) {
        return fail(error.what());
    }

    // Every output is opened (as a temporary file) before the run, so a bad path is found at once
    // and leaves what was there before untouched.
    const UartTallies tallies(*board);
    AnalogTrace analog(board->dac());
    std::unique_ptr<VcdWriter> vcd;
    std::unique_ptr<SigrokWriter> sigrok;
    std::unique_ptr<OutputFile> summary, plot;
    std::unique_ptr<PlotRecording> plot_recording;
    std::vector<std::unique_ptr<UartEndpoint>> endpoints;
    // USART3 is the kit's console: with a person at a terminal and no other choice made, it goes there.
    auto uarts = options.uarts;
    if (!uarts[3] && !options.web_port && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO))
        uarts[3] = UartEndpointConfig{UartEndpointConfig::Kind::Stdio, ""};
    bool live = false;
    try {
        if (!options.vcd_path.empty())
            vcd = std::make_unique<VcdWriter>(options.vcd_path, board->trace(), options.vcd_tick,
                                              options.vcd_signals);
        if (!options.summary_path.empty())
            summary = std::make_unique<OutputFile>(options.summary_path);
        if (!options.sr_path.empty()) {
            const std::optional<Picos> span =
                options.duration ? options.duration
                                 : options.plot_window ? std::optional<Picos>(options.plot_window->to) : std::nullopt;
            if (span)
                if (auto refused = SigrokWriter::refuse(options.sr_rate_hz, *span))
                    throw std::runtime_error(*refused);
            std::vector<SigrokAnalogInput> inputs;
            for (const AnalogInput &input : options.analog)
                inputs.push_back({pin_name(input.pin), input.source});
            sigrok = std::make_unique<SigrokWriter>(options.sr_path, board->trace(), options.sr_rate_hz,
                                                    options.watch, inputs);
        }
        if (!options.plot_path.empty())
            plot = std::make_unique<OutputFile>(options.plot_path);
        for (int number = 1; number <= 6; ++number) {
            if (!uarts[number])
                continue;
            try {
                endpoints.push_back(UartEndpoint::open(*uarts[number], board->usart(number)));
            } catch (const std::runtime_error &error) {
                throw std::runtime_error(std::string("--uart") + char('0' + number) + ": " + error.what());
            }
            live = live || uarts[number]->live();
        }
    } catch (const std::runtime_error &error) {
        return fail(error.what());
    }
    if (vcd) {
        board->trace().listeners.push_back([&vcd](const PinChange &change) { vcd->change(change); });
        board->dac().listeners.push_back([&vcd](const DacOutputChange &change) { vcd->analog(change); });
    }
    if (sigrok) {
        board->trace().listeners.push_back([&sigrok](const PinChange &change) { sigrok->change(change); });
        board->dac().listeners.push_back([&sigrok](const DacOutputChange &change) { sigrok->analog(change); });
    }
    if (plot) {
        // The picture keeps what its pixels can show of the window: the whole run unless told, which
        // without --for ends with the run (or at 1 s in a batch run).
        Picos end = kNever;
        if (options.duration)
            end = *options.duration;
        else if (!live && !options.gdb_port)
            end = options.plot_window ? options.plot_window->to : kPicosPerSecond;
        plot_recording = std::make_unique<PlotRecording>(options.plot_window.value_or(PlotWindow{0, end}));
        for (int index = 0; index < kPinCount; ++index)
            plot_recording->set_initial(PinId::from_index(index), board->level(PinId::from_index(index)));
        board->trace().listeners.push_back([&plot_recording](const PinChange &c) { plot_recording->pin(c); });
        board->dac().listeners.push_back([&plot_recording](const DacOutputChange &c) { plot_recording->dac(c); });
    }
    if (!options.watch.empty()) {
        std::vector<bool> watched(kPinCount, false);
        for (PinId pin : options.watch) {
            watched[pin.index()] = true;
            std::printf("%s %s=%s\n", format_time(board->now()).c_str(), pin_name(pin).c_str(),
                        level_text(board->level(pin)));
        }
        board->trace().listeners.push_back([watched](const PinChange &change) {
            if (!watched[change.pin.index()] || stdout_error())
                return;
            std::printf("%s %s=%s\n", format_time(change.time).c_str(), pin_name(change.pin).c_str(),
                        level_text(change.level));
            if (std::ferror(stdout))
                note_stdout_error(errno);
        });
    }
    const Stimuli stimuli(*board, options.pins);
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

    // The live view: the page's sliders are PA1, PA2 and every --analog pin.
    std::unique_ptr<LiveView> view;
    std::unique_ptr<WebServer> web;
    if (options.web_port) {
        std::vector<PinId> sliders{{0, 1}, {0, 2}};
        for (const AnalogInput &input : options.analog)
            if (std::find(sliders.begin(), sliders.end(), input.pin) == sliders.end())
                sliders.push_back(input.pin);
        view = std::make_unique<LiveView>(*board, base_name(options.image), sliders);
        web = std::make_unique<WebServer>(
            [&view](const std::string &message, std::string &error) { return view->accept(message, error); });
        web->set_greeting(view->greeting());
        try {
            const int port = web->listen(*options.web_port);
            std::fprintf(stderr, "f4sim: the board live at http://127.0.0.1:%d/ (Ctrl-C ends the run)\n", port);
        } catch (const std::runtime_error &error) {
            return fail(std::string("--web: ") + error.what());
        }
    }

    const auto start = std::chrono::steady_clock::now();
    {
        const StopSignals signals;
        if (gdb)
            debug_run(*gdb, options, endpoints, live, board->now());
        else if (web)
            view->run(
                *web, options.duration ? board->now() + *options.duration : kNever, [] { return stop_signal != 0; },
                [&endpoints] {
                    for (auto &endpoint : endpoints)
                        endpoint->poll_input();
                });
        else if (live)
            run_live(*board, endpoints, options.duration);
        else
            run_batch(*board, options.duration.value_or(options.plot_window ? options.plot_window->to
                                                                            : kPicosPerSecond));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Each output is finished even when another one failed; every failure is reported.
    std::vector<std::string> errors;
    auto finish = [&errors](auto &&step) {
        try {
            step();
        } catch (const std::runtime_error &error) {
            errors.push_back(error.what());
        }
    };
    for (auto &endpoint : endpoints)
        finish([&] { endpoint->finish(); });
    endpoints.clear();
    if (const int error = flush_stdout())
        errors.push_back(std::string("standard output: cannot write (") + std::strerror(error) + ")");
    if (live && !options.quiet)
        std::fputc('\n', stderr); // the console's last line may not have ended
    if (vcd)
        finish([&] { vcd->finish(board->now()); });
    if (sigrok)
        finish([&] {
            if (auto warning = sigrok->finish(board->now()))
                board->warn_once("--sr", *warning);
        });
    if (plot)
        finish([&] {
            plot->write(run_picture(*board, options, *plot_recording, analog));
            plot->commit();
        });
    if (summary)
        finish([&] {
            summary->write(summary_json(*board, {base_name(options.image), wall, tallies, analog}));
            summary->commit();
        });
    if (!options.quiet)
        report(*board, options, wall, stop_signal);
    for (const std::string &error : errors)
        std::fprintf(stderr, "f4sim: %s\n", error.c_str());
    if (!errors.empty())
        return kBadInput;
    if (semihosting && semihosting->exit_status())
        return *semihosting->exit_status();
    return cpu_failed(board->cpu()) ? kCpuFailed : 0;
}

} // namespace f4sim
