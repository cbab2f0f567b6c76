#include "plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "../core/text.hpp"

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

const char *level_name(Level level) {
    return level == Level::High ? "1" : level == Level::Low ? "0" : "z";
}

// A byte as a decoder shows it: the character, or its C escape or hex value.
std::string byte_text(unsigned char byte) {
    switch (byte) {
    case '\r':
        return "\\r";
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    case ' ':
        return "SP";
    default:
        break;
    }
    if (byte >= 0x21 && byte < 0x7f)
        return std::string(1, static_cast<char>(byte));
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

// Upward crossings of the middle of the range: the frequency of a wave whose crossings come at one
// rate (within 1 %), from at least two of them (one whole period).
std::optional<double> crossing_frequency(const std::vector<std::pair<Picos, double>> &held, Picos after) {
    double low = INFINITY, high = -INFINITY;
    for (const auto &sample : held)
        if (!std::isnan(sample.second)) {
            low = std::min(low, sample.second);
            high = std::max(high, sample.second);
        }
    if (!(high - low >= 1e-9))
        return std::nullopt;
    const double middle = (low + high) / 2;
    std::vector<Picos> ups;
    for (size_t k = 1; k < held.size(); ++k)
        if (held[k - 1].second < middle && held[k].second >= middle && held[k].first > after)
            ups.push_back(held[k].first);
    if (ups.size() < 2)
        return std::nullopt;
    Picos shortest = kNever, longest = 0;
    for (size_t k = 1; k < ups.size(); ++k) {
        shortest = std::min(shortest, ups[k] - ups[k - 1]);
        longest = std::max(longest, ups[k] - ups[k - 1]);
    }
    if (static_cast<double>(longest - shortest) > 0.01 * static_cast<double>(shortest))
        return std::nullopt;
    return static_cast<double>(ups.size() - 1) / to_seconds(ups.back() - ups.front());
}

// The changes of a pin inside the window, when all are single (no band).
std::optional<std::vector<std::pair<Picos, Level>>> exact_changes(const PlotRecording::PinTrack &track) {
    std::vector<std::pair<Picos, Level>> changes;
    for (const PlotRecording::Mark &mark : track.marks) {
        if (mark.changes != 1)
            return std::nullopt;
        changes.emplace_back(mark.first, mark.after);
    }
    return changes;
}

bool periodic(const PlotRecording::PinTrack &t) {
    return t.periods > 0 && t.highs > 0 && t.rises >= 2 &&
           static_cast<double>(t.longest_rise - t.shortest_rise) <= 0.02 * static_cast<double>(t.shortest_rise);
}

// The figures of a pin over the window, from its recording.
std::string pin_figures(const PlotRecording::PinTrack &t, PlotWindow window,
                        const std::optional<SerialDecode> &serial) {
    if (serial) {
        std::string text;
        for (const SerialFrame &frame : serial->frames)
            text += static_cast<char>(frame.byte);
        std::string shown;
        for (char c : text.substr(0, 20)) {
            const std::string b = byte_text(static_cast<unsigned char>(c));
            shown += b == "SP" ? " " : b;
        }
        char baud[32];
        std::snprintf(baud, sizeof baud, "%.0f baud", serial->baud);
        return std::string(baud) + ", " + std::to_string(serial->frames.size()) +
               (serial->frames.size() == 1 ? " byte" : " bytes") + ": \"" + shown +
               (text.size() > 20 ? "...\"" : "\"");
    }
    if (periodic(t)) {
        const double period = to_seconds(*t.last_rise - *t.first_rise) / t.periods;
        const double high = to_seconds(t.high_total) / t.highs;
        return frequency_text(1 / period) + ", duty " + number(100 * high / period, 1) + " %, high " +
               with_unit(high);
    }
    if (t.edges == 0) { // never between low and high: the levels it went through
        if (t.levels.empty())
            return std::string("stays ") + level_name(t.at_start);
        std::string text = level_name(t.at_start);
        for (size_t k = 0; k < t.levels.size(); ++k)
            text += k == 8 ? std::string(", ...") : std::string(", then ") + level_name(t.levels[k]);
        return text;
    }
    Picos high = t.high_time;
    if (t.level == Level::High)
        high += window.to - t.high_since;
    return std::to_string(t.edges) + (t.edges == 1 ? " edge" : " edges") + ", high " +
           number(100.0 * static_cast<double>(high) / static_cast<double>(window.to - window.from), 1) +
           " % of the time";
}

std::string track_figures(const PlotRecording::AnalogTrack &track, PlotWindow window) {
    std::vector<std::pair<Picos, double>> held{{window.from, track.at_start}};
    bool exact = true;
    double low = std::isnan(track.at_start) ? INFINITY : track.at_start, high = -low;
    if (std::isnan(track.at_start))
        high = -INFINITY;
    for (const PlotRecording::Step &step : track.steps) {
        exact = exact && step.samples == 1;
        held.emplace_back(step.first, step.volts);
        if (!std::isnan(step.low)) {
            low = std::min(low, step.low);
            high = std::max(high, step.high);
        }
    }
    if (low > high)
        return "off";
    if (high - low < 1e-9)
        return "stays " + number(low) + " V";
    std::string text = number(low) + " to " + number(high) + " V";
    std::optional<double> hz = exact ? crossing_frequency(held, window.from) : std::nullopt;
    // A window too short (or too dense) to measure in: the whole run's figure, if it holds a period.
    if (!hz && track.run_frequency_hz && to_seconds(window.to - window.from) * *track.run_frequency_hz >= 1)
        hz = track.run_frequency_hz;
    if (hz)
        return text + ", " + frequency_text(*hz);
    const double last = held.back().second;
    return std::isnan(last) ? text : text + ", last " + number(last) + " V";
}

} // namespace

