// f4sim tour: every image found in the firmware folder, run briefly with the stimulus a user would
// apply, one row each of a table: what the image promises, what the board measured, and whether
// that keeps the promise; optionally a picture of each run.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "../board/board.hpp"
#include "../core/thumb.hpp"
#include "../periph/adc.hpp"
#include "../periph/dac.hpp"
#include "../periph/usart.hpp"
#include "../probe/analog_trace.hpp"
#include "../probe/follow.hpp"
#include "../probe/output_file.hpp"
#include "../probe/plot.hpp"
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

// What to draw of a run: these pins (and every DAC output that was on) over this window.
struct Picture {
    std::vector<PinId> pins;
    PlotWindow window;
};

// What an image promises (with the stimulus it got), what the board measured, and whether the
// measurement keeps the promise.
struct Outcome {
    std::string promise, measured;
    bool ok;
    Picture picture;
};

constexpr PinId kTx3{2, 10}, kRx3{2, 11};

// printf into a std::string.
template <typename... Args> std::string text(const char *format, Args... args) {
    char buffer[320];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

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
    Outcome outcome{"PD14 follows every change of PA0 (a press with contact bounce, a tap, a second press)",
                    "",
                    false,
                    {{button, led}, {kMs, 14 * kMs}}};
    const FollowResult result = follow(board.trace(), button, led, kMs);
    if (result.followed == 0) {
        outcome.measured =
            "PA0 changed " + std::to_string(result.input_changes) + " times, PD14 followed none of them";
        return outcome;
    }
    const double cycles = to_seconds(result.worst_delay) * static_cast<double>(board.clocks().hclk);
    outcome.measured =
        text("PA0 changed %d times, PD14 followed %d of them, worst delay %s (%.0f cycles)",
             result.input_changes, result.followed, format_duration(result.worst_delay).c_str(), cycles);
    outcome.ok = result.input_changes > 0 && result.followed == result.input_changes;
    return outcome;
}

// The text of the data frames in `bytes` (breaks carry none).
std::string text_of(const std::vector<UartByte> &bytes) {
    std::string text;
    for (const UartByte &byte : bytes)
        if (!byte.framing_error)
            text += static_cast<char>(byte.value & 0xFF);
    return text;
}

// A measured line rate within 1 % of the console's 19200 baud (a receiver copes with 2 % or more).
bool console_rate(double baud) {
    return std::fabs(baud - 19200.0) < 192.0;
}

Outcome lineecho(Board &board) {
    const std::string line = "hello\r";
    Usart &console = board.usart(3);
    console.send(line, 3 * kMs);
    board.run_until(20 * kMs);
    Outcome outcome{json_string(line) + " typed at 3 ms on USART3 comes back as \"hello\" at 19200 baud",
                    "no echo",
                    false,
                    {{kRx3, kTx3}, {2 * kMs, 10 * kMs}}};
    const auto &echo = console.transmitted();
    if (echo.empty())
        return outcome;
    outcome.measured =
        text("echoed %s (%zu bytes) from %.3f to %.3f ms at %.1f baud", json_string(text_of(echo)).c_str(),
             echo.size(), to_seconds(echo.front().start) * 1e3, to_seconds(echo.back().end) * 1e3,
             echo.back().baud);
    outcome.ok = text_of(echo) == "hello" && console_rate(echo.back().baud);
    return outcome;
}

Outcome greeter(Board &board) {
    board.run_until(20 * kMs);
    Outcome outcome{"\"Hello DMA!!\" (11 bytes) once on USART3 by DMA at 19200 baud, then the line idle",
                    "nothing sent on USART3",
                    false,
                    {{kTx3}, {0, 8 * kMs}}};
    const auto &sent = board.usart(3).transmitted();
    if (sent.empty())
        return outcome;
    const auto edges = board.trace().changes_of(board.usart(3).tx_pin());
    const bool idle =
        !edges.empty() && edges.back().time <= sent.back().end && edges.back().level == Level::High;
    outcome.measured =
        text("sent %s (%zu bytes) from %.3f ms, %.3f ms in all at %.1f baud, %s",
             json_string(text_of(sent)).c_str(), sent.size(), to_seconds(sent.front().start) * 1e3,
             to_seconds(sent.back().end - sent.front().start) * 1e3, sent.back().baud,
             idle ? "then idle" : "and the line did not stay idle");
    outcome.ok = text_of(sent) == "Hello DMA!!" && console_rate(sent.back().baud) && idle;
    return outcome;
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
    const Picos end = 2 * kMs;
    board.run_until(end);
    // The last two periods of 9.524 us.
    Outcome outcome{"PA0-PA5 at 105 kHz, high 1/10/20/30/40/50 slots of 95.24 ns; PA6-PA15 never driven",
                    "",
                    false,
                    {{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}, {end - 20 * kUs, end}}};
    std::string slots;
    double frequency = 0;
    for (int n = 0; n < 6; ++n) {
        const Period p = last_period(board.trace(), {0, n});
        if (p.period == 0) {
            outcome.measured = "PA" + std::to_string(n) + " does not pulse";
            return outcome;
        }
        frequency = 1.0 / to_seconds(p.period);
        slots += (n ? "/" : "") + std::to_string(std::lround(to_seconds(p.high) * 10.5e6));
    }
    int others = 0;
    for (int n = 6; n < 16; ++n)
        others += static_cast<int>(board.trace().changes_of({0, n}).size());
    outcome.measured = text("PA0-PA5 at %.1f Hz, high %s slots, PA6-PA15 %s", frequency, slots.c_str(),
                            others ? "moved" : "never driven");
    outcome.ok = std::fabs(frequency - 105000.0) < 0.5 && slots == "1/10/20/30/40/50" && others == 0;
    return outcome;
}

