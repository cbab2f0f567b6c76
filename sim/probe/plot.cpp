#include "plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace f4sim {

DacRecording::DacRecording(Dac &dac) {
    for (int channel = 1; channel <= 2; ++channel)
        series_.push_back({"DAC" + std::to_string(channel) + " " + pin_name(Dac::pin(channel)), {}});
    dac.listeners.push_back([this](const DacOutputChange &change) {
        series_[change.channel - 1].samples.emplace_back(change.time, change.enabled ? change.volts : NAN);
    });
}

std::vector<AnalogSeries> DacRecording::used() const {
    std::vector<AnalogSeries> on;
    for (const AnalogSeries &s : series_)
        if (std::any_of(s.samples.begin(), s.samples.end(),
                        [](const auto &x) { return !std::isnan(x.second); }))
            on.push_back(s);
    return on;
}

namespace {

// Layout, in SVG user units.
constexpr double kLabelWidth = 70, kPlotWidth = 640, kFiguresWidth = 290;
constexpr double kX0 = kLabelWidth, kX1 = kLabelWidth + kPlotWidth;
constexpr double kTitleHeight = 30, kTraceHeight = 44, kSwing = 26, kAxisHeight = 40;
constexpr double kScopeHeight = 84, kScopeSwing = 66, kFullScaleVolts = 3.0;

std::string number(double value, int decimals = 3) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A value in seconds with the unit that keeps it between 1 and 1000: "2.5 ms".
std::string with_unit(double seconds, const char *suffix = "s") {
    static const struct {
        double scale;
        const char *prefix;
    } units[] = {{1, ""}, {1e-3, "m"}, {1e-6, "u"}, {1e-9, "n"}, {1e-12, "p"}};
    if (seconds == 0)
        return std::string("0 ") + suffix;
    // A value that rounds up to 1000 of a unit is shown as 1 of the next one.
    for (const auto &unit : units)
        if (std::fabs(seconds) >= unit.scale * 0.99995 || unit.scale == 1e-12) {
            char text[48];
            std::snprintf(text, sizeof text, "%.4g %s%s", seconds / unit.scale, unit.prefix, suffix);
            return text;
        }
    return "0 s";
}

std::string frequency_text(double hz) {
    char text[48];
    if (hz >= 0.99995e6)
        std::snprintf(text, sizeof text, "%.4g MHz", hz / 1e6);
    else if (hz >= 0.99995e3)
        std::snprintf(text, sizeof text, "%.4g kHz", hz / 1e3);
    else
        std::snprintf(text, sizeof text, "%.4g Hz", hz);
    return text;
}

// A tick step of 1, 2 or 5 times a power of ten giving about eight ticks across the window.
double tick_step(double span_s) {
    const double rough = span_s / 8;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double factor : {1.0, 2.0, 5.0})
        if (factor * power >= rough)
            return factor * power;
    return 10 * power;
}

double level_y(Level level, double top) {
    return level == Level::High ? top : level == Level::Low ? top + kSwing : top + kSwing / 2;
}

// The pin's changes inside the window, replayed onto a trace of its own that starts with the level
// the pin had at the window's start, so its measurement covers exactly the window.
PinTrace windowed(const PinTrace &trace, PinId pin, PlotWindow window) {
    PinTrace part;
    part.keep_history();
    part.set_initial(pin, trace.level_at(pin, window.from));
    for (const PinChange &change : trace.changes_of(pin))
        if (change.time > window.from && change.time <= window.to)
            part.record(change.time, pin, change.level);
    return part;
}

// Whether the rising edges come at one rate (within 2 %): a clock or PWM rather than data or a button.
bool regular(const PinTrace &part, PinId pin) {
    std::vector<Picos> rises;
    Level previous = part.level_at(pin, 0);
    for (const PinChange &change : part.changes()) {
        if (previous == Level::Low && change.level == Level::High)
            rises.push_back(change.time);
        previous = change.level;
    }
    if (rises.size() < 2)
        return false;
    Picos shortest = kNever, longest = 0;
    for (size_t k = 1; k < rises.size(); ++k) {
        shortest = std::min(shortest, rises[k] - rises[k - 1]);
        longest = std::max(longest, rises[k] - rises[k - 1]);
    }
    return static_cast<double>(longest - shortest) <= 0.02 * static_cast<double>(shortest);
}

const char *level_name(Level level) {
    return level == Level::High ? "1" : level == Level::Low ? "0" : "z";
}

} // namespace

