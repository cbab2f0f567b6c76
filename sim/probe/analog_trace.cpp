#include "analog_trace.hpp"

namespace f4sim {

namespace {
// Whole periods may differ by this fraction and still count as one repeating wave (the timestamps
// of a wave paced by a timer differ by a picosecond of rounding at most).
constexpr double kPeriodTolerance = 1e-3;
} // namespace

AnalogTrace::AnalogTrace(Dac &dac) {
    for (int channel = 1; channel <= 2; ++channel)
        if (dac.enabled(channel))
            record({0, channel, dac.output_code(channel), dac.volts(channel), true});
    dac.listeners.push_back([this](const DacOutputChange &change) { record(change); });
}

void AnalogTrace::extend_range(Channel &c, uint16_t code, double volts) {
    if (!c.seen) {
        c.seen = true;
        c.min = c.max = code;
        c.min_v = c.max_v = volts;
        return;
    }
    if (code >= c.min && code <= c.max)
        return;
    if (code < c.min) {
        c.min = code;
        c.min_v = volts;
    } else {
        c.max = code;
        c.max_v = volts;
    }
    c.crossings = 0; // the middle moved: count again from here
}

void AnalogTrace::record(const DacOutputChange &change) {
    Channel &c = channels_[change.channel - 1];
    const bool was_on = c.on;
    const uint16_t previous = c.last;
    c.on = change.enabled;
    c.last = change.code;
    if (!c.on) {
        c.crossings = 0; // a wave that stops and starts again is measured afresh
        return;
    }
    extend_range(c, change.code, change.volts);
    // An upward crossing of the middle of the range, compared in doubled codes to stay in integers.
    const unsigned middle = unsigned{c.min} + c.max;
    if (!was_on || !(2u * previous < middle && 2u * change.code >= middle))
        return;
    if (c.crossings > 0) {
        const Picos interval = change.time - c.last_crossing;
        c.shortest = c.crossings == 1 ? interval : std::min(c.shortest, interval);
        c.longest = c.crossings == 1 ? interval : std::max(c.longest, interval);
    } else {
        c.first_crossing = change.time;
    }
    c.last_crossing = change.time;
    ++c.crossings;
}

AnalogMeasurement AnalogTrace::measure(int channel) const {
    const Channel &c = channels_[channel - 1];
    AnalogMeasurement m;
    m.enabled_ever = c.seen;
    if (!c.seen)
        return m;
    m.min_code = c.min;
    m.max_code = c.max;
    m.last_code = c.last;
    m.min_v = c.min_v;
    m.max_v = c.max_v;
    const int periods = c.crossings - 1;
    if (periods >= 2 &&
        static_cast<double>(c.longest - c.shortest) <= kPeriodTolerance * static_cast<double>(c.longest))
        m.frequency_hz = periods / to_seconds(c.last_crossing - c.first_crossing);
    return m;
}

} // namespace f4sim