Outcome dimmer(Board &board) {
    Picos started = 0;
    board.on_access = note_start(0x40000800, started);
    board.run_until(20 * kMs);
    board.on_access = nullptr;
    Outcome outcome{"PD12 and PD13 at 821.11 Hz (1023 counts of 1/840000 s), high 500 and 10 counts; both "
                    "low for the first 1023 counts",
                    "PD12/PD13 do not pulse",
                    false,
                    {{{3, 12}, {3, 13}}, {0, 4400 * kUs}}};
    const Period p12 = last_period(board.trace(), {3, 12}), p13 = last_period(board.trace(), {3, 13});
    if (p12.period == 0 || p13.period == 0)
        return outcome;
    Picos first_rise = 0;
    for (const PinChange &change : board.trace().changes_of({3, 12}))
        if (change.level == Level::High && first_rise == 0)
            first_rise = change.time;
    const double count = 1.0 / 840000;
    outcome.measured =
        text("PD12 %.2f Hz high %.0f counts, PD13 %.2f Hz high %.0f counts, first rise %.0f counts "
             "after the start",
             1.0 / to_seconds(p12.period), to_seconds(p12.high) / count, 1.0 / to_seconds(p13.period),
             to_seconds(p13.high) / count, to_seconds(first_rise - started) / count);
    const auto counts_are = [count](Picos span, double n) {
        return std::fabs(to_seconds(span) / count - n) < 0.01;
    };
    outcome.ok = counts_are(p12.period, 1023) && counts_are(p13.period, 1023) && counts_are(p12.high, 500) &&
                 counts_are(p13.high, 10) && counts_are(first_rise - started, 1023);
    return outcome;
}

Outcome blinker(Board &board) {
    Picos started = 0;
    board.on_access = note_start(0x40000000, started);
    board.run_until(2500 * kMs);
    board.on_access = nullptr;
    Outcome outcome{"PD14 toggles about 400 ms after TIM2 starts, then every 500 ms",
                    "",
                    false,
                    {{{3, 14}}, {0, 2500 * kMs}}};
    const auto toggles = board.trace().changes_of({3, 14});
    if (toggles.size() < 4) {
        outcome.measured =
            "PD14 toggled " + std::to_string(toggles.size() > 0 ? toggles.size() - 1 : 0) + " times in 2.5 s";
        return outcome;
    }
    const double first_ms = to_seconds(toggles[1].time - started) * 1e3;
    const double every_ms =
        to_seconds(toggles.back().time - toggles[1].time) * 1e3 / static_cast<double>(toggles.size() - 2);
    outcome.measured =
        text("first toggle %.3f ms after TIM2 started, then every %.3f ms, %zu toggles in 2.5 s", first_ms,
             every_ms, toggles.size() - 1);
    outcome.ok = first_ms >= 400.0 && first_ms < 400.01 && std::fabs(every_ms - 500.0) < 0.001;
    return outcome;
}

