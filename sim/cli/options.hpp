// The f4sim command line, parsed into what a run needs. Kept apart from main() so tests can feed
// it bad values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../board/pins.hpp"
#include "../core/time.hpp"

namespace f4sim {

struct PinStep {
    Level level;
    Picos at;
};

struct PinStimulus {
    PinId pin;
    std::vector<PinStep> steps;
};

struct RunOptions {
    std::string image;
    Picos duration = kPicosPerSecond;
    bool crystal = true;
    std::optional<Picos> hse_startup;
    std::vector<PinStimulus> pins;
    std::vector<PinId> watch;
    std::string vcd_path, summary_path;
    uint64_t seed = 1;
    Level floating_reads_as = Level::Low;
    bool quiet = false;
};

// The arguments after "run". An error is one line naming the bad argument.
std::variant<RunOptions, std::string> parse_run_options(const std::vector<std::string> &args);

std::optional<PinStimulus> parse_pin_stimulus(const std::string &text);

extern const char *const kUsage;

} // namespace f4sim
