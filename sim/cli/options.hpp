// The f4sim command line, parsed into what a run needs. Kept apart from main() so tests can feed
// it bad values.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../board/analog.hpp"
#include "../board/board.hpp"
#include "../board/pins.hpp"
#include "../core/time.hpp"
#include "../probe/plot.hpp"
#include "../probe/uart_endpoint.hpp"
#include "../probe/vcd.hpp"

namespace f4sim {

struct PinStep {
    Level level;
    Picos at;
};

struct PinStimulus {
    PinId pin;
    std::vector<PinStep> steps;
};

// Bytes for a USART's receive line, starting at a time.
struct UartSend {
    int usart;
    std::string bytes;
    Picos at;
};

// A voltage, code or waveform on an analog input pin.
struct AnalogInput {
    PinId pin;
    AnalogSource source;
};

struct RunOptions {
    std::string image;
    // Semihosting: BKPT 0xAB calls served, host files only below the root.
    bool semihosting = false;
    std::optional<std::string> semihosting_root;
    std::optional<Picos> duration; // unset: 1 s, or until Ctrl-C with a terminal on a USART
    bool crystal = true;
    bool fast_forward = true;
    CycleModel cycle_model = kDefaultCycleModel;
    std::optional<Picos> hse_startup;
    std::vector<PinStimulus> pins;
    std::vector<PinId> watch;
    std::string vcd_path, summary_path;
    Picos vcd_tick = 1000; // 1 ns
    std::optional<VcdSignals> vcd_signals; // unset: every pin that moved, the DAC outputs that were on
    std::string sr_path;                   // a sigrok session file
    uint64_t sr_rate_hz = 10'000'000;
    uint64_t seed = 1;
    Level floating_reads_as = Level::Low;
    bool quiet = false;
    std::array<std::optional<UartEndpointConfig>, 7> uarts; // by USART number, 1 to 6
    std::vector<UartSend> sends;
    // Looking at a run: a picture of the watched pins over a window.
    std::string plot_path;
    std::optional<PlotWindow> plot_window; // unset: the whole run
    // A GDB server on 127.0.0.1:PORT (0: any free port); the core halts at reset unless gdb_continue.
    std::optional<int> gdb_port;
    bool gdb_continue = false;
    // The live view in a browser on 127.0.0.1:PORT (0: any free port).
    std::optional<int> web_port;
    std::optional<std::vector<RngEntry>> rng_words; // read from the --rng-words file
    std::vector<AnalogInput> analog;
    // What the command line asks for that will not do quite what it says (a voltage the converter
    // clamps, a VCD time unit with no VCD): said before the run starts.
    std::vector<std::string> warnings;
};

// What a command line asks for.
struct Command {
    enum class Kind { Run, Tour, Help } kind;
    RunOptions run;       // Run
    std::string folder;   // Tour: the folder of the images
    std::string help;     // Help: the text for standard output (of the subcommand asked about)
    std::string pictures; // Tour: the folder for a picture of each run (none when empty)
};

// The whole command line after the program's name. An error is one line naming the bad argument.
std::variant<Command, std::string> parse_command_line(const std::vector<std::string> &args);
// The arguments after "run".
std::variant<RunOptions, std::string> parse_run_options(const std::vector<std::string> &args);
// The top-level help: the subcommands and the exit statuses.
std::string usage();

std::optional<PinStimulus> parse_pin_stimulus(const std::string &text);
// --cycle-model's value: "simple" or "m4"; an error names the value and the choices.
std::variant<CycleModel, std::string> parse_cycle_model(const std::string &text);
const char *cycle_model_name(CycleModel model);
// "N=TEXT@TIME" with C escapes in TEXT (\n \r \t \\ \xNN \0); the error names what is wrong.
std::variant<UartSend, std::string> parse_uart_send(const std::string &text);
// The words of an --rng-words file; the error is one line naming the file and the bad line.
std::variant<std::vector<RngEntry>, std::string> read_rng_words(const std::string &path);
// The bytes a text with C escapes stands for, or nothing with `error` saying why.
// "PA1=1.65V", "PA1=code:2048", "PA1=ramp:0V..3V/10ms", "PA1=sine:0.5V..2.5V/1ms", on a pin that
// has a converter channel. A voltage past the pin's absolute maximum is refused; one the converter
// can only clamp to 0 .. VREF+ is taken, and `warning` says so.
std::variant<AnalogInput, std::string> parse_analog_input(const std::string &text, std::string &warning);
std::optional<std::string> unescape(const std::string &text, std::string &error);

} // namespace f4sim
