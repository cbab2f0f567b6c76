// f4sim tour: every image found in the firmware folder, run briefly with the stimulus a user would
// apply, one line each saying what it did, measured on the board.
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "../board/board.hpp"
#include "../probe/follow.hpp"
#include "commands.hpp"

namespace f4sim {

namespace {

constexpr Picos kMs = 1'000'000'000, kUs = 1'000'000;

bool exists(const std::string &path) {
    return std::ifstream(path).good();
}

std::string pushlight(Board &board) {
    const PinId button{0, 0}, led{3, 14};
    // A press with contact bounce, a clean release, a short tap and a second press.
    const Picos steps[][2] = {{2 * kMs, 1},
                              {2 * kMs + 30 * kUs, 0},
                              {2 * kMs + 60 * kUs, 1},
                              {5 * kMs, 0},
                              {7 * kMs, 1},
                              {7 * kMs + 2 * kUs, 0},
                              {9 * kMs, 1},
                              {12 * kMs, 0}};
    board.drive(button, Level::Low);
    for (const auto &step : steps)
        board.drive_at(button, step[1] ? Level::High : Level::Low, step[0]);
    board.run_until(14 * kMs);
    const FollowResult result = follow(board.trace(), button, led, kMs);
    const double cycles = to_seconds(result.worst_delay) * static_cast<double>(board.clocks().hclk);
    char line[200];
    std::snprintf(line, sizeof line,
                  "PA0 changed %d times, PD14 followed %d of them, worst delay %s s (%.0f cycles)",
                  result.input_changes, result.followed, format_time(result.worst_delay).c_str(), cycles);
    return line;
}

struct TourStop {
    const char *image;
    std::function<std::string(Board &)> show;
};

} // namespace

int tour_command(const std::vector<std::string> &args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "f4sim: usage: f4sim tour FIRMWARE_DIR\n");
        return 2;
    }
    const TourStop stops[] = {{"pushlight", pushlight}};
    int shown = 0;
    for (const TourStop &stop : stops) {
        const std::string path = args[0] + "/" + stop.image + ".elf";
        if (!exists(path))
            continue;
        try {
            const ElfImage image = ElfImage::load_file(path);
            Board board(image);
            const std::string line = stop.show(board);
            std::printf("%-10s %s\n", stop.image, line.c_str());
            for (const auto &warning : board.warnings())
                std::printf("%-10s   warning: %s\n", "", warning.c_str());
        } catch (const ImageError &error) {
            std::printf("%-10s not run: %s\n", stop.image, error.what());
        }
        ++shown;
    }
    if (shown == 0) {
        std::fprintf(stderr, "f4sim: no images in %s\n", args[0].c_str());
        return 2;
    }
    return 0;
}

} // namespace f4sim
