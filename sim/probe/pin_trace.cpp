#include "pin_trace.hpp"

#include <stdexcept>

namespace f4sim {

PinTrace::PinTrace() {
    levels_.fill(Level::Floating);
    initial_.fill(Level::Floating);
}

void PinTrace::set_initial(PinId pin, Level level) {
    levels_[pin.index()] = initial_[pin.index()] = level;
    meters_[pin.index()].seen.reset();
}

void PinTrace::record(Picos time, PinId pin, Level level) {
    Level &current = levels_[pin.index()];
    if (current == level)
        return;
    Meter &meter = meters_[pin.index()];
    // A pin's figures start from the level it had when the run started.
    if (!meter.seen)
        meter.seen = logic_level(current);
    current = level;
    meter.observe(time, logic_level(level));
    const PinChange change{time, pin, level};
    if (keep_history_)
        changes_.push_back(change);
    for (auto &listener : listeners)
        listener(change);
}

void PinTrace::Meter::observe(Picos time, Level level) {
    if (level == *seen)
        return;
    seen = level;
    ++edges;
    if (!first_edge)
        first_edge = time;
    if (level == Level::High) {
        if (!first_rise)
            first_rise = time;
        else
            ++periods;
        last_rise = rise = time;
    } else if (rise) {
        high_total += time - *rise;
        ++highs;
        rise.reset();
    }
}

const std::vector<PinChange> &PinTrace::changes() const {
    if (!keep_history_)
        throw std::logic_error("the pin trace keeps no history: call keep_history() before running");
    return changes_;
}

Level PinTrace::level_at(PinId pin, Picos t) const {
    Level level = initial_[pin.index()];
    for (const auto &change : changes()) {
        if (change.time > t)
            break;
        if (change.pin == pin)
            level = change.level;
    }
    return level;
}

std::vector<PinChange> PinTrace::changes_of(PinId pin) const {
    std::vector<PinChange> result;
    for (const auto &change : changes())
        if (change.pin == pin)
            result.push_back(change);
    return result;
}

PinMeasurement PinTrace::measure(PinId pin) const {
    const Meter &meter = meters_[pin.index()];
    PinMeasurement m;
    m.edges = meter.edges;
    m.first_edge = meter.first_edge;
    if (meter.periods > 0) {
        const double period = to_seconds(*meter.last_rise - *meter.first_rise) / meter.periods;
        m.period_s = period;
        m.frequency_hz = 1.0 / period;
        if (meter.highs > 0) {
            m.high_s = to_seconds(meter.high_total) / meter.highs;
            m.duty = *m.high_s / period;
        }
    }
    return m;
}

} // namespace f4sim