// How long the image's Delay(count) busy-waits at `hclk`: count passes of its loop (the backward
// conditional branch in Delay and what it branches over), each as many cycles as the core's cycle
// model charges: one an instruction in the simple model; the instructions' costs and the taken
// branch's refill in the M4 model (its flash lines stay in the ART after the first pass). 0 when the
// image has no such loop.
double busy_wait_seconds(Board &board, uint64_t count, uint64_t hclk) {
    const auto delay = board.image().symbol("Delay");
    if (!delay || hclk == 0)
        return 0;
    auto halfword = [&board](uint32_t at) {
        uint16_t value = 0;
        if (const uint8_t *host = board.memory().host(at, 2))
            std::memcpy(&value, host, 2);
        return value;
    };
    const bool m4 = board.cpu().cycle_model() == CycleModel::M4;
    const uint32_t start = delay->address & ~1u, end = start + delay->size;
    for (uint32_t at = start; at + 2 <= end; at += thumb::length(halfword(at))) {
        const uint16_t first = halfword(at);
        if ((first & 0xF000) != 0xD000 || (first & 0x0F00) >= 0x0E00)
            continue; // not a 16-bit conditional branch
        const uint32_t target = at + 4 + static_cast<uint32_t>(static_cast<int8_t>(first & 0xFF) * 2);
        if (target < start || target > at)
            continue;
        uint64_t cycles = m4 ? thumb::branch_refill(target, halfword(target), false) : 0;
        thumb::CostWalk walk{m4};
        for (uint32_t pc = target; pc <= at; pc += thumb::length(halfword(pc)))
            cycles += walk.next(halfword(pc), halfword(pc + 2));
        return static_cast<double>(count * cycles) / static_cast<double>(hclk);
    }
    return 0;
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
    const Expected a = expected_report(pa1), b = expected_report(pa2);
    const std::string expected = std::to_string(a.value) + " ; " + std::to_string(b.value);
    // Delay(100000000) comes first, at 168 MHz.
    const double wait = busy_wait_seconds(board, 100000000, 168'000'000);
    Outcome outcome{text("PA1 at %.2f V and PA2 at %.2f V reported as \"%s\" (codes %u, %u) after a "
                         "%.1f s busy-wait",
                         pa1, pa2, expected.c_str(), a.code, b.code, wait),
                    "no report line within " + format_time(static_cast<Picos>((wait + 2) * 1e12)) + " s",
                    false,
                    {{kTx3}, {0, 0}}};
    Picos at = 0;
    const std::string line = first_report(board, static_cast<Picos>((wait + 2) * 1e12), at);
    if (line.empty())
        return outcome;
    outcome.measured =
        text("sent \"%s\" at %.3f s (%llu conversions of ADC3 by then)", line.c_str(), to_seconds(at),
             static_cast<unsigned long long>(board.adc().stats(3).conversions));
    outcome.ok = line == expected && std::fabs(to_seconds(at) - wait) < 0.1;
    outcome.picture.window = {at - kMs, at + 7 * kMs};
    return outcome;
}

Outcome monovolt(Board &board) {
    const double pa1 = 1.65;
    board.set_analog({0, 1}, AnalogSource{AnalogSource::Kind::Volts, pa1});
    const Expected e = expected_report(pa1);
    Outcome outcome{
        text("PA1 at %.2f V reported as \"%d\" (code %u), within 2 ms of reset", pa1, e.value, e.code),
        "no report line within 50 ms",
        false,
        {{kTx3}, {0, 5 * kMs}}};
    Picos at = 0;
    const std::string line = first_report(board, 50 * kMs, at);
    if (line.empty())
        return outcome;
    outcome.measured = text("sent \"%s\" at %.3f ms", line.c_str(), to_seconds(at) * 1e3);
    outcome.ok = line == std::to_string(e.value) && at < 2 * kMs;
    return outcome;
}

