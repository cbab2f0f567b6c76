// A logic analyser's picture of a run as SVG: one trace per pin over a window of time, a time axis
// with units, each trace labelled with its pin and the figures measured over the window, serial
// lines decoded into their bytes, and the DAC outputs as scope traces.
//
// The picture keeps only what its pixels can show (PlotRecording): a pin's changes a pixel or more
// apart exactly, closer ones merged into a band that carries their count, and likewise an analog
// output's samples. Its memory and the SVG's size therefore stay the same however long the run.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "../periph/dac.hpp"
#include "pin_trace.hpp"

namespace f4sim {

struct PlotWindow {
    Picos from = 0, to = 0;
};

// An analog output as a scope shows it: each sample's voltage holds until the next; NaN means the
// output is off (not drawn).
struct AnalogSeries {
    std::string label; // "DAC2 PA5"
    std::vector<std::pair<Picos, double>> samples;
};

// Each change of the two DAC outputs as a scope trace (NaN while a channel is off), for a picture
// drawn from a short run's whole history (the tour). Listens to the DAC from construction on, so it
// stays where it was made.
class DacRecording {
public:
    explicit DacRecording(Dac &dac);
    DacRecording(const DacRecording &) = delete;
    DacRecording &operator=(const DacRecording &) = delete;
    // The channels that were ever on.
    std::vector<AnalogSeries> used() const;

private:
    std::vector<AnalogSeries> series_;
};

// What a picture of a window keeps of a run, fed with the changes as they happen.
class PlotRecording {
public:
    // The resolution kept: twice the picture's width in pixels.
    static constexpr int kColumns = 1280;

    // `window.to` may be kNever: the window then ends where the run does (the resolution is kept by
    // halving it each time the run grows past twice the span kept so far).
    explicit PlotRecording(PlotWindow window);
    void set_initial(PinId pin, Level level);
    void pin(const PinChange &change);
    // An analog trace; the first two are DAC_OUT1 and DAC_OUT2 when fed by dac().
    int add_analog(const std::string &label);
    void analog(int track, Picos time, double volts); // NaN: off
    void dac(const DacOutputChange &change);          // onto tracks 0 and 1, which it adds first
    // The frequency of an analog trace over the whole run, for a window too short to measure it.
    void set_run_frequency(int track, std::optional<double> hz);

    // A pin's changes (or, for a band, the first and last of several) with the levels around them.
    struct Mark {
        Picos first, last;
        long long changes; // 1: one change, exactly at `first`
        Level before, after;
    };
    // An analog trace's samples: one exact sample, or the range of several within a column.
    struct Step {
        Picos first, last;
        long long samples; // 1: one sample, at `first`, of `volts`
        double volts;      // the last sample's
        double low, high;  // of the samples that were on
    };
    struct PinTrack {
        Level level = Level::Floating, at_start = Level::Floating;
        bool moved = false; // changed at all during the run
        std::vector<Mark> marks;
        // Running figures of the window.
        std::optional<Level> seen;
        int edges = 0, periods = 0, highs = 0, rises = 0;
        std::optional<Picos> first_rise, last_rise, rise, raw_rise;
        Picos high_total = 0, shortest_rise = kNever, longest_rise = 0;
        Picos high_time = 0, high_since = 0; // share of the window spent high
        std::vector<Level> levels;           // while there are no edges: each level it went through
    };
    struct AnalogTrack {
        std::string label;
        double volts = NAN, at_start = NAN;
        bool ever_on = false;
        std::vector<Step> steps;
        std::optional<double> run_frequency_hz;
    };

    PlotWindow window() const {
        return window_;
    }
    // The window ending at `end` when it was open, or cut at `end` when the run stopped inside it.
    PlotWindow window_until(Picos end) const;
    const PinTrack &track(PinId pin) const {
        return pins_[pin.index()];
    }
    const std::vector<AnalogTrack> &analog_tracks() const {
        return analog_;
    }
    // The pins that changed during the run, in package order.
    std::vector<PinId> moved() const;
    // Bytes it holds (for the measurement of its memory).
    size_t held_bytes() const;

private:
    long long column(Picos time) const;
    void grow(Picos time);
    bool inside(Picos time);

    PlotWindow window_;
    bool open_;
    Picos span_;
    std::array<PinTrack, kPinCount> pins_;
    std::vector<AnalogTrack> analog_;
};

// The picture as an SVG document. Each pin's trace is a <path data-pin="PD14"> through its driven
// levels (a floating stretch leaves a gap there and is drawn in a dashed <path data-floating="PD14">
// at mid height); a band of changes closer than a pixel is a <rect data-band-of="PD14"
// data-changes="N">. Each byte decoded on a serial line is a <text data-byte-of="PC10"
// data-byte="104"> above its frame. Each analog trace is a <polyline data-analog="LABEL"
// data-y0=".." data-y3v=".."> (the y of 0 V and of 3 V; one polyline per span the output is on).
// x maps to time through the root's data-from-ps, data-to-ps, data-x0 and data-x1 attributes.
std::string plot_svg(const PlotRecording &recording, const std::vector<PinId> &pins, PlotWindow window,
                     const std::string &title);
// The same from a trace that kept its history, and analog series with every sample.
std::string plot_svg(const PinTrace &trace, const std::vector<PinId> &pins,
                     const std::vector<AnalogSeries> &analog, PlotWindow window, const std::string &title);

// Range and, for a repeating wave, frequency of an analog output over the window.
std::string analog_figures(const AnalogSeries &series, PlotWindow window);

// What the picture writes beside a trace: the decoded text of a serial line; frequency, duty and
// high time of a periodic signal; else the edges and share of time high, or the levels it held.
std::string plot_figures(const PinTrace &trace, PinId pin, PlotWindow window);

// A serial line (8 data bits, no parity, one stop bit, idle high) as a logic analyser decodes it.
struct SerialFrame {
    Picos start;
    unsigned char byte;
};
struct SerialDecode {
    double baud;
    Picos bit; // the bit time measured
    std::vector<SerialFrame> frames;
};
// The frames on a pin's changes (each a time and the level after it, `before` the level before the
// first), when they are those of such a line: every change on a bit boundary of one bit time, the
// stop bits high, no low longer than a frame. Nothing otherwise.
std::optional<SerialDecode> decode_serial(const std::vector<std::pair<Picos, Level>> &changes, Level before,
                                          Picos end);

} // namespace f4sim
