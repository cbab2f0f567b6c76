// f4sim tour: every image found in the firmware folder, run briefly with the stimulus a user would
// apply, one line each saying what it did, measured on the board.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../board/board.hpp"
#include "../periph/usart.hpp"
#include "../probe/follow.hpp"
#include "../probe/summary.hpp"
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

// The text of the data frames in `bytes` (breaks carry none).
std::string text_of(const std::vector<UartByte> &bytes) {
    std::string text;
    for (const UartByte &byte : bytes)
        if (!byte.framing_error)
            text += static_cast<char>(byte.value & 0xFF);
    return text;
}

std::string lineecho(Board &board) {
    const std::string line = "hello\r";
    Usart &console = board.usart(3);
    console.send(line, 3 * kMs);
    board.run_until(20 * kMs);
    const auto &echo = console.transmitted();
    if (echo.empty())
        return "sent " + json_string(line) + " at 3 ms on USART3: no echo";
    char text[200];
    std::snprintf(text, sizeof text,
                  "sent %s at 3 ms on USART3, echoed %s (%zu bytes) from %.3f to %.3f ms at %.1f baud",
                  json_string(line).c_str(), json_string(text_of(echo)).c_str(), echo.size(),
                  to_seconds(echo.front().start) * 1e3, to_seconds(echo.back().end) * 1e3, echo.back().baud);
    return text;
}

std::string greeter(Board &board) {
    board.run_until(20 * kMs);
    const auto &sent = board.usart(3).transmitted();
    if (sent.empty())
        return "nothing sent on USART3";
    const auto edges = board.trace().changes_of(board.usart(3).tx_pin());
    const bool idle =
        !edges.empty() && edges.back().time <= sent.back().end && edges.back().level == Level::High;
    char text[220];
    std::snprintf(text, sizeof text,
                  "sent %s (%zu bytes) on USART3 by DMA from %.3f ms, %.3f ms in all at %.1f baud, %s",
                  json_string(text_of(sent)).c_str(), sent.size(), to_seconds(sent.front().start) * 1e3,
                  to_seconds(sent.back().end - sent.front().start) * 1e3, sent.back().baud,
                  idle ? "then idle" : "and the line did not stay idle");
    return text;
}

// The last whole period of a pin's trace: rise to rise, and the high time within it.
struct Period {
    Picos period = 0, high = 0;
};
Period last_period(const PinTrace &trace, PinId pin) {
    const auto changes = trace.changes_of(pin);
    Period p;
    std::optional<Picos> rise, previous_rise;
    for (const PinChange &change : changes) {
        if (change.level == Level::High) {
            previous_rise = rise;
            rise = change.time;
        } else if (change.level == Level::Low && rise && previous_rise) {
            p.period = *rise - *previous_rise;
            p.high = change.time - *rise;
        }
    }
    return p;
}

// Time of the first write that sets CEN in a timer's CR1.
std::function<void(const BusAccess &)> note_start(uint32_t cr1, Picos &started) {
    return [cr1, &started](const BusAccess &access) {
        if (access.write && access.address == cr1 && (access.value & 1) && started == 0)
            started = access.time;
    };
}

std::string pulsebank(Board &board) {
    board.run_until(2 * kMs);
    std::string slots;
    double frequency = 0;
    for (int n = 0; n < 6; ++n) {
        const Period p = last_period(board.trace(), {0, n});
        if (p.period == 0)
            return "PA" + std::to_string(n) + " does not pulse";
        frequency = 1.0 / to_seconds(p.period);
        slots += (n ? "/" : "") + std::to_string(std::lround(to_seconds(p.high) * 10.5e6));
    }
    int others = 0;
    for (int n = 6; n < 16; ++n)
        others += static_cast<int>(board.trace().changes_of({0, n}).size());
    char text[220];
    std::snprintf(
        text, sizeof text,
        "PA0-PA5 at %.1f Hz (promised 105 kHz), high %s slots of 95.24 ns (promised 1/10/20/30/40/50), "
        "PA6-PA15 %s",
        frequency, slots.c_str(), others ? "moved" : "never driven");
    return text;
}

std::string dimmer(Board &board) {
    Picos started = 0;
    board.on_access = note_start(0x40000800, started);
    board.run_until(20 * kMs);
    const Period p12 = last_period(board.trace(), {3, 12}), p13 = last_period(board.trace(), {3, 13});
    if (p12.period == 0 || p13.period == 0)
        return "PD12/PD13 do not pulse";
    const auto first12 = board.trace().changes_of({3, 12});
    Picos first_rise = 0;
    for (const PinChange &change : first12)
        if (change.level == Level::High && first_rise == 0)
            first_rise = change.time;
    const double count = 1.0 / 840000;
    char text[260];
    std::snprintf(
        text, sizeof text,
        "PD12 %.2f Hz high %.0f counts, PD13 %.2f Hz high %.0f counts (promised 821.11 Hz, 500 and 10 "
        "counts), first rise %.0f counts after the start (promised 1023)",
        1.0 / to_seconds(p12.period), to_seconds(p12.high) / count, 1.0 / to_seconds(p13.period),
        to_seconds(p13.high) / count, to_seconds(first_rise - started) / count);
    return text;
}

std::string blinker(Board &board) {
    Picos started = 0;
    board.on_access = note_start(0x40000000, started);
    board.run_until(2500 * kMs);
    const auto toggles = board.trace().changes_of({3, 14});
    if (toggles.size() < 4)
        return "PD14 toggled " + std::to_string(toggles.size() > 0 ? toggles.size() - 1 : 0) + " times";
    char text[220];
    std::snprintf(text, sizeof text,
                  "PD14 first toggle %.3f ms after TIM2 started (promised about 400 ms), then every %.3f ms "
                  "(promised 500 ms), %zu toggles in 2.5 s",
                  to_seconds(toggles[1].time - started) * 1e3,
                  to_seconds(toggles.back().time - toggles[1].time) * 1e3 /
                      static_cast<double>(toggles.size() - 2),
                  toggles.size() - 1);
    return text;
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
    const TourStop stops[] = {{"pushlight", pushlight}, {"lineecho", lineecho}, {"greeter", greeter},
                              {"pulsebank", pulsebank}, {"dimmer", dimmer},     {"blinker", blinker}};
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