// The first few numbers, one per line; a busy-wait separates them.
Outcome dicethrow(Board &board) {
    constexpr size_t kWanted = 3;
    const Usart &console = board.usart(3);
    std::vector<std::string> numbers;
    std::vector<Picos> ends;
    bool well_formed = true;
    size_t seen = 0;
    std::string line;
    // Delay(50000000) after each line, at 168 MHz; then the next word and its line, a few ms.
    const double wait = busy_wait_seconds(board, 50000000, 168'000'000);
    const Picos limit = static_cast<Picos>((kWanted * wait + 1) * 1e12);
    while (numbers.size() < kWanted && board.now() < limit) {
        board.run_for(10 * kMs);
        const auto &sent = console.transmitted();
        for (; seen < sent.size(); ++seen) {
            line += static_cast<char>(sent[seen].value & 0xFF);
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\n\r") == 0) {
                const std::string digits = line.substr(0, line.size() - 2);
                well_formed = well_formed && !digits.empty() && digits.size() <= 4 &&
                              digits.find_first_not_of("0123456789") == std::string::npos &&
                              std::stoi(digits) <= 1023;
                numbers.push_back(digits);
                ends.push_back(sent[seen].end);
                line.clear();
            }
        }
    }
    Outcome outcome{text("a number from the RNG, 0 to 1023 and LF CR, about every %.1f s", wait),
                    "no number on USART3 within " + format_time(board.now()) + " s",
                    false,
                    {{kTx3}, {0, 5 * kMs}}};
    if (numbers.empty())
        return outcome;
    std::string list, times;
    bool spaced = true; // every line about a busy-wait after the one before
    for (size_t i = 0; i < numbers.size(); ++i) {
        list += (i ? ", " : "") + numbers[i];
        times += text("%s%.3f", i ? ", " : "", to_seconds(ends[i]));
        spaced = spaced && (i == 0 || std::fabs(to_seconds(ends[i] - ends[i - 1]) - wait) < 0.1);
    }
    outcome.measured =
        "printed " + list + " (lines done at " + times + " s), " +
        (well_formed ? "each 0 to 1023 followed by LF CR" : "NOT all 0 to 1023 followed by LF CR");
    outcome.ok = well_formed && spaced && numbers.size() == kWanted;
    return outcome;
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
    const double apb1_ns = 1e9 / 42e6; // one clock of the 42 MHz APB1 the clock set-up promises
    Outcome outcome{"PA5 on at code 0, then code 1500 of 4095 (1.0989 V) one APB1 clock (23.8 ns) after the "
                    "write, held",
                    "DAC channel 2 did not come on and take a level (" + std::to_string(changes.size()) +
                        " changes)",
                    false,
                    {{}, {0, 2 * kMs}}};
    if (changes.size() < 2 || written < 0)
        return outcome;
    const DacOutputChange &on = changes.front(), &level = changes.back();
    const double delay_ns = to_seconds(level.time - written) * 1e9;
    outcome.measured =
        text("on at code %u from %.3f ms, then code %u = %.4f V %.1f ns after the write; %zu changes "
             "in 10 ms",
             on.code, to_seconds(on.time) * 1e3, level.code, level.volts, delay_ns, changes.size());
    outcome.ok =
        on.code == 0 && level.code == 1500 && changes.size() == 2 && std::fabs(delay_ns - apb1_ns) < 0.05;
    return outcome;
}

Outcome wavetable(Board &board) {
    AnalogTrace analog(board.dac());
    const Picos end = 20 * kMs;
    const auto changes = dac2_changes(board, end);
    const AnalogMeasurement m = analog.measure(2);
    Outcome outcome{
        "a sine on PA5 at 932.17 Hz, codes 0..4095, the table's samples in order from entry 0, one "
        "every 2816 timer clocks",
        "no repeating wave on PA5 (" + std::to_string(changes.size()) + " changes)",
        false,
        {{}, {end - 3 * kMs, end}}};
    if (changes.size() < 3 || !m.frequency_hz)
        return outcome;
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
    outcome.measured =
        text("%.2f Hz, codes %u..%u, %zu of %zu samples in table order from entry 0, one every %.1f "
             "timer clocks",
             *m.frequency_hz, m.min_code, m.max_code, in_order, changes.size() - 1, timer_clocks);
    outcome.ok = in_order == changes.size() - 1 && std::fabs(*m.frequency_hz - 932.17) < 0.005 &&
                 m.min_code == 0 && m.max_code == 4095 && std::fabs(timer_clocks - 2816) < 0.05;
    return outcome;
}

struct TourStop {
    const char *image;
    std::function<Outcome(Board &)> show;
};

// `text` folded into lines of at most `width` characters at spaces (a longer word stands alone).
std::vector<std::string> folded(const std::string &text, size_t width) {
    std::vector<std::string> lines(1);
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (!lines.back().empty() && lines.back().size() + 1 + word.size() > width)
            lines.emplace_back();
        lines.back() += (lines.back().empty() ? "" : " ") + word;
    }
    return lines;
}

// The table: image, promise, measured, result; long cells wrap within their column.
constexpr size_t kImageWidth = 10, kPromiseWidth = 38, kMeasuredWidth = 42;

void print_row(const std::string &image, const std::string &promise, const std::string &measured,
               const std::string &result) {
    const auto p = folded(promise, kPromiseWidth), m = folded(measured, kMeasuredWidth);
    for (size_t i = 0; i < std::max(p.size(), m.size()); ++i) {
        const std::string row =
            text("%-*s  %-*s  %-*s  %s", static_cast<int>(kImageWidth), i ? "" : image.c_str(),
                 static_cast<int>(kPromiseWidth), i < p.size() ? p[i].c_str() : "",
                 static_cast<int>(kMeasuredWidth), i < m.size() ? m[i].c_str() : "", i ? "" : result.c_str());
        std::printf("%s\n", row.substr(0, row.find_last_not_of(' ') + 1).c_str());
    }
}