std::string plot_figures(const PinTrace &trace, PinId pin, PlotWindow window) {
    const PinTrace part = windowed(trace, pin, window);
    const PinMeasurement m = part.measure(pin);
    if (m.frequency_hz && m.duty && regular(part, pin))
        return frequency_text(*m.frequency_hz) + ", duty " + number(100 * *m.duty, 1) + " %, high " +
               with_unit(*m.high_s);
    const auto changes = part.changes();
    Level level = trace.level_at(pin, window.from);
    if (m.edges == 0) { // never between low and high: the levels it went through
        std::string text = changes.empty() ? std::string("stays ") + level_name(level) : level_name(level);
        for (const PinChange &change : changes)
            text += std::string(", then ") + level_name(change.level);
        return text;
    }
    // Share of the window spent high.
    Picos high = 0, since = window.from;
    for (const PinChange &change : changes) {
        if (level == Level::High)
            high += change.time - since;
        since = change.time;
        level = change.level;
    }
    if (level == Level::High)
        high += window.to - since;
    return std::to_string(m.edges) + (m.edges == 1 ? " edge" : " edges") + ", high " +
           number(100.0 * static_cast<double>(high) / static_cast<double>(window.to - window.from), 1) +
           " % of the time";
}

std::string analog_figures(const AnalogSeries &series, PlotWindow window) {
    // The samples in force during the window: the last one before it, and those inside.
    std::vector<std::pair<Picos, double>> held;
    for (const auto &sample : series.samples) {
        if (sample.first > window.to)
            break;
        if (sample.first <= window.from && !held.empty())
            held.clear();
        held.push_back(sample);
    }
    double low = INFINITY, high = -INFINITY;
    for (const auto &sample : held)
        if (!std::isnan(sample.second)) {
            low = std::min(low, sample.second);
            high = std::max(high, sample.second);
        }
    if (low > high)
        return "off";
    if (high - low < 1e-9)
        return "stays " + number(low) + " V";
    // Upward crossings of the middle; a wave whose crossings come at one rate has a frequency.
    const double middle = (low + high) / 2;
    std::vector<Picos> ups;
    for (size_t k = 1; k < held.size(); ++k)
        if (held[k - 1].second < middle && held[k].second >= middle && held[k].first > window.from)
            ups.push_back(held[k].first);
    std::string text = number(low) + " to " + number(high) + " V";
    if (!std::isnan(held.back().second) && ups.size() < 3)
        text += ", last " + number(held.back().second) + " V";
    if (ups.size() >= 3) {
        Picos shortest = kNever, longest = 0;
        for (size_t k = 1; k < ups.size(); ++k) {
            shortest = std::min(shortest, ups[k] - ups[k - 1]);
            longest = std::max(longest, ups[k] - ups[k - 1]);
        }
        if (static_cast<double>(longest - shortest) <= 0.01 * static_cast<double>(shortest))
            text += ", " + frequency_text(static_cast<double>(ups.size() - 1) /
                                          to_seconds(ups.back() - ups.front()));
    }
    return text;
}

