#include "options.hpp"

#include <cstdlib>

namespace f4sim {

const char *const kUsage =
    "usage: f4sim run IMAGE.elf [options]    run a firmware image on the virtual board\n"
    "       f4sim tour FIRMWARE_DIR          run every image found there with a typical stimulus\n"
    "options:\n"
    "  --for TIME              simulated time to run (default 1s; units s, ms, us, ns, ps)\n"
    "  --no-crystal            the 8 MHz crystal is absent (HSE never becomes ready)\n"
    "  --hse-startup TIME      crystal start-up time until HSERDY (default 500us)\n"
    "  --pin PA0=1@2ms,0@5ms   drive an input: LEVEL@TIME steps, LEVEL 0, 1 or z (released)\n"
    "  --watch PD14,PA0        print each change of these pins as 'TIME PIN=LEVEL'\n"
    "  --vcd FILE              record every pin as a VCD file\n"
    "  --summary FILE          write a JSON summary of the run at the end\n"
    "  --seed N                seed for the board's random sources\n"
    "  --float-level 0|1       what an undriven input reads (default 0)\n"
    "  --quiet                 no closing report on standard error\n";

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

} // namespace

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
            (arg == "--for" ? options.duration : options.hse_startup.emplace()) = *time;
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
    return options;
}

} // namespace f4sim
