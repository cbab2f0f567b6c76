// The --plot picture: a well-formed SVG whose traces change level exactly where the pin trace
// says, with the figures a scope would show, drawn from a run of pushlight.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

#include "on_board.hpp"
#include "probe/plot.hpp"

namespace f4sim::testing {
namespace {

// A small XML reader, enough to check that the picture is well formed: every tag closed in order,
// attributes quoted, no stray '<' or '&'. Collects each element's name and attributes.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
};

std::vector<Element> parse_xml(const std::string &xml, std::string &error) {
    std::vector<Element> elements;
    std::vector<size_t> open; // indices of the elements not yet closed, innermost last
    size_t i = 0;
    auto fail = [&](const std::string &what) {
        error = what + " at offset " + std::to_string(i);
        return std::vector<Element>{};
    };
    auto name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_';
    };
    while (i < xml.size()) {
        if (xml[i] != '<') {
            const size_t end = xml.find('<', i);
            const std::string text = xml.substr(i, end - i);
            for (size_t amp = text.find('&'); amp != std::string::npos; amp = text.find('&', amp + 1))
                if (text.find(';', amp) == std::string::npos || text.find(';', amp) - amp > 6)
                    return fail("bare &");
            if (!open.empty())
                elements[open.back()].text += text;
            if (end == std::string::npos)
                break;
            i = end;
            continue;
        }
        if (xml.compare(i, 2, "<?") == 0) {
            const size_t end = xml.find("?>", i);
            if (end == std::string::npos)
                return fail("unclosed declaration");
            i = end + 2;
            continue;
        }
        if (xml.compare(i, 2, "</") == 0) {
            const size_t end = xml.find('>', i);
            const std::string name = xml.substr(i + 2, end - i - 2);
            if (open.empty() || elements[open.back()].name != name)
                return fail("</" + name + "> closes nothing open");
            open.pop_back();
            i = end + 1;
            continue;
        }
        Element element;
        ++i;
        while (i < xml.size() && name_char(xml[i]))
            element.name += xml[i++];
        if (element.name.empty())
            return fail("tag without a name");
        for (;;) {
            while (i < xml.size() && std::isspace(static_cast<unsigned char>(xml[i])))
                ++i;
            if (xml.compare(i, 2, "/>") == 0) {
                i += 2;
                elements.push_back(element);
                break;
            }
            if (i < xml.size() && xml[i] == '>') {
                ++i;
                elements.push_back(element);
                open.push_back(elements.size() - 1);
                break;
            }
            std::string key;
            while (i < xml.size() && name_char(xml[i]))
                key += xml[i++];
            if (key.empty() || xml.compare(i, 2, "=\"") != 0)
                return fail("attribute without a quoted value");
            const size_t end = xml.find('"', i + 2);
            if (end == std::string::npos)
                return fail("unclosed attribute");
            const std::string value = xml.substr(i + 2, end - i - 2);
            if (value.find('<') != std::string::npos)
                return fail("'<' inside an attribute");
            element.attributes[key] = value;
            i = end + 1;
        }
    }
    if (!open.empty())
        return fail("<" + elements[open.back()].name + "> never closed");
    return elements;
}

// The points of an SVG path of M and L commands, one list for each subpath.
std::vector<std::vector<std::pair<double, double>>> subpaths(const std::string &d) {
    std::vector<std::vector<std::pair<double, double>>> paths;
    std::istringstream in(d);
    for (std::string token; in >> token;) {
        if (token[0] == 'M')
            paths.emplace_back();
        const size_t comma = token.find(',');
        paths.back().emplace_back(std::stod(token.substr(1, comma - 1)), std::stod(token.substr(comma + 1)));
    }
    return paths;
}

double time_of(const Element &svg, double x) {
    const double from = std::stod(svg.attributes.at("data-from-ps")),
                 to = std::stod(svg.attributes.at("data-to-ps"));
    const double x0 = std::stod(svg.attributes.at("data-x0")), x1 = std::stod(svg.attributes.at("data-x1"));
    return from + (x - x0) / (x1 - x0) * (to - from);
}

