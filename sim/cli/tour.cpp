// f4sim tour: every image found in the firmware folder, run briefly with the stimulus a user would
// apply, one line each saying what it did, measured on the board.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "../board/board.hpp"
#include "../periph/usart.hpp"
#include "../probe/follow.hpp"
#include "../probe/summary.hpp"
#include "commands.hpp"
#include "options.hpp"

namespace f4sim {

namespace {

constexpr Picos kMs = 1'000'000'000, kUs = 1'000'000;

bool exists(const std::string &path) {
    return std::ifstream(path).good();
}

// A short duration as a person reads it: "145 ns", "6.1 us", "2.5 ms".
std::string format_duration(Picos t) {
    static const struct {
        const char *unit;
        Picos scale;
    } units[] = {{"s", 1'000'000'000'000}, {"ms", 1'000'000'000}, {"us", 1'000'000}, {"ns", 1'000}};
    for (const auto &u : units)
        if (t >= u.scale || u.scale == 1'000) {
            char text[40];
            std::snprintf(text, sizeof text, "%.3g %s", static_cast<double>(t) / static_cast<double>(u.scale),
                          u.unit);
            return text;
        }
    return "";
}

// What an image did, in one line, and whether that is what it should do.
struct Outcome {
    std::string line;
    bool ok;
};

Outcome pushlight(Board &board) {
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
    const bool all = result.input_changes > 0 && result.followed == result.input_changes;
    if (result.followed == 0)
        return {"PA0 changed " + std::to_string(result.input_changes) + " times, PD14 followed none of them",
                false};
    const double cycles = to_seconds(result.worst_delay) * static_cast<double>(board.clocks().hclk);
    char line[200];
    std::snprintf(line, sizeof line,
                  "PA0 changed %d times, PD14 followed %d of them, worst delay %s (%.0f cycles)",
                  result.input_changes, result.followed, format_duration(result.worst_delay).c_str(), cycles);
    return {line, all};
}

// The text of the data frames in `bytes` (breaks carry none).
std::string text_of(const std::vector<UartByte> &bytes) {
    std::string text;
    for (const UartByte &byte : bytes)
        if (!byte.framing_error)
            text += static_cast<char>(byte.value & 0xFF);
    return text;
}

Outcome lineecho(Board &board) {
    const std::string line = "hello\r";
    Usart &console = board.usart(3);
    console.send(line, 3 * kMs);
    board.run_until(20 * kMs);
    const auto &echo = console.transmitted();
    if (echo.empty())
        return {"sent " + json_string(line) + " at 3 ms on USART3: no echo", false};
    char text[200];
    std::snprintf(text, sizeof text,
                  "sent %s at 3 ms on USART3, echoed %s (%zu bytes) from %.3f to %.3f ms at %.1f baud",
                  json_string(line).c_str(), json_string(text_of(echo)).c_str(), echo.size(),
                  to_seconds(echo.front().start) * 1e3, to_seconds(echo.back().end) * 1e3, echo.back().baud);
    return {text, text_of(echo) == "hello"};
}

Outcome greeter(Board &board) {
    board.run_until(20 * kMs);
    const auto &sent = board.usart(3).transmitted();
    if (sent.empty())
        return {"nothing sent on USART3", false};
    const auto edges = board.trace().changes_of(board.usart(3).tx_pin());
    const bool idle =
        !edges.empty() && edges.back().time <= sent.back().end && edges.back().level == Level::High;
    char text[220];
    std::snprintf(text, sizeof text,
                  "sent %s (%zu bytes) on USART3 by DMA from %.3f ms, %.3f ms in all at %.1f baud, %s",
                  json_string(text_of(sent)).c_str(), sent.size(), to_seconds(sent.front().start) * 1e3,
                  to_seconds(sent.back().end - sent.front().start) * 1e3, sent.back().baud,
                  idle ? "then idle" : "and the line did not stay idle");
    return {text, idle};
}

// The first few numbers, one per line; a busy-wait of about 1.8 s separates them.
Outcome dicethrow(Board &board) {
    constexpr size_t kWanted = 3;
    const Usart &console = board.usart(3);
    std::vector<std::string> numbers;
    std::vector<Picos> ends;
    bool well_formed = true;
    size_t seen = 0;
    std::string line;
    while (numbers.size() < kWanted && board.now() < 6 * kPicosPerSecond) {
        board.run_for(10 * kMs);
        const auto &sent = console.transmitted();
        for (; seen < sent.size(); ++seen) {
            line += static_cast<char>(sent[seen].value & 0xFF);
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\n\r") == 0) {
                const std::string digits = line.substr(0, line.size() - 2);
                well_formed = well_formed && !digits.empty() && digits.size() <= 4 &&
                              digits.find_first_not_of("0123456789") == std::string::npos;
                numbers.push_back(digits);
                ends.push_back(sent[seen].end);
                line.clear();
            }
        }
    }
    if (numbers.empty())
        return {"no number on USART3 within " + format_time(board.now()) + " s", false};
    std::string list, times;
    for (size_t i = 0; i < numbers.size(); ++i) {
        list += (i ? ", " : "") + numbers[i];
        char at[32];
        std::snprintf(at, sizeof at, "%s%.3f", i ? ", " : "", to_seconds(ends[i]));
        times += at;
    }
    return {"printed " + list + " on USART3 (lines done at " + times + " s), " +
                (well_formed ? "each 0 to 1023 followed by LF CR" : "NOT all digits followed by LF CR"),
            well_formed && numbers.size() == kWanted};
}

struct TourStop {
    const char *image;
    std::function<Outcome(Board &)> show;
};

} // namespace