// A pin's window decoded as a serial line, when it is one (a clock or PWM never is).
static std::optional<SerialDecode> serial_line(const PlotRecording::PinTrack &track, PlotWindow window) {
    if (periodic(track))
        return std::nullopt;
    const auto changes = exact_changes(track);
    return changes ? decode_serial(*changes, track.at_start, window.to) : std::nullopt;
}

namespace {

// The frames of a line at one bit time, or nothing where they are not such a line's.
std::optional<SerialDecode> frames_at(const std::vector<std::pair<Picos, Level>> &changes, Level before, Picos end,
                                      double bit) {
    SerialDecode decode{kPicosPerSecond / bit, static_cast<Picos>(std::llround(bit)), {}};
    // The level at instant t, walking the changes from index k on (l the level before changes[k]).
    auto level_at = [&](double t, size_t &k, Level &l) {
        while (k < changes.size() && static_cast<double>(changes[k].first) <= t)
            l = changes[k++].second;
        return l;
    };
    Level level = before;
    size_t next = 0;
    while (next < changes.size()) {
        const Picos start = changes[next].first;
        if (level != Level::High || changes[next].second != Level::Low) {
            // Not a start bit: allowed only before the first frame (the pin being set up).
            if (!decode.frames.empty())
                return std::nullopt;
            level = changes[next++].second;
            continue;
        }
        if (static_cast<double>(start) + 10 * bit > static_cast<double>(end))
            break; // the window ends inside this frame
        size_t k = next;
        Level l = level;
        unsigned char byte = 0;
        for (int i = 0; i < 8; ++i)
            if (level_at(static_cast<double>(start) + (1.5 + i) * bit, k, l) == Level::High)
                byte |= static_cast<unsigned char>(1u << i);
        if (level_at(static_cast<double>(start) + 9.5 * bit, k, l) != Level::High)
            return std::nullopt; // no stop bit
        for (size_t j = next; j < k; ++j) { // every change inside the frame on a bit boundary
            const double at = static_cast<double>(changes[j].first - start) / bit;
            if (std::fabs(at - std::round(at)) > 0.2)
                return std::nullopt;
        }
        decode.frames.push_back({start, byte});
        next = k;
        level = l;
    }
    if (decode.frames.empty())
        return std::nullopt;
    return decode;
}

} // namespace

std::optional<SerialDecode> decode_serial(const std::vector<std::pair<Picos, Level>> &changes, Level before,
                                          Picos end) {
    if (changes.size() < 3)
        return std::nullopt;
    // A first bit time: the shortest interval, averaged over the intervals of up to nine bits that
    // are a whole number of it.
    Picos shortest = kNever;
    for (size_t k = 1; k < changes.size(); ++k)
        shortest = std::min(shortest, changes[k].first - changes[k - 1].first);
    if (shortest <= 0)
        return std::nullopt;
    double total = 0, bits = 0;
    for (size_t k = 1; k < changes.size(); ++k) {
        const double d = static_cast<double>(changes[k].first - changes[k - 1].first);
        const double n = std::round(d / static_cast<double>(shortest));
        if (n >= 1 && n <= 9 && std::fabs(d - n * static_cast<double>(shortest)) <= 0.1 * static_cast<double>(shortest)) {
            total += d;
            bits += n;
        }
    }
    auto first = frames_at(changes, before, end, total / bits);
    if (!first)
        return std::nullopt;
    // The measured bit time: each change inside a frame against the frame's start bit, as a
    // decoder's baud estimate (the gaps between frames need not be whole bits).
    total = bits = 0;
    size_t k = 0;
    for (const SerialFrame &frame : first->frames) {
        while (k < changes.size() && changes[k].first <= frame.start)
            ++k;
        for (; k < changes.size() && changes[k].first < frame.start + 10 * first->bit; ++k) {
            const double d = static_cast<double>(changes[k].first - frame.start);
            total += d;
            bits += std::round(d / static_cast<double>(first->bit));
        }
    }
    if (bits == 0)
        return first;
    auto measured = frames_at(changes, before, end, total / bits);
    return measured ? measured : first;
}

