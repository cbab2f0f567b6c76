// f4sim tour: every image found in the firmware folder, run briefly with the stimulus a user would
// apply, one line each saying what it did, measured on the board.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "../board/board.hpp"
#include "../periph/adc.hpp"
#include "../periph/dac.hpp"
#include "../periph/usart.hpp"
#include "../probe/analog_trace.hpp"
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

Outcome pulsebank(Board &board) {
    board.run_until(2 * kMs);
    std::string slots;
    double frequency = 0;
    for (int n = 0; n < 6; ++n) {
        const Period p = last_period(board.trace(), {0, n});
        if (p.period == 0)
            return {"PA" + std::to_string(n) + " does not pulse", false};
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
    return {text, std::fabs(frequency - 105000.0) < 0.5 && slots == "1/10/20/30/40/50" && others == 0};
}

Outcome dimmer(Board &board) {
    Picos started = 0;
    board.on_access = note_start(0x40000800, started);
    board.run_until(20 * kMs);
    const Period p12 = last_period(board.trace(), {3, 12}), p13 = last_period(board.trace(), {3, 13});
    if (p12.period == 0 || p13.period == 0)
        return {"PD12/PD13 do not pulse", false};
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
    const auto counts_are = [count](Picos span, double n) {
        return std::fabs(to_seconds(span) / count - n) < 0.01;
    };
    return {text, counts_are(p12.period, 1023) && counts_are(p13.period, 1023) && counts_are(p12.high, 500) &&
                      counts_are(p13.high, 10) && counts_are(first_rise - started, 1023)};
}

Outcome blinker(Board &board) {
    Picos started = 0;
    board.on_access = note_start(0x40000000, started);
    board.run_until(2500 * kMs);
    const auto toggles = board.trace().changes_of({3, 14});
    if (toggles.size() < 4)
        return {"PD14 toggled " + std::to_string(toggles.size() > 0 ? toggles.size() - 1 : 0) + " times",
                false};
    char text[220];
    std::snprintf(text, sizeof text,
                  "PD14 first toggle %.3f ms after TIM2 started (promised about 400 ms), then every %.3f ms "
                  "(promised 500 ms), %zu toggles in 2.5 s",
                  to_seconds(toggles[1].time - started) * 1e3,
                  to_seconds(toggles.back().time - toggles[1].time) * 1e3 /
                      static_cast<double>(toggles.size() - 2),
                  toggles.size() - 1);
    const double first_ms = to_seconds(toggles[1].time - started) * 1e3;
    const double every_ms =
        to_seconds(toggles.back().time - toggles[1].time) * 1e3 / static_cast<double>(toggles.size() - 2);
    return {text, first_ms >= 400.0 && first_ms < 400.01 && std::fabs(every_ms - 500.0) < 0.001};
}

// What an analog report line should say for `volts` on a pin: the ideal 12-bit code, scaled to 0..2954.
struct Expected {
    unsigned code;
    int value;
};
Expected expected_report(double volts) {
    const unsigned code = volts_to_code(volts, 12);
    return {code, static_cast<int>(code * 2954 / 4095)};
}

// The first report line on USART3 (without its "\n\r"), waiting for it up to `limit`.
std::string first_report(Board &board, Picos limit, Picos &sent_at) {
    while (board.now() < limit) {
        board.run_for(10 * kMs);
        const auto &sent = board.usart(3).transmitted();
        const std::string text = text_of(sent);
        const size_t end = text.find("\n\r");
        if (end != std::string::npos) {
            sent_at = sent.front().start;
            return text.substr(0, end);
        }
    }
    return "";
}

Outcome dualvolt(Board &board) {
    const double pa1 = 2.5, pa2 = 0.75;
    board.set_analog({0, 1}, AnalogSource{AnalogSource::Kind::Volts, pa1});
    board.set_analog({0, 2}, AnalogSource{AnalogSource::Kind::Volts, pa2});
    Picos at = 0;
    const std::string line = first_report(board, 5 * kPicosPerSecond, at);
    const Expected a = expected_report(pa1), b = expected_report(pa2);
    char text[240];
    std::snprintf(text, sizeof text,
                  "PA1 %.2f V, PA2 %.2f V: sent \"%s\" at %.3f s after its busy-wait, expected \"%d ; %d\" "
                  "(codes %u, %u; %llu conversions of ADC3 by then)",
                  pa1, pa2, line.c_str(), to_seconds(at), a.value, b.value, a.code, b.code,
                  static_cast<unsigned long long>(board.adc().stats(3).conversions));
    if (line.empty())
        return {"PA1 and PA2 set, but no report line within 5 s", false};
    return {text, line == std::to_string(a.value) + " ; " + std::to_string(b.value)};
}

Outcome monovolt(Board &board) {
    const double pa1 = 1.65;
    board.set_analog({0, 1}, AnalogSource{AnalogSource::Kind::Volts, pa1});
    Picos at = 0;
    const std::string line = first_report(board, 50 * kMs, at);
    const Expected e = expected_report(pa1);
    char text[200];
    std::snprintf(text, sizeof text, "PA1 %.2f V: sent \"%s\" at %.3f ms, expected \"%d\" (code %u)", pa1,
                  line.c_str(), to_seconds(at) * 1e3, e.value, e.code);
    if (line.empty())
        return {"PA1 set, but no report line within 50 ms", false};
    return {text, line == std::to_string(e.value)};
}

// The first few numbers, one per line; a busy-wait of about 1.5 s separates them.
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

// Every change of DAC channel 2's output over a run of `span` (the board must not run after this).
std::vector<DacOutputChange> dac2_changes(Board &board, Picos span) {
    std::vector<DacOutputChange> changes;
    board.dac().listeners.push_back([&changes](const DacOutputChange &change) {
        if (change.channel == 2)
            changes.push_back(change);
    });
    board.run_until(span);
    board.dac().listeners.pop_back();
    return changes;
}

Outcome levelset(Board &board) {
    constexpr uint32_t kDhr12r2 = 0x40007414;
    Picos written = -1; // main's write of the level
    board.on_access = [&written](const BusAccess &access) {
        if (access.write && access.address == kDhr12r2 && access.value == 1500)
            written = access.time;
    };
    const auto changes = dac2_changes(board, 10 * kMs);
    board.on_access = nullptr;
    if (changes.size() < 2 || written < 0)
        return {"DAC channel 2 did not come on and take a level (" + std::to_string(changes.size()) +
                    " changes)",
                false};
    const DacOutputChange &on = changes.front(), &level = changes.back();
    const double apb1_ns = 1e9 / static_cast<double>(board.clocks().pclk1);
    char text[260];
    std::snprintf(
        text, sizeof text,
        "PA5 on at code %u from %.3f ms, then code %u = %.4f V (promised 1500 of 4095) %.1f ns after "
        "the write (promised 1 APB1 clock, %.1f ns); %zu changes in 10 ms",
        on.code, to_seconds(on.time) * 1e3, level.code, level.volts, to_seconds(level.time - written) * 1e9,
        apb1_ns, changes.size());
    return {text, level.code == 1500};
}

Outcome wavetable(Board &board) {
    AnalogTrace analog(board.dac());
    const auto changes = dac2_changes(board, 20 * kMs);
    const AnalogMeasurement m = analog.measure(2);
    if (changes.size() < 3 || !m.frequency_hz)
        return {"no repeating wave on PA5 (" + std::to_string(changes.size()) + " changes)", false};
    // The output after the channel came on, against the table in flash: entry 0 first, then in order.
    const auto table = board.read_bytes(board.symbol_address("Sine12bit"), 64);
    size_t in_order = 0;
    for (size_t i = 1; i < changes.size(); ++i) {
        const size_t entry = 2 * ((i - 1) % 32);
        if (changes[i].code != (table[entry] | table[entry + 1] << 8))
            break;
        ++in_order;
    }
    const double sample_s =
        to_seconds(changes.back().time - changes[1].time) / static_cast<double>(changes.size() - 2);
    const double timer_clocks = sample_s * static_cast<double>(board.clocks().apb1_timer);
    char text[300];
    std::snprintf(
        text, sizeof text,
        "PA5 sine at %.2f Hz (promised 932.17), codes %u..%u (promised 0..4095), one sample every %.1f "
        "timer clocks (promised 2816); %zu of %zu samples in table order from entry 0",
        *m.frequency_hz, m.min_code, m.max_code, timer_clocks, in_order, changes.size() - 1);
    return {text, in_order == changes.size() - 1};
}

struct TourStop {
    const char *image;
    std::function<Outcome(Board &)> show;
};

} // namespace

int tour_command(const std::string &folder) {
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        std::fprintf(stderr, "f4sim: %s: %s\n", folder.c_str(),
                     errno == ENOENT ? "no such folder (build the images first: make)" : "not a folder");
        return 2;
    }
    // One stop a line, so that stops added on different branches merge cleanly.
    const TourStop stops[] = {
        {"pushlight", pushlight}, //
        {"lineecho", lineecho},   //
        {"greeter", greeter},     //
        {"dicethrow", dicethrow}, //
        {"pulsebank", pulsebank}, //
        {"wavetable", wavetable}, //
        {"levelset", levelset},   //
        {"dimmer", dimmer},       //
        {"blinker", blinker},     //
        {"monovolt", monovolt},   //
        {"dualvolt", dualvolt},   //
    };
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
