// A logic analyser's picture of a run as SVG: one trace per pin over a window of time, a time axis
// with units, each trace labelled with its pin and the figures measured over the window.
#pragma once

#include <cmath>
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

// Each change of the two DAC outputs as a scope trace (NaN while a channel is off), for a picture.
// Listens to the DAC from construction on, so it stays where it was made.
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

// The picture as an SVG document. Each pin's trace is a <polyline data-pin="PD14">, each analog
// one <polyline data-analog="LABEL" data-y0=".." data-y3v=".."> (the y of 0 V and of 3 V; one
// polyline per span the output is on); x maps to time through the root's data-from-ps, data-to-ps,
// data-x0 and data-x1 attributes.
std::string plot_svg(const PinTrace &trace, const std::vector<PinId> &pins,
                     const std::vector<AnalogSeries> &analog, PlotWindow window, const std::string &title);

// Range and, for a repeating wave, frequency of an analog output over the window.
std::string analog_figures(const AnalogSeries &series, PlotWindow window);

// What the picture writes beside a trace: frequency, duty and high time of a periodic signal,
// else the edges and share of time high, or the one level it held.
std::string plot_figures(const PinTrace &trace, PinId pin, PlotWindow window);

} // namespace f4sim
