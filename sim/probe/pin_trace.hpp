// Every level change of every pin as it happens, with its time: what a logic analyser on all pins
// would see. The trace keeps each pin's level and the running figures a scope would show, so its
// memory stays the same however long the board runs; the changes themselves go to listeners (the
// --watch printer, the VCD writer) and are kept only on request (tests that look back at them).
#pragma once

#include <array>
#include <cstddef>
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

// Figures a scope would show for one pin over the run.
struct PinMeasurement {
    int edges = 0; // changes between low and high, a released pin counting as the level it reads
    std::optional<Picos> first_edge;
    std::optional<double> frequency_hz; // from whole periods (rising edge to rising edge)
    std::optional<double> period_s, high_s, duty;
};

class PinTrace {
public:
    PinTrace();

    void record(Picos time, PinId pin, Level level);
    void set_initial(PinId pin, Level level);
    // What an input nobody drives reads: a released pin's edges are counted at that level (at 0 when
    // it reads at random, Level::Floating).
    void set_floating_level(Level level) {
        floating_level_ = level;
    }

    Level level(PinId pin) const {
        return levels_[pin.index()];
    }
    PinMeasurement measure(PinId pin) const;
    // The level at instant `t`, after every change up to and including it (needs the history).
    Level level_at(PinId pin, Picos t) const;

    // Keeps every change from now on, for changes() and changes_of(). Memory then grows with the
    // number of changes, so only tests and short fixed runs ask for it.
    void keep_history() {
        keep_history_ = true;
    }
    // Throw std::logic_error unless keep_history() was called.
    const std::vector<PinChange> &changes() const;
    std::vector<PinChange> changes_of(PinId pin) const;

    // Live listeners (the command's --watch printer, the VCD writer), called with each change.
    std::vector<std::function<void(const PinChange &)>> listeners;

private:
    // The running measurement of one pin.
    struct Meter {
        std::optional<Level> seen; // the logic level last seen (a released pin: the floating level)
        int edges = 0;
        std::optional<Picos> first_edge, first_rise, last_rise, rise;
        Picos high_total = 0;
        int periods = 0, highs = 0;
        void observe(Picos time, Level level);
    };

    Level logic_level(Level level) const {
        if (level != Level::Floating)
            return level;
        return floating_level_ == Level::High ? Level::High : Level::Low;
    }

    std::array<Level, kPinCount> levels_, initial_;
    std::array<Meter, kPinCount> meters_;
    Level floating_level_ = Level::Low;
    bool keep_history_ = false;
    std::vector<PinChange> changes_;
};

} // namespace f4sim
