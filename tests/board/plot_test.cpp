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

// The instants at which a polyline changes level, read back through the picture's time scale.
std::vector<double> edge_times_ps(const Element &svg, const Element &line) {
    const double from = std::stod(svg.attributes.at("data-from-ps")),
                 to = std::stod(svg.attributes.at("data-to-ps"));
    const double x0 = std::stod(svg.attributes.at("data-x0")), x1 = std::stod(svg.attributes.at("data-x1"));
    std::vector<std::pair<double, double>> points;
    std::istringstream in(line.attributes.at("points"));
    for (std::string point; in >> point;) {
        const size_t comma = point.find(',');
        points.emplace_back(std::stod(point.substr(0, comma)), std::stod(point.substr(comma + 1)));
    }
    std::vector<double> edges;
    for (size_t k = 1; k < points.size(); ++k)
        if (points[k].first == points[k - 1].first && points[k].second != points[k - 1].second)
            edges.push_back(from + (points[k].first - x0) / (x1 - x0) * (to - from));
    return edges;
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
        if (element.name == "polyline")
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
    EXPECT_TRUE(has("1 kHz, duty 25.0 %, high 250 us")) << svg;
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

} // namespace
} // namespace f4sim::testing
