// What the outside world puts on an analog input pin: a constant voltage, a converter code, or a
// waveform over time. The board's analog supply and reference are VDDA = VREF+ = 3.0 V.
#pragma once

#include <optional>
#include <string>

#include "../core/time.hpp"

namespace f4sim {

constexpr double kVref = 3.0;

struct AnalogSource {
    enum class Kind { Volts, Code, Ramp, Sine };
    Kind kind = Kind::Volts;
    double low = 0, high = 0; // Volts: `low` is the voltage; Ramp and Sine swing from `low` to `high`
    unsigned code = 0;        // Code: the 12-bit code it stands for
    Picos period = 0;         // Ramp and Sine

    // The voltage at instant `t`. A ramp climbs from `low` to `high` over each period and starts over
    // (a sawtooth); a sine swings between them around their middle, rising through it at t = 0.
    double volts_at(Picos t) const;
};

// The result an ideal converter of `bits` bits gives for `volts`: the nearest step of VREF+ / 2^bits,
// clamped to 0 .. 2^bits - 1.
unsigned volts_to_code(double volts, int bits);

// "1.65V", "1650mV", "code:2048", "ramp:0V..3V/10ms", "sine:0.5V..2.5V/1ms". Nothing, with `error`
// saying what is wrong, for anything else.
std::optional<AnalogSource> parse_analog_source(const std::string &text, std::string &error);
std::string describe(const AnalogSource &source);

} // namespace f4sim
