#include "summary.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "../core/exception_names.hpp"
#include "../core/text.hpp"
#include "../periph/adc.hpp"
#include "../periph/gpio.hpp"
#include "../periph/usart.hpp"
#include "exception_report.hpp"

namespace f4sim {

namespace {

using Json = nlohmann::ordered_json; // keys in the order written

// Figures to 12 significant digits, so a time like 0.002000110119 s reads as such.
Json number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.12g", value);
    return std::strtod(text, nullptr);
}

Json optional_number(const std::optional<double> &value) {
    return value ? number(*value) : Json(nullptr);
}

Json seconds(const std::optional<Picos> &t) {
    return t ? number(to_seconds(*t)) : Json(nullptr);
}

// Serial bytes and texts are bytes, not UTF-8: each byte stands for the character of its value
// (0x80 becomes U+0080, written "\u0080"), so every byte survives the JSON.
Json bytes_text(const std::string &bytes) {
    std::string utf8;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xC0 | c >> 6);
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

const char *mode_name(Gpio::Mode mode) {
    switch (mode) {
    case Gpio::kInput:
        return "input";
    case Gpio::kOutput:
        return "output";
    case Gpio::kAlternate:
        return "alternate";
    default:
        return "analog";
    }
}

// A pin is worth reporting when firmware configured it or something moved it.
bool interesting(Board &board, PinId pin, const PinMeasurement &m) {
    if (m.edges > 0)
        return true;
    Gpio &port = board.gpio(pin.port);
    const uint32_t reset_moder = pin.port == 0 ? 0xA8000000 : pin.port == 1 ? 0x00000280 : 0;
    return ((port.moder() ^ reset_moder) >> (2 * pin.pin) & 3) != 0;
}

// Each USART that sent or received anything: the text as a terminal would show it, when it went out,
// and at what rate.
Json uart_section(Board &board, const UartTallies &tallies) {
    Json section = Json::object();
    for (int n = 1; n <= 6; ++n) {
        const UartTally &tally = tallies.of(n);
        if (tally.empty())
            continue;
        section[board.usart(n).name()] = {
            {"tx", bytes_text(tally.text)},
            {"tx_bytes", tally.tx_bytes},
            {"first_start_s", seconds(tally.first_start)},
            {"last_end_s", seconds(tally.last_end)},
            {"baud", tally.first_start ? number(std::round(tally.baud * 10) / 10) : Json(nullptr)},
            {"rx_bytes", tally.rx_bytes},
            {"rx_framing_errors", tally.rx_framing_errors},
            {"rx_overruns", tally.rx_overruns}};
    }
    return section;
}

// Each converter the firmware switched on: conversions done, overruns, and each channel's latest result.
Json adc_section(Board &board) {
    Json section = Json::object();
    for (int n = 1; n <= Adc::kConverters; ++n) {
        const Adc::Stats &stats = board.adc().stats(n);
        if (!stats.powered && stats.conversions == 0)
            continue;
        Json channels = Json::object();
        for (const auto &[channel, code] : stats.last_code) {
            const auto pin = Adc::channel_pin(n, channel);
            channels[std::to_string(channel)] = {{"pin", pin ? Json(pin_name(*pin)) : Json(nullptr)},
                                                 {"last_code", code}};
        }
        section["ADC" + std::to_string(n)] = {
            {"conversions", stats.conversions}, {"overruns", stats.overruns}, {"channels", channels}};
    }
    return section;
}

// Each DAC output that was on during the run: its range of codes and volts, where it ended, and the
// frequency of the wave it made (null for a level or anything that does not repeat).
Json dac_section(const AnalogTrace &analog) {
    Json section = Json::object();
    for (int channel = 1; channel <= 2; ++channel) {
        const AnalogMeasurement m = analog.measure(channel);
        if (!m.enabled_ever)
            continue;
        section["DAC_OUT" + std::to_string(channel)] = {{"pin", pin_name(Dac::pin(channel))},
                                                        {"min_code", m.min_code},
                                                        {"max_code", m.max_code},
                                                        {"last_code", m.last_code},
                                                        {"min_v", number(m.min_v)},
                                                        {"max_v", number(m.max_v)},
                                                        {"frequency_hz", optional_number(m.frequency_hz)}};
    }
    return section;
}

Json pins_section(Board &board) {
    Json section = Json::object();
    for (int index = 0; index < kPinCount; ++index) {
        const PinId pin = PinId::from_index(index);
        const PinMeasurement m = board.trace().measure(pin);
        if (!interesting(board, pin, m))
            continue;
        const Level level = board.level(pin);
        section[pin_name(pin)] = {
            {"mode", mode_name(board.gpio(pin.port).mode(pin.pin))},
            {"level", level == Level::Floating ? Json(nullptr) : Json(level == Level::High ? 1 : 0)},
            {"edges", m.edges},
            {"first_edge_s", seconds(m.first_edge)},
            {"frequency_hz", optional_number(m.frequency_hz)},
            {"period_s", optional_number(m.period_s)},
            {"high_s", optional_number(m.high_s)},
            {"duty", optional_number(m.duty)}};
    }
    return section;
}

// The members of an object or an array, each written by `write`, separated by `separator` and
// bracketed, with `inside` after the opening and `before_close` before the closing bracket.
std::string members(const Json &value, const std::string &separator, const std::string &inside,
                    const std::string &before_close, std::string (*write)(const Json &)) {
    std::string out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        out += out.empty() ? inside : separator;
        if (value.is_object())
            out += Json(it.key()).dump(-1, ' ', true) + ": ";
        out += write(*it);
    }
    const bool object = value.is_object();
    return (object ? "{" : "[") + out + (out.empty() ? "" : before_close) + (object ? "}" : "]");
}

