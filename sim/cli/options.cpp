#include "options.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../periph/rng.hpp"

namespace f4sim {

const char *const kUsage =
    "usage: f4sim run IMAGE.elf [options]    run a firmware image on the virtual board\n"
    "       f4sim tour FIRMWARE_DIR          run every image found there with a typical stimulus\n"
    "options:\n"
    "  --for TIME              simulated time to run (units s, ms, us, ns, ps; default 1s, or\n"
    "                          until Ctrl-C when a USART is on the terminal or a pty)\n"
    "  --no-crystal            the 8 MHz crystal is absent (HSE never becomes ready)\n"
    "  --hse-startup TIME      crystal start-up time until HSERDY (default 500us)\n"
    "  --pin PA0=1@2ms,0@5ms   drive an input: LEVEL@TIME steps, LEVEL 0, 1 or z (released)\n"
    "  --watch PD14,PA0        print each change of these pins as 'TIME PIN=LEVEL'\n"
    "  --vcd FILE              record every pin as a VCD file\n"
    "  --summary FILE          write a JSON summary of the run at the end\n"
    "  --seed N                seed for the board's random sources\n"
    "  --rng-words FILE        the RNG's words in this order instead: one per line, 0x1234ABCD or\n"
    "                          decimal, or seed-error where its noise source fails; # comments\n"
    "  --float-level 0|1       what an undriven input reads (default 0)\n"
    "  --quiet                 no closing report on standard error\n"
    "  --uart3 stdio|pty|none|FILE\n"
    "                          USART3's far end: this terminal (raw; the default when standard\n"
    "                          input and output are a terminal), a pseudo-terminal for picocom or\n"
    "                          screen, nothing, or a file that gets the transmitted bytes\n"
    "                          (--uart1 to --uart6 likewise)\n"
    "  --send 3=TEXT@TIME      put TEXT on USART3's receive line at its own rate from TIME\n"
    "                          (escapes \\n \\r \\t \\\\ \\xNN \\0; repeatable)\n"
    "  --analog PIN=SOURCE     an analog input (VREF+ = 3.0 V; repeatable), SOURCE one of:\n"
    "                            1.65V or 1650mV  a constant voltage (clamped to 0..4095 when converted)\n"
    "                            code:2048        the voltage of a 12-bit code, 0 to 4095\n"
    "                            ramp:0V..3V/10ms from 0 V up to 3 V over 10 ms, then again (sawtooth)\n"
    "                            sine:0.5V..2.5V/1ms  between 0.5 and 2.5 V, period 1 ms, rising\n"
    "                                             through the middle at 0 s\n"
    "  --plot FILE.svg         draw the watched pins (all that moved, without --watch) as a\n"
    "                          logic analyser picture, with their frequency, duty and levels\n"
    "  --plot-window A..B      the span the picture shows, e.g. 0ms..5ms (default: the whole run;\n"
    "                          without --for the run lasts until B)\n"
    "  --gdb PORT              serve GDB on 127.0.0.1:PORT (0: a free port, printed); the core\n"
    "                          halts at reset: gdb-multiarch IMAGE.elf -ex 'target remote :PORT'\n"
    "  --gdb-continue          with --gdb, run at once; GDB's connection halts the core\n";

namespace {

std::optional<Level> parse_level(const std::string &text) {
    if (text == "0")
        return Level::Low;
    if (text == "1")
        return Level::High;
    if (text == "z" || text == "Z")
        return Level::Floating;
    return std::nullopt;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

std::optional<uint64_t> parse_unsigned(const std::string &text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The options that look at a run rather than drive it; an error names the bad value.
std::optional<std::string> parse_view_option(const std::string &arg, const std::string &text,
                                             RunOptions &options) {
    if (arg == "--plot") {
        options.plot_path = text;
    } else if (arg == "--plot-window") {
        options.plot_window = parse_plot_window(text);
        if (!options.plot_window)
            return "bad window '" + text + "' for --plot-window (expected e.g. 0ms..5ms, rising)";
    } else if (arg == "--gdb") {
        const auto port = parse_unsigned(text);
        if (!port || *port > 65535)
            return "bad port '" + text + "' for --gdb (0 to 65535; 0 picks a free one)";
        options.gdb_port = static_cast<int>(*port);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> unescape(const std::string &text, std::string &error) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size()) {
            error = "a lone \\ at the end";
            return std::nullopt;
        }
        switch (text[i]) {
        case 'n':
            bytes += '\n';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 't':
            bytes += '\t';
            break;
        case '\\':
            bytes += '\\';
            break;
        case '0':
            bytes += '\0';
            break;
        case 'x': {
            const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                error = "\\x needs two hex digits";
                return std::nullopt;
            }
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            error = std::string("unknown escape \\") + text[i];
            return std::nullopt;
        }
    }
    return bytes;
}

std::variant<UartSend, std::string> parse_uart_send(const std::string &text) {
    const std::string bad = "bad --send '" + text + "': ";
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        return bad + "expected N=TEXT@TIME, e.g. 3=hello\\r@5ms";
    const std::string number = text.substr(0, equals);
    if (number.size() != 1 || number[0] < '1' || number[0] > '6')
        return bad + "no USART" + number + " (1 to 6)";
    std::string body = text.substr(equals + 1);
    Picos at = 0;
    // The time follows the last '@'; a text without '@' starts at once.
    const size_t marker = body.rfind('@');
    if (marker != std::string::npos) {
        auto time = parse_time(body.substr(marker + 1));
        if (!time)
            return bad + "bad time '" + body.substr(marker + 1) +
                   "' (try 5ms; a '@' in the text needs @TIME after it)";
        at = *time;
        body.resize(marker);
    }
    std::string error;
    auto bytes = unescape(body, error);
    if (!bytes)
        return bad + error;
    return UartSend{number[0] - '0', *bytes, at};
}

std::variant<std::vector<RngEntry>, std::string> read_rng_words(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return "bad --rng-words file '" + path + "': cannot open it";
    std::stringstream text;
    text << file.rdbuf();
    auto words = parse_rng_words(text.str());
    if (auto *error = std::get_if<std::string>(&words))
        return "bad --rng-words file '" + path + "': " + *error;
    return words;
}

std::variant<AnalogInput, std::string> parse_analog_input(const std::string &text) {
    const std::string bad = "bad --analog '" + text + "': ";
    const size_t equals = text.find('=');
    auto pin = equals == std::string::npos ? std::nullopt : parse_pin(text.substr(0, equals));
    if (!pin)
        return bad + "expected PIN=SOURCE, e.g. PA1=1.65V";
    std::string error;
    auto source = parse_analog_source(text.substr(equals + 1), error);
    if (!source)
        return bad + error;
    return AnalogInput{*pin, *source};
}

std::optional<PinStimulus> parse_pin_stimulus(const std::string &text) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        return std::nullopt;
    auto pin = parse_pin(text.substr(0, equals));
    if (!pin)
        return std::nullopt;
    PinStimulus stimulus{*pin, {}};
    Picos previous = -1;
    for (const std::string &step : split(text.substr(equals + 1), ',')) {
        const size_t at = step.find('@');
        auto level = parse_level(step.substr(0, at));
        std::optional<Picos> when =
            at == std::string::npos ? std::optional<Picos>(0) : parse_time(step.substr(at + 1));
        if (!level || !when || *when < previous)
            return std::nullopt;
        previous = *when;
        stimulus.steps.push_back({*level, *when});
    }
    return stimulus;
}

std::variant<RunOptions, std::string> parse_run_options(const std::vector<std::string> &args) {
    RunOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        auto missing = [&] { return "option " + arg + " needs a value"; };
        if (arg == "--for" || arg == "--hse-startup") {
            auto text = value();
            if (!text)
                return missing();
            auto time = parse_time(*text);
            if (!time || *time <= 0)
                return "bad time for " + arg + ": '" + *text + "' (try 500ms, 40us, 2s)";
            (arg == "--for" ? options.duration.emplace() : options.hse_startup.emplace()) = *time;
        } else if (arg == "--no-crystal") {
            options.crystal = false;
        } else if (arg == "--pin") {
            auto text = value();
            if (!text)
                return missing();
            auto stimulus = parse_pin_stimulus(*text);
            if (!stimulus)
                return "bad pin stimulus '" + *text + "' (expected e.g. PA0=1@2ms,0@5ms, times rising)";
            options.pins.push_back(*stimulus);
        } else if (arg == "--watch") {
            auto text = value();
            if (!text)
                return missing();
            for (const std::string &name : split(*text, ',')) {
                auto pin = parse_pin(name);
                if (!pin)
                    return "bad pin name '" + name + "' in --watch (expected e.g. PD14)";
                options.watch.push_back(*pin);
            }
        } else if (arg == "--vcd" || arg == "--summary") {
            auto text = value();
            if (!text || text->empty())
                return missing();
            (arg == "--vcd" ? options.vcd_path : options.summary_path) = *text;
        } else if (arg == "--seed") {
            auto text = value();
            if (!text)
                return missing();
            auto seed = parse_unsigned(*text);
            if (!seed)
                return "bad seed '" + *text + "' (expected a whole number)";
            options.seed = *seed;
        } else if (arg == "--rng-words") {
            auto text = value();
            if (!text || text->empty())
                return missing();
            auto words = read_rng_words(*text);
            if (auto *error = std::get_if<std::string>(&words))
                return *error;
            options.rng_words = std::get<std::vector<RngEntry>>(std::move(words));
        } else if (arg == "--float-level") {
            auto text = value();
            if (!text)
                return missing();
            auto level = parse_level(*text);
            if (!level || *level == Level::Floating)
                return "bad level '" + *text + "' for --float-level (0 or 1)";
            options.floating_reads_as = *level;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg.size() == 7 && arg.rfind("--uart", 0) == 0 && arg[6] >= '1' && arg[6] <= '6') {
            auto text = value();
            if (!text)
                return missing();
            auto config = parse_uart_endpoint(*text);
            if (!config)
                return "bad endpoint '" + *text + "' for " + arg + " (stdio, pty, none, or a file name)";
            options.uarts[arg[6] - '0'] = *config;
        } else if (arg == "--send") {
            auto text = value();
            if (!text)
                return missing();
            auto send = parse_uart_send(*text);
            if (auto *error = std::get_if<std::string>(&send))
                return *error;
            options.sends.push_back(std::get<UartSend>(send));
        } else if (arg == "--gdb-continue") {
            options.gdb_continue = true;
        } else if (arg == "--plot" || arg == "--plot-window" || arg == "--gdb") {
            auto text = value();
            if (!text || text->empty())
                return missing();
            if (auto error = parse_view_option(arg, *text, options))
                return *error;
        } else if (arg == "--analog") {
            auto text = value();
            if (!text)
                return missing();
            auto input = parse_analog_input(*text);
            if (auto *error = std::get_if<std::string>(&input))
                return *error;
            options.analog.push_back(std::get<AnalogInput>(input));
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option '" + arg + "'";
        } else if (options.image.empty()) {
            options.image = arg;
        } else {
            return "unexpected argument '" + arg + "' (one image per run)";
        }
    }
    if (options.image.empty())
        return std::string("no image given");
    int on_stdio = 0;
    for (const auto &uart : options.uarts)
        on_stdio += uart && uart->kind == UartEndpointConfig::Kind::Stdio;
    if (on_stdio > 1)
        return std::string("only one USART can use stdio (--uartN stdio)");
    return options;
}

} // namespace f4sim