std::string plot_svg(const PinTrace &trace, const std::vector<PinId> &pins,
                     const std::vector<AnalogSeries> &analog, PlotWindow window, const std::string &title) {
    const double span = static_cast<double>(window.to - window.from);
    auto x_of = [&](Picos t) { return kX0 + kPlotWidth * static_cast<double>(t - window.from) / span; };
    const double width = kX1 + kFiguresWidth;
    const double plot_bottom = kTitleHeight + kTraceHeight * static_cast<double>(pins.size()) +
                               kScopeHeight * static_cast<double>(analog.size());
    const double height = plot_bottom + kAxisHeight;

    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(width, 0) << "\" height=\""
        << number(height, 0) << "\" viewBox=\"0 0 " << number(width, 0) << ' ' << number(height, 0)
        << "\" font-family=\"monospace\" font-size=\"12\" data-from-ps=\"" << window.from
        << "\" data-to-ps=\"" << window.to << "\" data-x0=\"" << number(kX0, 0) << "\" data-x1=\""
        << number(kX1, 0) << "\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << number(kX0, 0) << "\" y=\"20\" font-size=\"14\">" << escaped(title) << "</text>\n";

    // Time axis: ticks and grid lines at round steps, labelled from the window's start.
    const double window_s = to_seconds(window.to - window.from), step = tick_step(window_s);
    svg << "<g class=\"axis\" stroke=\"#ccc\">\n";
    for (int i = 0; i * step <= window_s * (1 + 1e-9); ++i) {
        const double x = kX0 + kPlotWidth * (i * step) / window_s;
        svg << "<line x1=\"" << number(x) << "\" y1=\"" << number(kTitleHeight, 0) << "\" x2=\"" << number(x)
            << "\" y2=\"" << number(plot_bottom + 5, 0) << "\"/>\n"
            << "<text x=\"" << number(x) << "\" y=\"" << number(plot_bottom + 20, 0)
            << "\" text-anchor=\"middle\" stroke=\"none\" fill=\"black\">"
            << with_unit(to_seconds(window.from) + i * step) << "</text>\n";
    }
    svg << "<text x=\"" << number(kX1, 0) << "\" y=\"" << number(plot_bottom + 36, 0)
        << "\" text-anchor=\"end\" stroke=\"none\" fill=\"black\">time (" << with_unit(step)
        << " per division)</text>\n</g>\n";

    for (size_t row = 0; row < pins.size(); ++row) {
        const PinId pin = pins[row];
        const double top = kTitleHeight + 8 + kTraceHeight * static_cast<double>(row);
        Level level = trace.level_at(pin, window.from);
        std::string points = number(kX0) + ',' + number(level_y(level, top));
        for (const PinChange &change : trace.changes_of(pin)) {
            if (change.time <= window.from || change.time > window.to)
                continue;
            const std::string x = number(x_of(change.time));
            points += ' ' + x + ',' + number(level_y(level, top)) + ' ' + x + ',' +
                      number(level_y(change.level, top));
            level = change.level;
        }
        points += ' ' + number(kX1) + ',' + number(level_y(level, top));
        svg << "<text x=\"8\" y=\"" << number(top + kSwing / 2 + 4) << "\" font-weight=\"bold\">"
            << pin_name(pin) << "</text>\n"
            << "<polyline data-pin=\"" << pin_name(pin)
            << "\" fill=\"none\" stroke=\"#0a6\" stroke-width=\"1.5\""
            << " points=\"" << points << "\"/>\n"
            << "<text x=\"" << number(kX1 + 10, 0) << "\" y=\"" << number(top + kSwing / 2 + 4) << "\">"
            << escaped(plot_figures(trace, pin, window)) << "</text>\n";
    }
    for (size_t row = 0; row < analog.size(); ++row) {
        const AnalogSeries &series = analog[row];
        const double top = kTitleHeight + kTraceHeight * static_cast<double>(pins.size()) +
                           kScopeHeight * static_cast<double>(row) + 8;
        const double zero = top + kScopeSwing;
        auto y_of = [&](double volts) {
            return zero - kScopeSwing * std::clamp(volts, 0.0, kFullScaleVolts) / kFullScaleVolts;
        };
        svg << "<text x=\"8\" y=\"" << number(top + kScopeSwing / 2 + 4) << "\" font-weight=\"bold\">"
            << escaped(series.label) << "</text>\n"
            << "<text x=\"" << number(kX0 - 4, 0) << "\" y=\"" << number(top + 4)
            << "\" text-anchor=\"end\" font-size=\"9\">3 V</text>\n"
            << "<text x=\"" << number(kX0 - 4, 0) << "\" y=\"" << number(zero + 3)
            << "\" text-anchor=\"end\" font-size=\"9\">0 V</text>\n";
        // One polyline per span the output is on, stepping at each sample.
        std::string points;
        double volts = NAN;
        auto flush = [&] {
            if (!points.empty())
                svg << "<polyline data-analog=\"" << escaped(series.label) << "\" data-y0=\"" << number(zero)
                    << "\" data-y3v=\"" << number(top)
                    << "\" fill=\"none\" stroke=\"#c50\" stroke-width=\"1.2\" points=\"" << points
                    << "\"/>\n";
            points.clear();
        };
        auto point = [&](double x, double v) {
            points += (points.empty() ? "" : " ") + number(x) + ',' + number(y_of(v));
        };
        for (const auto &sample : series.samples)
            if (sample.first <= window.from)
                volts = sample.second;
        if (!std::isnan(volts))
            point(kX0, volts);
        for (const auto &sample : series.samples) {
            if (sample.first <= window.from)
                continue;
            if (sample.first > window.to)
                break;
            const double x = x_of(sample.first);
            if (!std::isnan(volts))
                point(x, volts);
            if (std::isnan(sample.second))
                flush();
            else
                point(x, sample.second);
            volts = sample.second;
        }
        if (!std::isnan(volts))
            point(kX1, volts);
        flush();
        svg << "<text x=\"" << number(kX1 + 10, 0) << "\" y=\"" << number(top + kScopeSwing / 2 + 4) << "\">"
            << escaped(analog_figures(series, window)) << "</text>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

} // namespace f4sim