int tour_command(const std::vector<std::string> &args) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() != 1) {
        std::fprintf(stderr, "f4sim: usage: f4sim tour FIRMWARE_DIR\n");
        return 2;
    }
    const std::string &folder = args[0];
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        std::fprintf(stderr, "f4sim: %s: %s\n", folder.c_str(),
                     errno == ENOENT ? "no such folder (build the images first: make)" : "not a folder");
        return 2;
    }
    const TourStop stops[] = {
        {"pushlight", pushlight}, {"lineecho", lineecho}, {"greeter", greeter}, {"dicethrow", dicethrow}};
    int shown = 0, failed = 0;
    for (const TourStop &stop : stops) {
        const std::string path = folder + "/" + stop.image + ".elf";
        if (!exists(path))
            continue;
        ++shown;
        try {
            const ElfImage image = ElfImage::load_file(path);
            Board board(image);
            // The tour's runs are short and fixed, and its lines look back at the changes.
            board.trace().keep_history();
            for (int n = 1; n <= 6; ++n)
                board.usart(n).keep_frames();
            const Outcome outcome = stop.show(board);
            const Cpu::State state = board.cpu().state();
            const bool cpu_ok = state != Cpu::State::Faulted && state != Cpu::State::Locked;
            std::printf("%-10s %s\n", stop.image, outcome.line.c_str());
            if (!cpu_ok)
                std::printf("%-10s   cpu %s at %s\n", "",
                            state == Cpu::State::Faulted ? "faulted" : "locked up",
                            board.describe(board.cpu().pc()).c_str());
            for (const auto &warning : board.warnings())
                std::printf("%-10s   warning: %s\n", "", warning.c_str());
            failed += !(outcome.ok && cpu_ok);
        } catch (const ImageError &error) {
            std::printf("%-10s not run: %s\n", stop.image, error.what());
            ++failed;
        }
    }
    if (shown == 0) {
        std::fprintf(stderr, "f4sim: no images in %s\n", folder.c_str());
        return 2;
    }
    if (failed > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "f4sim: %d of %d images did not do what they should\n", failed, shown);
        return 1;
    }
    return 0;
}

} // namespace f4sim