PlotRecording::PlotRecording(PlotWindow window)
    : window_(window), open_(window.to == kNever), span_(open_ ? 1'000'000'000 : window.to - window.from) {
    if (span_ <= 0)
        span_ = 1;
    for (PinTrack &t : pins_)
        t.high_since = window.from;
}

void PlotRecording::set_initial(PinId pin, Level level) {
    PinTrack &t = pins_[pin.index()];
    t.level = t.at_start = level;
}

PlotWindow PlotRecording::window_until(Picos end) const {
    PlotWindow window = window_;
    if (open_ || window.to > end)
        window.to = std::max(end, window.from + 1);
    return window;
}

std::vector<PinId> PlotRecording::moved() const {
    std::vector<PinId> pins;
    for (int index = 0; index < kPinCount; ++index)
        if (pins_[index].moved)
            pins.push_back(PinId::from_index(index));
    return pins;
}

size_t PlotRecording::held_bytes() const {
    size_t bytes = 0;
    for (const PinTrack &t : pins_)
        bytes += t.marks.capacity() * sizeof(Mark) + t.levels.capacity();
    for (const AnalogTrack &t : analog_)
        bytes += t.steps.capacity() * sizeof(Step);
    return bytes;
}

long long PlotRecording::column(Picos time) const {
    return static_cast<long long>(static_cast<__int128>(time - window_.from) * kColumns / span_);
}

// An open window past twice its span: columns twice as wide, and what now shares one merged.
void PlotRecording::grow(Picos time) {
    while (time - window_.from >= span_)
        span_ *= 2;
    for (PinTrack &t : pins_) {
        std::vector<Mark> merged;
        for (const Mark &m : t.marks)
            if (!merged.empty() && column(merged.back().last) == column(m.first)) {
                merged.back().last = m.last;
                merged.back().changes += m.changes;
                merged.back().after = m.after;
            } else {
                merged.push_back(m);
            }
        t.marks = std::move(merged);
    }
    for (AnalogTrack &t : analog_) {
        std::vector<Step> merged;
        for (const Step &s : t.steps)
            if (!merged.empty() && column(merged.back().last) == column(s.first)) {
                Step &into = merged.back();
                into.last = s.last;
                into.samples += s.samples;
                into.volts = s.volts;
                if (!std::isnan(s.low)) {
                    into.low = std::isnan(into.low) ? s.low : std::min(into.low, s.low);
                    into.high = std::isnan(into.high) ? s.high : std::max(into.high, s.high);
                }
            } else {
                merged.push_back(s);
            }
        t.steps = std::move(merged);
    }
}

bool PlotRecording::inside(Picos time) {
    if (time <= window_.from || (!open_ && time > window_.to))
        return false;
    if (open_ && time - window_.from >= span_)
        grow(time);
    return true;
}