// On one line, with a space after each ':' and ',' (as JSON is written by hand). Text is plain
// ASCII, everything else escaped.
std::string one_line(const Json &value) {
    if (value.is_object() || value.is_array())
        return members(value, ", ", "", "", one_line);
    return value.dump(-1, ' ', true);
}

// A section (the pins, the USARTs, the warnings) one entry a line; a small record on one line.
std::string section_value(const Json &value) {
    const bool listing = (value.is_object() || value.is_array()) && !value.empty() &&
                         (value.is_array() || value.begin()->is_object());
    return listing ? members(value, ",\n  ", "\n  ", "\n ", one_line) : one_line(value);
}

std::string laid_out(const Json &summary) {
    return members(summary, ",\n ", "\n ", "\n", section_value) + "\n";
}

} // namespace

const char *state_name(Cpu::State state) {
    switch (state) {
    case Cpu::State::Running:
        return "running";
    case Cpu::State::Parked:
        return "parked";
    case Cpu::State::Sleeping:
        return "sleeping";
    case Cpu::State::Faulted:
        return "faulted";
    case Cpu::State::Exited:
        return "exited";
    default:
        return "locked";
    }
}

std::string json_string(const std::string &text) {
    return bytes_text(text).dump(-1, ' ', true);
}

std::string summary_json(Board &board, const RunFacts &facts) {
    const Clocks clocks = board.clocks();
    const Cpu &cpu = board.cpu();
    const uint32_t pc = cpu.pc();
    Json cpu_state = {{"state", state_name(cpu.state())}, {"where", board.describe(pc)}, {"pc", hex32(pc)}};
    if (!cpu.fault_report().empty())
        cpu_state["fault"] = cpu.fault_report();
    const int exception = current_exception(board);
    cpu_state["exception"] = exception ? Json(exception_name(exception)) : Json(nullptr);
    if (const std::string parked = parked_cause(board); !parked.empty())
        cpu_state["parked"] = parked;
    Json warnings = Json::array();
    for (const auto &warning : board.warnings())
        warnings.push_back(bytes_text(warning));
    const Json summary = {
        {"image", bytes_text(facts.image)},
        {"simulated_s", number(to_seconds(board.now()))},
        {"cycles", cpu.cycles()},
        {"instructions", cpu.instructions()},
        {"wall_s", number(facts.wall_s)},
        {"clocks",
         {{"sysclk", clocks.sysclk},
          {"hclk", clocks.hclk},
          {"pclk1", clocks.pclk1},
          {"pclk2", clocks.pclk2}}},
        {"cpu", cpu_state},
        {"stack",
         {{"lowest_sp", hex32(cpu.lowest_sp())}, {"depth_bytes", cpu.initial_sp() - cpu.lowest_sp()}}},
        {"uart", uart_section(board, facts.uarts)},
        {"adc", adc_section(board)},
        {"dac", dac_section(facts.analog)},
        {"pins", pins_section(board)},
        {"warnings", warnings}};
    return laid_out(summary);
}

} // namespace f4sim