// A finding of the board below its image's row, across the promise and measured columns.
void print_note(const std::string &note) {
    const auto lines = folded(note, kPromiseWidth + 2 + kMeasuredWidth);
    for (size_t i = 0; i < lines.size(); ++i)
        std::printf("%-*s  %s%s\n", static_cast<int>(kImageWidth), "", i ? "  " : "", lines[i].c_str());
}

// Draws `outcome`'s picture of the run into `folder`; false (and a line on standard error) when the
// file cannot be written.
bool draw(const Board &board, const DacRecording &dac, const Outcome &outcome, const std::string &folder,
          const std::string &image, std::vector<std::string> &drawn) {
    try {
        OutputFile file(folder + "/" + image + ".svg");
        PlotWindow window = outcome.picture.window;
        window.to = std::min(window.to, board.now());
        if (window.to <= window.from)
            window = {0, board.now()};
        file.write(plot_svg(board.trace(), outcome.picture.pins, dac.used(), window, image + ".elf"));
        file.commit();
        drawn.push_back(image + ".svg");
        return true;
    } catch (const std::runtime_error &error) {
        std::fprintf(stderr, "f4sim: %s\n", error.what());
        return false;
    }
}

} // namespace

int tour_command(const std::string &folder, const std::string &pictures) {
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        std::fprintf(stderr, "f4sim: %s: %s\n", folder.c_str(),
                     errno == ENOENT ? "no such folder (build the images first: make)" : "not a folder");
        return 2;
    }
    if (!pictures.empty()) {
        std::error_code error;
        std::filesystem::create_directories(pictures, error);
        if (error || !std::filesystem::is_directory(pictures)) {
            std::fprintf(stderr, "f4sim: --pictures %s: %s\n", pictures.c_str(),
                         error ? error.message().c_str() : "not a folder");
            return 2;
        }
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
    bool pictures_ok = true;
    std::vector<std::string> drawn;
    for (const TourStop &stop : stops) {
        const std::string path = folder + "/" + stop.image + ".elf";
        if (!exists(path))
            continue;
        if (shown++ == 0) {
            print_row("image", "promise", "measured", "result");
            print_row(std::string(kImageWidth, '-'), std::string(kPromiseWidth, '-'),
                      std::string(kMeasuredWidth, '-'), "------");
        }
        try {
            const ElfImage image = ElfImage::load_file(path);
            Board board(image);
            // The tour's runs are short and fixed, and its rows look back at the changes.
            board.trace().keep_history();
            for (int n = 1; n <= 6; ++n)
                board.usart(n).keep_frames();
            const DacRecording dac(board.dac());
            const Outcome outcome = stop.show(board);
            const Cpu::State state = board.cpu().state();
            const bool cpu_ok = state != Cpu::State::Faulted && state != Cpu::State::Locked;
            print_row(stop.image, outcome.promise, outcome.measured, outcome.ok && cpu_ok ? "pass" : "FAIL");
            if (!cpu_ok)
                print_note(std::string("cpu ") + (state == Cpu::State::Faulted ? "faulted" : "locked up") +
                           " at " + board.describe(board.cpu().pc()));
            for (const auto &note : board.notes())
                print_note("note: " + note);
            for (const auto &warning : board.warnings())
                print_note("warning: " + warning);
            failed += !(outcome.ok && cpu_ok);
            if (!pictures.empty())
                pictures_ok = draw(board, dac, outcome, pictures, stop.image, drawn) && pictures_ok;
        } catch (const ImageError &error) {
            print_row(stop.image, "", std::string("not run: ") + error.what(), "FAIL");
            ++failed;
        } catch (const BusError &error) {
            print_row(stop.image, "", std::string("not run: ") + error.what(), "FAIL");
            ++failed;
        }
    }
    if (shown == 0) {
        std::fprintf(stderr, "f4sim: no images in %s\n", folder.c_str());
        return 2;
    }
    if (!drawn.empty()) {
        std::string names;
        for (const std::string &name : drawn)
            names += (names.empty() ? "" : ", ") + name;
        for (const std::string &line : folded("Pictures of these runs in " + pictures + "/: " + names,
                                              kImageWidth + kPromiseWidth + kMeasuredWidth + 10))
            std::printf("%s\n", line.c_str());
    }
    if (failed > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "f4sim: %d of %d images did not keep their promise\n", failed, shown);
        return 1;
    }
    return pictures_ok ? 0 : 2;
}

} // namespace f4sim
