#include "pin_trace.hpp"

namespace f4sim {

void PinTrace::record(Picos time, PinId pin, Level level) {
    if (levels_[pin.index()] == level)
        return;
    levels_[pin.index()] = level;
    changes_.push_back({time, pin, level});
    for (auto &listener : listeners)
        listener(changes_.back());
}

std::vector<PinChange> PinTrace::changes_of(PinId pin) const {
    std::vector<PinChange> result;
    for (const auto &change : changes_)
        if (change.pin == pin)
            result.push_back(change);
    return result;
}

Level PinTrace::level_at(PinId pin, Picos t) const {
    Level level = initial_[pin.index()];
    for (const auto &change : changes_) {
        if (change.time > t)
            break;
        if (change.pin == pin)
            level = change.level;
    }
    return level;
}

PinMeasurement PinTrace::measure(PinId pin) const {
    PinMeasurement m;
    std::optional<Picos> first_rise, last_rise, rise;
    Picos high_total = 0;
    int periods = 0, highs = 0;
    Level previous = initial_[pin.index()];
    for (const auto &change : changes_) {
        if (!(change.pin == pin))
            continue;
        const bool edge = (previous == Level::Low && change.level == Level::High) ||
                          (previous == Level::High && change.level == Level::Low);
        previous = change.level;
        if (!edge)
            continue;
        ++m.edges;
        if (!m.first_edge)
            m.first_edge = change.time;
        if (change.level == Level::High) {
            if (!first_rise)
                first_rise = change.time;
            else
                ++periods;
            last_rise = change.time;
            rise = change.time;
        } else if (rise && periods < 1000000) {
            high_total += change.time - *rise;
            ++highs;
            rise.reset();
        }
    }
    if (periods > 0) {
        const double period = to_seconds(*last_rise - *first_rise) / periods;
        m.period_s = period;
        m.frequency_hz = 1.0 / period;
        if (highs > 0) {
            m.high_s = to_seconds(high_total) / highs;
            m.duty = *m.high_s / period;
        }
    }
    return m;
}

} // namespace f4sim
