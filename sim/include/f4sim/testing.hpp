// Tests for your own firmware on the virtual board: load an ELF, drive its inputs, run it for a time
// or until something happens, and read what its pins, memory and serial ports did.
//
//     #include <f4sim/testing.hpp>
//     using namespace f4sim::literals;
//     f4sim::TestBoard board("pushlight.elf");
//     board.drive("PA0", f4sim::Level::High, 2_ms);
//     auto lit = board.run_until_pin("PD14", f4sim::Level::High, 10_ms); // the instant PD14 rose
//
// Link the CMake target f4sim::testing (find_package(f4sim)). Board, the class underneath, stays
// reachable through board() for anything this header does not wrap.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "periph/dac.hpp"
#include "periph/usart.hpp"
#include "probe/analog_trace.hpp"
#include "probe/summary.hpp"
#include "probe/uart_tally.hpp"

namespace f4sim {

// A simulated instant or span as a test holds it: picoseconds (a Picos either way round), printed by
// GoogleTest as seconds ("1.000005952 s"). Differences and sums of times stay times.
struct Time {
    Picos ps = 0;
    constexpr Time() = default;
    constexpr Time(Picos picos) : ps(picos) {}
    constexpr operator Picos() const {
        return ps;
    }
};
constexpr Time operator-(Time a, Time b) {
    return Time(a.ps - b.ps);
}
constexpr Time operator-(Time a, Picos b) {
    return Time(a.ps - b);
}
constexpr Time operator-(Picos a, Time b) {
    return Time(a - b.ps);
}
constexpr Time operator+(Time a, Time b) {
    return Time(a.ps + b.ps);
}
constexpr Time operator+(Time a, Picos b) {
    return Time(a.ps + b);
}
constexpr Time operator+(Picos a, Time b) {
    return Time(a + b.ps);
}

// "1.000005952 s": nanoseconds, or every picosecond when the time has a part below one.
inline std::string time_text(Picos t) {
    const bool negative = t < 0;
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(t) : static_cast<unsigned long long>(t);
    char text[48];
    if (magnitude % 1000 == 0)
        std::snprintf(text, sizeof text, "%s%llu.%09llu s", negative ? "-" : "",
                      magnitude / 1'000'000'000'000ULL, magnitude % 1'000'000'000'000ULL / 1000);
    else
        std::snprintf(text, sizeof text, "%s%llu.%012llu s", negative ? "-" : "",
                      magnitude / 1'000'000'000'000ULL, magnitude % 1'000'000'000'000ULL);
    return text;
}
inline std::ostream &operator<<(std::ostream &out, Time t) {
    return out << time_text(t.ps);
}
// GoogleTest's printer, found by argument-dependent lookup (Level's is beside it, in board/pins.hpp).
inline void PrintTo(Time t, std::ostream *out) {
    *out << time_text(t.ps);
}

// Time literals in simulated picoseconds: 5_ms, 250_us, 1_s.
namespace literals {
constexpr Time operator""_s(unsigned long long n) {
    return Time(static_cast<Picos>(n) * kPicosPerSecond);
}
constexpr Time operator""_ms(unsigned long long n) {
    return Time(static_cast<Picos>(n) * 1'000'000'000);
}
constexpr Time operator""_us(unsigned long long n) {
    return Time(static_cast<Picos>(n) * 1'000'000);
}
constexpr Time operator""_ns(unsigned long long n) {
    return Time(static_cast<Picos>(n) * 1'000);
}
} // namespace literals

class TestBoard {
public:
    // Throws ImageError with a one-line reason when the file is not an image for this board.
    explicit TestBoard(const std::string &elf_path, BoardConfig config = {})
        : path_(elf_path), image_(std::make_unique<ElfImage>(ElfImage::load_file(elf_path))),
          board_(std::make_unique<Board>(*image_, config)), tallies_(std::make_unique<UartTallies>(*board_)),
          dac_trace_(std::make_unique<AnalogTrace>(board_->dac())) {
        // Every pin change and serial frame is kept (a test's runs are short).
        board_->trace().keep_history();
        for (int usart = 1; usart <= 6; ++usart)
            board_->usart(usart).keep_frames();
    }

    Board &board() {
        return *board_;
    }
    Board *operator->() {
        return board_.get();
    }
    // The ELF file as loaded: its symbols, sections and entry point.
    const ElfImage &image() const {
        return *image_;
    }
    Time now() const {
        return board_->now();
    }

    // ---- inputs ----------------------------------------------------------------------------
    // Drives `pin` ("PA0") to `level` now, or at the absolute instant `at`; Level::Floating releases it.
    void drive(const std::string &pin, Level level, std::optional<Time> at = std::nullopt) {
        const PinId id = pin_of(pin);
        if (at)
            board_->drive_at(id, level, *at);
        else
            board_->drive(id, level);
    }
    // An analog input: a voltage on `pin` ("PA1") from now on, or any source f4sim run's --analog
    // takes ("ramp:0V..3V/10ms", "code:2048"); VREF+ is 3.0 V.
    void set_analog(const std::string &pin, double volts) {
        AnalogSource source;
        source.low = volts;
        board_->set_analog(pin_of(pin), source);
    }
    void set_analog(const std::string &pin, const std::string &source) {
        std::string error;
        const auto parsed = parse_analog_source(source, error);
        if (!parsed)
            throw std::invalid_argument("analog source \"" + source + "\": " + error);
        board_->set_analog(pin_of(pin), *parsed);
    }
    // Types `text` on USART`usart`'s receive line at the line's own rate, from now or from `at`.
    void send_serial(const std::string &text, int usart = 3, std::optional<Time> at = std::nullopt) {
        board_->usart(usart).send(text, at.value_or(now()).ps);
    }

    // ---- running ---------------------------------------------------------------------------
    void run_for(Picos span) {
        board_->run_for(span);
    }
    // Runs until `done()` holds, looked at every `poll` of simulated time, for at most `timeout`.
    // Returns the time it was first seen to hold, or nothing when the timeout passed first.
    std::optional<Time> run_until(const std::function<bool()> &done, Picos timeout, Picos poll = 10'000'000) {
        const Picos end = now() + timeout;
        while (!done()) {
            if (now() >= end || board_->cpu().exited()) // exited: by semihosting, nothing runs any more
                return std::nullopt;
            board_->run_until(std::min(end, board_->now() + poll));
        }
        return now();
    }
    // Runs until `pin` shows `level` (at once if it already does); returns the exact instant of
    // the change from the pin trace, or nothing after `timeout`.
    std::optional<Time> run_until_pin(const std::string &pin, Level level, Picos timeout) {
        const PinId id = pin_of(pin);
        const Picos start = now();
        if (board_->level(id) == level)
            return start;
        if (!run_until([&] { return board_->level(id) == level; }, timeout))
            return std::nullopt;
        const auto changes = board_->trace().changes_of(id);
        for (auto change = changes.rbegin(); change != changes.rend(); ++change)
            if (change->level == level && change->time >= start)
                return change->time;
        return now();
    }
    // Runs until USART`usart` has sent `text` (anywhere in what it sent); returns the end of the
    // stop bit of its last byte, or nothing after `timeout`.
    std::optional<Time> run_until_serial(const std::string &text, Picos timeout, int usart = 3) {
        if (!run_until([&] { return serial_output(usart).find(text) != std::string::npos; }, timeout))
            return std::nullopt;
        const auto &bytes = board_->usart(usart).transmitted();
        const size_t at = serial_output(usart).find(text) + text.size() - 1;
        size_t data = 0;
        for (const UartByte &byte : bytes)
            if (!byte.framing_error && data++ == at)
                return byte.end;
        return now();
    }
    // Runs until the 32-bit word at `symbol` holds `value`.
    std::optional<Time> run_until_symbol(const std::string &symbol, uint32_t value, Picos timeout) {
        const uint32_t address = board_->symbol_address(symbol);
        return run_until([&] { return board_->read32(address) == value; }, timeout);
    }

    // ---- outputs ---------------------------------------------------------------------------
    Level pin(const std::string &pin) const {
        return board_->level(pin_of(pin));
    }
    // Every change of `pin` so far, with its time; and a scope's figures for it.
    std::vector<PinChange> changes(const std::string &pin) const {
        return board_->trace().changes_of(pin_of(pin));
    }
    PinMeasurement measure(const std::string &pin) const {
        return board_->trace().measure(pin_of(pin));
    }
    uint32_t read32(uint32_t address) {
        return board_->read32(address);
    }
    uint32_t word(const std::string &symbol, uint32_t index = 0) {
        return board_->read32(board_->symbol_address(symbol) + 4 * index);
    }
    std::vector<uint8_t> bytes(const std::string &symbol, uint32_t length) {
        return board_->read_bytes(board_->symbol_address(symbol), length);
    }
    // A DAC output (channel 1 on PA4, 2 on PA5): its voltage now, and a scope's figures over the run.
    double dac_volts(int channel) const {
        return board_->dac().volts(channel);
    }
    AnalogMeasurement measure_dac(int channel) const {
        return dac_trace_->measure(channel);
    }
    // What USART`usart` sent, as a terminal shows it (breaks left out).
    std::string serial_output(int usart = 3) {
        std::string text;
        for (const UartByte &byte : board_->usart(usart).transmitted())
            if (!byte.framing_error)
                text += static_cast<char>(byte.value & 0xFF);
        return text;
    }
    // The run's JSON summary, as `f4sim run --summary` writes it.
    std::string summary() {
        return summary_json(*board_, {path_, 0.0, *tallies_, *dac_trace_});
    }
    const std::vector<std::string> &warnings() const {
        return board_->warnings();
    }

private:
    static PinId pin_of(const std::string &name) {
        const auto id = parse_pin(name);
        if (!id)
            throw std::invalid_argument("not a pin name: \"" + name + "\" (PA0 to PI15)");
        return *id;
    }

    std::string path_;
    std::unique_ptr<ElfImage> image_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<UartTallies> tallies_;
    std::unique_ptr<AnalogTrace> dac_trace_;
};

} // namespace f4sim
