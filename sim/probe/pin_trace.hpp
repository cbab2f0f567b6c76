// Every level change of every pin, with its time: what a logic analyser on all pins would record.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "../board/pins.hpp"
#include "../core/time.hpp"

namespace f4sim {

struct PinChange {
    Picos time;
    PinId pin;
    Level level;
};

// Figures a scope would show for one pin over the recorded span.
struct PinMeasurement {
    int edges = 0; // changes between low and high
    std::optional<Picos> first_edge;
    std::optional<double> frequency_hz; // from whole periods (rising edge to rising edge)
    std::optional<double> period_s, high_s, duty;
};

class PinTrace {
public:
    PinTrace() {
        levels_.fill(Level::Floating);
        initial_.fill(Level::Floating);
    }

    void record(Picos time, PinId pin, Level level);
    void set_initial(PinId pin, Level level) {
        levels_[pin.index()] = initial_[pin.index()] = level;
    }
    // The level at instant `t`: after every change up to and including `t`.
    Level level_at(PinId pin, Picos t) const;

    Level level(PinId pin) const {
        return levels_[pin.index()];
    }
    const std::vector<PinChange> &changes() const {
        return changes_;
    }
    std::vector<PinChange> changes_of(PinId pin) const;
    PinMeasurement measure(PinId pin) const;

    // Live listeners (the command's --watch printer, the VCD writer).
    std::vector<std::function<void(const PinChange &)>> listeners;

private:
    std::array<Level, kPinCount> levels_, initial_;
    std::vector<PinChange> changes_;
};

} // namespace f4sim
