// Writes pin changes as a Value Change Dump for GTKWave, one wire per pin, and the two DAC outputs
// as real-valued signals in volts beside them, as the changes happen (nothing is kept in memory).
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../periph/dac.hpp"
#include "output_file.hpp"
#include "pin_trace.hpp"

namespace f4sim {

// The signals a VCD holds: pins, and DAC_OUT1 / DAC_OUT2.
struct VcdSignals {
    std::vector<PinId> pins;
    std::array<bool, 2> dac{false, false};
};

// "PD12,PD13,DAC_OUT2" (pins as on the package, DAC_OUT1 and DAC_OUT2); the error names the bad one.
std::optional<VcdSignals> parse_vcd_signals(const std::string &text, std::string &error);

class VcdWriter {
public:
    // `tick` is the file's time unit: 1, 10 or 100 of s, ms, us, ns or ps (see parse_vcd_tick).
    // Changes closer together than a tick share its time stamp. A coarse tick keeps the files
    // small for viewers that sample at the tick rate; the board's own instants stay exact.
    // `signals` chooses what is recorded; without it, every pin that changed during the run and
    // each DAC output that was ever on (the changes then wait in a temporary file until the end,
    // when the header can name them). Throws std::runtime_error when a file cannot be written.
    VcdWriter(const std::string &path, const PinTrace &initial, Picos tick = kDefaultTick,
              std::optional<VcdSignals> signals = std::nullopt);
    ~VcdWriter();
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    void change(const PinChange &change);
    // A channel that is off is unknown (NaN, the real's "x"), not 0 V.
    void analog(const DacOutputChange &change);
    // Ends the dump at `end` and puts the file in place; throws std::runtime_error on a write error.
    void finish(Picos end);

    static constexpr Picos kDefaultTick = 1000; // 1 ns

private:
    static constexpr int kSignals = kPinCount + 2; // the pins, then DAC_OUT1 and DAC_OUT2
    void header(const std::array<bool, kSignals> &chosen);
    void record(Picos time, int signal, const std::string &value);
    void emit(const std::string &line);
    void copy_held_changes();

    OutputFile out_;
    Picos tick_;
    Picos last_stamp_ = -1;
    std::array<Level, kPinCount> initial_;
    std::array<bool, kSignals> chosen_{}; // what is written (all, while changes are held back)
    std::array<bool, kSignals> moved_{};
    std::array<bool, 2> dac_on_{false, false};
    std::FILE *held_ = nullptr; // the changes of a run whose signals are known only at its end
};

// "1ns", "100ps", "10us", ...: the time units a VCD header can name; nothing for anything else.
std::optional<Picos> parse_vcd_tick(const std::string &text);

} // namespace f4sim