void PlotRecording::pin(const PinChange &change) {
    PinTrack &t = pins_[change.pin.index()];
    t.moved = true;
    if (!inside(change.time)) {
        if (change.time <= window_.from)
            t.level = t.at_start = change.level;
        return;
    }
    const Picos time = change.time;
    const Level level = change.level, before = t.level;
    if (!t.marks.empty() && column(t.marks.back().last) == column(time)) {
        Mark &m = t.marks.back();
        m.last = time;
        ++m.changes;
        m.after = level;
    } else {
        t.marks.push_back({time, time, 1, before, level});
    }
    // The window's figures, as a scope measures them: a released pin counts as low.
    auto logic = [](Level l) { return l == Level::High ? Level::High : Level::Low; };
    if (!t.seen)
        t.seen = logic(t.at_start);
    if (logic(level) != *t.seen) {
        t.seen = logic(level);
        ++t.edges;
        if (level == Level::High) {
            if (!t.first_rise)
                t.first_rise = time;
            else
                ++t.periods;
            t.last_rise = t.rise = time;
        } else if (t.rise) {
            t.high_total += time - *t.rise;
            ++t.highs;
            t.rise.reset();
        }
    }
    if (before == Level::Low && level == Level::High) {
        if (t.raw_rise) {
            t.shortest_rise = std::min(t.shortest_rise, time - *t.raw_rise);
            t.longest_rise = std::max(t.longest_rise, time - *t.raw_rise);
        }
        t.raw_rise = time;
        ++t.rises;
    }
    if (before == Level::High)
        t.high_time += time - t.high_since;
    t.high_since = time;
    if (t.levels.size() <= 8)
        t.levels.push_back(level);
    t.level = level;
}

int PlotRecording::add_analog(const std::string &label) {
    analog_.push_back({label, NAN, NAN, false, {}, std::nullopt});
    return static_cast<int>(analog_.size()) - 1;
}

void PlotRecording::analog(int track, Picos time, double volts) {
    AnalogTrack &t = analog_[track];
    t.ever_on = t.ever_on || !std::isnan(volts);
    if (!inside(time)) {
        if (time <= window_.from)
            t.volts = t.at_start = volts;
        return;
    }
    if (!t.steps.empty() && column(t.steps.back().last) == column(time)) {
        Step &s = t.steps.back();
        s.last = time;
        ++s.samples;
        s.volts = volts;
        if (!std::isnan(volts)) {
            s.low = std::isnan(s.low) ? volts : std::min(s.low, volts);
            s.high = std::isnan(s.high) ? volts : std::max(s.high, volts);
        }
    } else {
        t.steps.push_back({time, time, 1, volts, volts, volts});
    }
    t.volts = volts;
}

void PlotRecording::dac(const DacOutputChange &change) {
    while (analog_.size() < 2)
        add_analog("DAC" + std::to_string(analog_.size() + 1) + " " +
                   pin_name(Dac::pin(static_cast<int>(analog_.size()) + 1)));
    analog(change.channel - 1, change.time, change.enabled ? change.volts : NAN);
}

void PlotRecording::set_run_frequency(int track, std::optional<double> hz) {
    analog_[track].run_frequency_hz = hz;
}

