// What a scope on the DAC outputs would show: for each channel, its current code and voltage and the
// figures of the span it was on (range, last value, frequency of a repeating wave). The figures are
// kept up to date as the output changes, so the trace holds no history however long the run; a caller
// that wants every value subscribes to the DAC's changes itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "../periph/dac.hpp"

namespace f4sim {

struct AnalogMeasurement {
    bool enabled_ever = false; // the channel was on at some point (the other fields count only then)
    uint16_t min_code = 0, max_code = 0, last_code = 0;
    double min_v = 0, max_v = 0;
    // From the mid-range crossings of at least two whole periods of equal length; empty for a level,
    // a one-off change or an output that does not repeat.
    std::optional<double> frequency_hz;
};

class AnalogTrace {
public:
    // Follows `dac` from now on. The trace must outlive every later run of the board.
    explicit AnalogTrace(Dac &dac);
    AnalogTrace(const AnalogTrace &) = delete;
    AnalogTrace &operator=(const AnalogTrace &) = delete;

    // Channel 1 or 2.
    AnalogMeasurement measure(int channel) const;
    void record(const DacOutputChange &change);

private:
    struct Channel {
        bool on = false, seen = false;
        uint16_t min = 0, max = 0, last = 0;
        double min_v = 0, max_v = 0;
        // Upward crossings of the middle of the range seen so far; restarted whenever the range grows.
        int crossings = 0;
        Picos first_crossing = 0, last_crossing = 0;
        Picos shortest = 0, longest = 0; // between successive crossings
    };
    void extend_range(Channel &c, uint16_t code, double volts);
    std::array<Channel, 2> channels_;
};

} // namespace f4sim