// The instants at which a pin's path changes level, read back through the picture's time scale.
std::vector<double> edge_times_ps(const Element &svg, const Element &path) {
    std::vector<double> edges;
    for (const auto &points : subpaths(path.attributes.at("d")))
        for (size_t k = 1; k < points.size(); ++k)
            if (points[k].first == points[k - 1].first && points[k].second != points[k - 1].second)
                edges.push_back(time_of(svg, points[k].first));
    return edges;
}

// The elements with an attribute of this value.
std::vector<const Element *> with(const std::vector<Element> &elements, const std::string &attribute,
                                  const std::string &value) {
    std::vector<const Element *> found;
    for (const Element &element : elements)
        if (element.attributes.count(attribute) && element.attributes.at(attribute) == value)
            found.push_back(&element);
    return found;
}

std::vector<Element> parsed(const std::string &svg) {
    std::string error;
    auto elements = parse_xml(svg, error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_FALSE(elements.empty());
    return elements;
}

const PinId kPa0{0, 0}, kPd14{3, 14};

// PA0 gets a 1 kHz square wave at 25 % duty from 2 ms; pushlight copies it onto PD14.
class Plot : public ::testing::Test {
protected:
    Plot() : on(firmware_path("pushlight")) {
        for (int period = 0; period < 6; ++period) {
            on->drive_at(kPa0, Level::High, 2 * kMs + period * kMs);
            on->drive_at(kPa0, Level::Low, 2 * kMs + period * kMs + 250 * kUs);
        }
        on->run_for(9 * kMs);
    }
    OnBoard on;
};

TEST_F(Plot, TracesChangeLevelAtTheInstantsOfThePinTrace) {
    const PlotWindow window{1 * kMs + 300 * kUs, 6 * kMs + 600 * kUs}; // cuts periods at both ends
    const std::string svg = plot_svg(on->trace(), {kPa0, kPd14}, {}, window, "pushlight");
    std::string error;
    const auto elements = parse_xml(svg, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(elements.front().name, "svg");

    std::map<std::string, const Element *> lines;
    for (const Element &element : elements)
        if (element.name == "path" && element.attributes.count("data-pin"))
            lines[element.attributes.at("data-pin")] = &element;
    ASSERT_EQ(lines.size(), 2u);
    const double ps_per_unit = static_cast<double>(window.to - window.from) / 640;
    for (PinId pin : {kPa0, kPd14}) {
        std::vector<Picos> expected;
        for (const PinChange &change : on->trace().changes_of(pin))
            if (change.time > window.from && change.time <= window.to)
                expected.push_back(change.time);
        const auto drawn = edge_times_ps(elements.front(), *lines.at(pin_name(pin)));
        ASSERT_EQ(drawn.size(), expected.size()) << pin_name(pin);
        ASSERT_EQ(drawn.size(), 10u) << pin_name(pin); // five whole periods and a half inside
        for (size_t k = 0; k < drawn.size(); ++k)
            EXPECT_NEAR(drawn[k], static_cast<double>(expected[k]), ps_per_unit * 0.001)
                << pin_name(pin) << " edge " << k;
    }
}

TEST_F(Plot, TracesAreLabelledWithWhatAScopeMeasures) {
    const std::string svg = plot_svg(on->trace(), {kPd14}, {}, {0, 9 * kMs}, "pushlight");
    std::string error;
    const auto elements = parse_xml(svg, error);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<std::string> texts;
    for (const Element &element : elements)
        if (element.name == "text")
            texts.push_back(element.text);
    auto has = [&](const std::string &text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    EXPECT_TRUE(has("PD14"));
    // The high time as PD14 follows PA0's 250 us: each edge within a pass of pushlight's poll loop
    // (a few dozen cycles), so 250 us to the 0.1 us the label shows.
    const std::string label = "1 kHz, duty 25.0 %, high ";
    const auto measured = std::find_if(texts.begin(), texts.end(),
                                       [&](const std::string &text) { return text.rfind(label, 0) == 0; });
    ASSERT_NE(measured, texts.end()) << svg;
    EXPECT_EQ(measured->substr(measured->size() - 3), " us") << *measured;
    EXPECT_NEAR(std::stod(measured->substr(label.size())), 250.0, 0.15) << *measured;
    EXPECT_TRUE(has("0 s") && has("2 ms") && has("8 ms")) << "time axis labels";
    EXPECT_EQ(plot_figures(on->trace(), kPd14, {0, 1 * kMs}), "z, then 0"); // until GPIO_Init
    EXPECT_EQ(plot_figures(on->trace(), kPd14, {1 * kMs, 2 * kMs}), "stays 0");
    EXPECT_EQ(plot_figures(on->trace(), kPd14, {2 * kMs - 1, 2 * kMs + 500 * kUs}),
              "2 edges, high 50.0 % of the time");
}

// An analog output steps at its samples' instants to their voltages, and is not drawn while off.
TEST(PlotAnalog, ScopeTraceStepsToEachSampleAndBreaksWhileTheOutputIsOff) {
    const double off = std::nan("");
    const AnalogSeries dac{"DAC2 PA5", {{1 * kMs, 1.5}, {2 * kMs, 3.0}, {3 * kMs, off}, {4 * kMs, 0.75}}};
    const PlotWindow window{0, 5 * kMs};
    PinTrace no_pins;
    no_pins.keep_history();
    std::string error;
    const auto elements = parse_xml(plot_svg(no_pins, {}, {dac}, window, "dac"), error);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<std::vector<std::pair<double, double>>> spans; // (ms, volts) of each polyline
    for (const Element &element : elements) {
        if (element.name != "polyline")
            continue;
        const Element &svg = elements.front();
        const double x0 = std::stod(svg.attributes.at("data-x0")),
                     x1 = std::stod(svg.attributes.at("data-x1"));
        const double y0 = std::stod(element.attributes.at("data-y0")),
                     y3 = std::stod(element.attributes.at("data-y3v"));
        std::istringstream in(element.attributes.at("points"));
        spans.emplace_back();
        for (std::string point; in >> point;) {
            const size_t comma = point.find(',');
            spans.back().emplace_back((std::stod(point.substr(0, comma)) - x0) / (x1 - x0) * 5,
                                      (std::stod(point.substr(comma + 1)) - y0) / (y3 - y0) * 3);
        }
    }
    const std::vector<std::vector<std::pair<double, double>>> expected = {
        {{1, 1.5}, {2, 1.5}, {2, 3.0}, {3, 3.0}}, {{4, 0.75}, {5, 0.75}}};
    ASSERT_EQ(spans.size(), expected.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        ASSERT_EQ(spans[i].size(), expected[i].size()) << "span " << i;
        for (size_t k = 0; k < spans[i].size(); ++k) {
            EXPECT_NEAR(spans[i][k].first, expected[i][k].first, 1e-4) << "span " << i << " point " << k;
            EXPECT_NEAR(spans[i][k].second, expected[i][k].second, 1e-3) << "span " << i << " point " << k;
        }
    }

    AnalogSeries square{"DAC1 PA4", {}};
    for (int k = 0; k < 20; ++k)
        square.samples.emplace_back(k * 500 * kUs, k % 2 ? 0.0 : 3.0);
    EXPECT_EQ(analog_figures(square, {0, 10 * kMs}), "0.000 to 3.000 V, 1 kHz");
    EXPECT_EQ(analog_figures(dac, {0, 5 * kMs}), "0.750 to 3.000 V, last 0.750 V");
    EXPECT_EQ(analog_figures(dac, {3 * kMs, 3 * kMs + 500 * kUs}), "off");
}

// A pin nobody drives is drawn as a dashed line at mid height, in a path of its own, with a legend;
// its driven path starts where the firmware drives it.
TEST_F(Plot, AFloatingPinIsADashedMidLineWithALegend) {
    const auto elements = parsed(plot_svg(on->trace(), {kPa0, kPd14}, {}, {0, 1 * kMs}, "pushlight"));
    const Element &svg = elements.front();
    const auto floating = with(elements, "data-floating", "PD14");
    ASSERT_EQ(floating.size(), 1u);
    EXPECT_EQ(floating[0]->attributes.at("stroke-dasharray"), "4 3");
    const auto dashes = subpaths(floating[0]->attributes.at("d"));
    ASSERT_EQ(dashes.size(), 1u);
    const Picos driven = on->trace().changes_of(kPd14).front().time; // GPIO_Init: z to 0
    EXPECT_NEAR(time_of(svg, dashes[0].back().first), static_cast<double>(driven), 1e6);
    EXPECT_EQ(dashes[0].front().second, dashes[0].back().second) << "one level, at mid height";
    const auto edges = edge_times_ps(svg, *with(elements, "data-pin", "PD14")[0]);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_NEAR(edges[0], static_cast<double>(driven), 1e6);
    bool legend = false;
    for (const Element &element : elements)
        legend = legend || (element.name == "text" && element.text == "floating (z)");
    EXPECT_TRUE(legend);

    // Driven all through the window: no dashes and no legend.
    const std::string later = plot_svg(on->trace(), {kPd14}, {}, {1 * kMs, 9 * kMs}, "pushlight");
    EXPECT_EQ(later.find("data-floating"), std::string::npos);
    EXPECT_EQ(later.find("floating (z)"), std::string::npos);
}

// lineecho's picture: the bytes decoded above the frames of both lines are the typed line and the
// echo the USART sent, at the rate measured from the line.
TEST(PlotSerial, TheDecodedBytesOfLineechosPictureAreTheTypedTextAndItsEcho) {
    OnBoard on(firmware_path("lineecho"));
    const PinId tx{2, 10}, rx{2, 11};
    on->usart(3).send("hello\r", 2 * kMs);
    on->run_for(12 * kMs);
    std::string echoed;
    for (const UartByte &byte : on->usart(3).transmitted())
        echoed += static_cast<char>(byte.value);
    ASSERT_EQ(echoed, "hello");
    const auto elements = parsed(plot_svg(on->trace(), {rx, tx}, {}, {0, 12 * kMs}, "lineecho"));
    auto decoded = [&](const std::string &pin) {
        std::string text;
        for (const Element *label : with(elements, "data-byte-of", pin)) {
            text += static_cast<char>(std::stoi(label->attributes.at("data-byte")));
            EXPECT_EQ(label->attributes.count("visibility"), 0u) << "a 521 us frame is wide enough for its byte";
        }
        return text;
    };
    EXPECT_EQ(decoded("PC10"), echoed);
    EXPECT_EQ(decoded("PC11"), "hello\r");
    EXPECT_EQ(plot_figures(on->trace(), tx, {0, 12 * kMs}), "19204 baud, 5 bytes: \"hello\"");
    EXPECT_EQ(plot_figures(on->trace(), rx, {0, 12 * kMs}), "19204 baud, 6 bytes: \"hello\\r\"");
}

// What the decoder takes for a serial line and what it does not.
TEST(PlotSerial, OnlyFramesWithStopBitsOnBitBoundariesDecode) {
    const Picos bit = 104'166'667; // 9600 baud
    // 'A' (0x41, bits low first 1000 0010) then 'z' (0x7A: 0101 1110), idle high between them.
    auto frame = [&](Picos start, unsigned byte, std::vector<std::pair<Picos, Level>> &out, Picos skew = 0) {
        Level level = Level::Low;
        out.emplace_back(start, level);
        for (int i = 0; i <= 8; ++i) {
            const Level next = i == 8 || (byte >> i & 1) ? Level::High : Level::Low;
            if (next != level)
                out.emplace_back(start + (1 + i) * bit + (i == 3 ? skew : 0), level = next);
        }
    };
    std::vector<std::pair<Picos, Level>> line;
    frame(1 * kMs, 'A', line);
    frame(5 * kMs, 'z', line);
    auto decode = decode_serial(line, Level::High, 10 * kMs);
    ASSERT_TRUE(decode);
    EXPECT_NEAR(decode->baud, 9600, 0.5);
    ASSERT_EQ(decode->frames.size(), 2u);
    EXPECT_EQ(decode->frames[0].byte, 'A');
    EXPECT_EQ(decode->frames[1].byte, 'z');
    EXPECT_EQ(decode->frames[1].start, 5 * kMs);

    std::vector<std::pair<Picos, Level>> skewed; // an edge a third of a bit off its boundary
    frame(1 * kMs, 'A', skewed);
    frame(5 * kMs, 'z', skewed, bit / 3);
    std::vector<std::pair<Picos, Level>> no_stop = line; // the line stays low after the second frame
    no_stop.pop_back();
    std::vector<std::pair<Picos, Level>> pulses; // a button: long lows
    for (int k = 0; k < 4; ++k) {
        pulses.emplace_back(k * 10 * kMs, Level::High);
        pulses.emplace_back(k * 10 * kMs + 3 * kMs, Level::Low);
    }
    for (const auto &[name, changes] : {std::pair{"skewed", skewed}, {"no stop bit", no_stop}, {"pulses", pulses}})
        EXPECT_FALSE(decode_serial(changes, Level::High, 50 * kMs)) << name;
    // A frame the window cuts is not decoded; the ones before it are.
    const auto cut = decode_serial(line, Level::High, 5 * kMs + 5 * bit);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->frames.size(), 1u);
}

// Changes closer than a pixel merge into a band that counts them; what the picture keeps and the
// SVG's size stay the same for a run ten times as long, with the window fixed or open.
TEST(PlotRecordingSize, DenseChangesBecomeCountedBandsAndTheSizeStaysFlat) {
    const PinId pin{0, 0};
    struct Kept {
        size_t held, svg;
        long long counted;
    };
    auto record = [&](Picos run, bool open) {
        PlotRecording recording(PlotWindow{0, open ? kNever : run});
        recording.set_initial(pin, Level::Low);
        long long changes = 0;
        for (Picos t = 1000; t < run; t += 500'000, ++changes) // a 1 MHz square wave
            recording.pin({t, pin, changes % 2 ? Level::Low : Level::High});
        recording.pin({run - 1, pin, Level::Floating});
        ++changes;
        const std::string svg = plot_svg(recording, {pin}, recording.window_until(run), "dense");
        long long counted = 0;
        for (const Element &element : parsed(svg))
            if (element.attributes.count("data-band-of"))
                counted += std::stoll(element.attributes.at("data-changes"));
        EXPECT_EQ(counted, changes) << "every change in a band";
        return Kept{recording.held_bytes(), svg.size(), counted};
    };
    for (bool open : {false, true}) {
        const Kept short_run = record(50 * kMs, open), long_run = record(500 * kMs, open);
        EXPECT_LE(long_run.held, 2 * PlotRecording::kColumns * sizeof(PlotRecording::Mark)) << open;
        EXPECT_LE(long_run.held, 2 * short_run.held + 4096) << open;
        EXPECT_LE(long_run.svg, short_run.svg + 200) << open;
        EXPECT_EQ(long_run.counted, 10 * short_run.counted - 9) << open;
    }
}

// A wave's frequency is labelled when the window holds a whole period: from the window's own
// crossings, or from the whole run's when the window holds too few of them.
TEST(PlotAnalog, AFrequencyIsLabelledWhenTheWindowHoldsAPeriod) {
    AnalogSeries sine{"DAC2 PA5", {}};
    for (Picos t = 0; t <= 20 * kMs; t += 20 * kUs) // 1 kHz, 50 samples a period
        sine.samples.emplace_back(t, 1.5 + 1.5 * std::sin(2 * M_PI * static_cast<double>(t) / kMs + 0.3));
    const struct {
        PlotWindow window;
        std::string figures;
    } cases[] = {
        {{0, 20 * kMs}, "0.000 to 3.000 V, 1 kHz"},
        {{5 * kMs + 100 * kUs, 6 * kMs + 300 * kUs}, "0.000 to 3.000 V, 1 kHz"}, // one crossing in it
        {{5 * kMs + 100 * kUs, 5 * kMs + 600 * kUs}, "0.299 to 3.000 V, last 0.299 V"}, // half a period
    };
    for (const auto &c : cases)
        EXPECT_EQ(analog_figures(sine, c.window), c.figures) << c.window.from << ".." << c.window.to;
}

} // namespace
} // namespace f4sim::testing