std::string plot_svg(const PlotRecording &recording, const std::vector<PinId> &pins, PlotWindow window,
                     const std::string &title) {
    std::vector<const PlotRecording::AnalogTrack *> analog;
    for (const auto &track : recording.analog_tracks())
        if (track.ever_on)
            analog.push_back(&track);
    const double span = static_cast<double>(window.to - window.from);
    auto x_of = [&](Picos t) {
        return kX0 + kPlotWidth * std::clamp(static_cast<double>(t - window.from) / span, 0.0, 1.0);
    };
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
        << "<text x=\"" << number(kX0, 0) << "\" y=\"20\" font-size=\"14\">" << xml_escaped(title) << "</text>\n";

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

    bool floating_drawn = false;
    for (size_t row = 0; row < pins.size(); ++row) {
        const PinId pin = pins[row];
        const PlotRecording::PinTrack &track = recording.track(pin);
        const double top = kTitleHeight + 8 + kTraceHeight * static_cast<double>(row);
        // The driven levels as one path with gaps where the pin floats; those gaps dashed at mid height.
        std::string solid, floating, bands;
        auto to = [](std::string &path, const char *op, double x, double y) {
            path += (path.empty() ? "" : " ") + std::string(op) + number(x) + ',' + number(y);
        };
        auto begin = [&](Level level, double x) {
            if (level == Level::Floating)
                to(floating, "M", x, level_y(level, top));
            else
                to(solid, "M", x, level_y(level, top));
        };
        auto reach = [&](Level level, double x) { // holds `level` up to x
            to(level == Level::Floating ? floating : solid, "L", x, level_y(level, top));
        };
        // Changes closer than a pixel to the ones before them join those in one band.
        std::vector<PlotRecording::Mark> marks;
        for (const PlotRecording::Mark &mark : track.marks) {
            if (mark.first > window.to)
                break;
            if (!marks.empty() && x_of(mark.first) - x_of(marks.back().last) < 1) {
                marks.back().last = mark.last;
                marks.back().changes += mark.changes;
                marks.back().after = mark.after;
            } else {
                marks.push_back(mark);
            }
        }
        Level level = track.at_start;
        begin(level, kX0);
        for (const PlotRecording::Mark &mark : marks) {
            const double x = x_of(mark.first);
            reach(level, x);
            if (mark.changes == 1) {
                if (level == Level::Floating) {
                    to(solid, "M", x, level_y(level, top));
                    to(solid, "L", x, level_y(mark.after, top));
                } else {
                    to(solid, "L", x, level_y(mark.after, top));
                    if (mark.after == Level::Floating)
                        to(floating, "M", x, level_y(mark.after, top));
                }
            } else {
                // Changes closer than a pixel: a band from the first to the last, with their count.
                const double x_last = std::max(x_of(mark.last), x + 1);
                bands += "<rect data-band-of=\"" + pin_name(pin) + "\" data-changes=\"" +
                         std::to_string(mark.changes) + "\" data-first-ps=\"" + std::to_string(mark.first) +
                         "\" data-last-ps=\"" + std::to_string(mark.last) + "\" x=\"" + number(x) + "\" y=\"" +
                         number(top) + "\" width=\"" + number(x_last - x) + "\" height=\"" + number(kSwing) +
                         "\" fill=\"#0a6\" fill-opacity=\"0.35\" stroke=\"none\"><title>" +
                         std::to_string(mark.changes) + " changes</title></rect>\n";
                std::string count = std::to_string(mark.changes) + " changes";
                if (x_last - x < 7.5 * static_cast<double>(count.size()) + 4)
                    count = std::to_string(mark.changes);
                if (x_last - x >= 7.5 * static_cast<double>(count.size()) + 4)
                    bands += "<text x=\"" + number((x + x_last) / 2) + "\" y=\"" + number(top + kSwing / 2 + 4) +
                             "\" text-anchor=\"middle\" font-size=\"11\">" + count + "</text>\n";
                begin(mark.after, x_last);
            }
            level = mark.after;
        }
        reach(level, kX1);
        floating_drawn = floating_drawn || floating.find('L') != std::string::npos;

        const std::optional<SerialDecode> serial = serial_line(track, window);
        svg << "<text x=\"8\" y=\"" << number(top + kSwing / 2 + 4) << "\" font-weight=\"bold\">"
            << pin_name(pin) << "</text>\n"
            << bands << "<path data-pin=\"" << pin_name(pin)
            << "\" fill=\"none\" stroke=\"#0a6\" stroke-width=\"1.5\" d=\"" << solid << "\"/>\n";
        if (floating.find('L') != std::string::npos)
            svg << "<path data-floating=\"" << pin_name(pin)
                << "\" fill=\"none\" stroke=\"#888\" stroke-width=\"1.2\" stroke-dasharray=\"4 3\" d=\"" << floating
                << "\"/>\n";
        if (serial) {
            // Each frame's byte above its eight data bits, where the frame is wide enough to hold it.
            const double frame_px = 10 * static_cast<double>(serial->bit) / span * kPlotWidth;
            for (const SerialFrame &frame : serial->frames) {
                const std::string text = byte_text(frame.byte);
                const bool fits = frame_px >= 7.0 * static_cast<double>(text.size()) + 2;
                svg << "<text data-byte-of=\"" << pin_name(pin) << "\" data-byte=\"" << int(frame.byte)
                    << "\" x=\"" << number(x_of(frame.start + 5 * serial->bit)) << "\" y=\"" << number(top - 2)
                    << "\" text-anchor=\"middle\" font-size=\"10\" fill=\"#036\""
                    << (fits ? "" : " visibility=\"hidden\"") << ">" << xml_escaped(text) << "</text>\n";
            }
        }
        svg << "<text x=\"" << number(kX1 + 10, 0) << "\" y=\"" << number(top + kSwing / 2 + 4) << "\">"
            << xml_escaped(pin_figures(track, window, serial)) << "</text>\n";
    }
    if (floating_drawn)
        svg << "<g class=\"legend\"><line x1=\"" << number(kX1 - 150, 0) << "\" y1=\"16\" x2=\""
            << number(kX1 - 126, 0)
            << "\" y2=\"16\" stroke=\"#888\" stroke-width=\"1.2\" stroke-dasharray=\"4 3\"/><text x=\""
            << number(kX1 - 120, 0) << "\" y=\"20\">floating (z)</text></g>\n";

    for (size_t row = 0; row < analog.size(); ++row) {
        const PlotRecording::AnalogTrack &track = *analog[row];
        const double top = kTitleHeight + kTraceHeight * static_cast<double>(pins.size()) +
                           kScopeHeight * static_cast<double>(row) + 8;
        const double zero = top + kScopeSwing;
        auto y_of = [&](double volts) {
            return zero - kScopeSwing * std::clamp(volts, 0.0, kFullScaleVolts) / kFullScaleVolts;
        };
        svg << "<text x=\"8\" y=\"" << number(top + kScopeSwing / 2 + 4) << "\" font-weight=\"bold\">"
            << xml_escaped(track.label) << "</text>\n"
            << "<text x=\"" << number(kX0 - 4, 0) << "\" y=\"" << number(top + 4)
            << "\" text-anchor=\"end\" font-size=\"9\">3 V</text>\n"
            << "<text x=\"" << number(kX0 - 4, 0) << "\" y=\"" << number(zero + 3)
            << "\" text-anchor=\"end\" font-size=\"9\">0 V</text>\n";
        // One polyline per span the output is on, stepping at each sample; several samples within a
        // column drawn as the range they cover.
        std::string points, ranges;
        double volts = track.at_start;
        auto flush = [&] {
            if (!points.empty())
                svg << "<polyline data-analog=\"" << xml_escaped(track.label) << "\" data-y0=\"" << number(zero)
                    << "\" data-y3v=\"" << number(top)
                    << "\" fill=\"none\" stroke=\"#c50\" stroke-width=\"1.2\" points=\"" << points << "\"/>\n";
            points.clear();
        };
        auto point = [&](double x, double v) {
            points += (points.empty() ? "" : " ") + number(x) + ',' + number(y_of(v));
        };
        if (!std::isnan(volts))
            point(kX0, volts);
        for (const PlotRecording::Step &s : track.steps) {
            if (s.first > window.to)
                break;
            const double x = x_of(s.first);
            if (!std::isnan(volts))
                point(x, volts);
            if (s.samples > 1 && !std::isnan(s.low)) {
                const double x_last = std::max(x_of(s.last), x + 0.5);
                ranges += "<rect data-range-of=\"" + xml_escaped(track.label) + "\" data-samples=\"" +
                          std::to_string(s.samples) + "\" x=\"" + number(x) + "\" y=\"" + number(y_of(s.high)) +
                          "\" width=\"" + number(x_last - x) + "\" height=\"" +
                          number(std::max(y_of(s.low) - y_of(s.high), 0.5)) + "\" fill=\"#c50\" stroke=\"none\"/>\n";
            }
            if (std::isnan(s.volts))
                flush();
            else
                point(s.samples > 1 ? x_of(s.last) : x, s.volts);
            volts = s.volts;
        }
        if (!std::isnan(volts))
            point(kX1, volts);
        flush();
        svg << ranges << "<text x=\"" << number(kX1 + 10, 0) << "\" y=\"" << number(top + kScopeSwing / 2 + 4)
            << "\">" << xml_escaped(track_figures(track, window)) << "</text>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

namespace {

// A recording of the window replayed from a trace that kept its history and from whole series.
PlotRecording replayed(const PinTrace &trace, const std::vector<PinId> &pins, const std::vector<AnalogSeries> &analog,
                       PlotWindow window) {
    PlotRecording recording(window);
    for (PinId pin : pins) {
        recording.set_initial(pin, trace.level_at(pin, -1));
        for (const PinChange &change : trace.changes_of(pin))
            recording.pin(change);
    }
    for (const AnalogSeries &series : analog) {
        const int track = recording.add_analog(series.label);
        for (const auto &sample : series.samples)
            recording.analog(track, sample.first, sample.second);
        if (!series.samples.empty())
            recording.set_run_frequency(track, crossing_frequency(series.samples, series.samples.front().first));
    }
    return recording;
}

} // namespace

std::string plot_svg(const PinTrace &trace, const std::vector<PinId> &pins,
                     const std::vector<AnalogSeries> &analog, PlotWindow window, const std::string &title) {
    return plot_svg(replayed(trace, pins, analog, window), pins, window, title);
}

std::string plot_figures(const PinTrace &trace, PinId pin, PlotWindow window) {
    const PlotRecording recording = replayed(trace, {pin}, {}, window);
    const PlotRecording::PinTrack &track = recording.track(pin);
    return pin_figures(track, window, serial_line(track, window));
}

std::string analog_figures(const AnalogSeries &series, PlotWindow window) {
    const PlotRecording recording = replayed(PinTrace(), {}, {series}, window);
    return track_figures(recording.analog_tracks().front(), window);
}

} // namespace f4sim
