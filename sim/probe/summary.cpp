#include "summary.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>

#include "../periph/adc.hpp"
#include "../periph/gpio.hpp"
#include "../periph/usart.hpp"

namespace f4sim {

namespace {

std::string number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.12g", value);
    return text;
}

std::string optional_number(const std::optional<double> &value) {
    return value ? number(*value) : "null";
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

const char *state_name(Cpu::State state) {
    switch (state) {
    case Cpu::State::Running:
        return "running";
    case Cpu::State::Parked:
        return "parked";
    case Cpu::State::Faulted:
        return "faulted";
    default:
        return "locked";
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
void uart_section(Board &board, const UartTallies &tallies, std::ostringstream &out) {
    out << " \"uart\": {";
    bool first = true;
    for (int n = 1; n <= 6; ++n) {
        const UartTally &tally = tallies.of(n);
        if (tally.empty())
            continue;
        auto time = [](const std::optional<Picos> &t) {
            return t ? number(to_seconds(*t)) : std::string("null");
        };
        out << (first ? "" : ",") << "\n  " << json_string(board.usart(n).name())
            << ": {\"tx\": " << json_string(tally.text) << ", \"tx_bytes\": " << tally.tx_bytes
            << ", \"first_start_s\": " << time(tally.first_start)
            << ", \"last_end_s\": " << time(tally.last_end) << ", \"baud\": "
            << (tally.first_start ? number(std::round(tally.baud * 10) / 10) : std::string("null"))
            << ", \"rx_bytes\": " << tally.rx_bytes << ", \"rx_framing_errors\": " << tally.rx_framing_errors
            << ", \"rx_overruns\": " << tally.rx_overruns << "}";
        first = false;
    }
    out << (first ? "" : "\n ") << "},\n";
}

// Each converter the firmware switched on: conversions done, overruns, and each channel's latest result.
void adc_section(Board &board, std::ostringstream &out) {
    out << " \"adc\": {";
    bool first = true;
    for (int n = 1; n <= Adc::kConverters; ++n) {
        const Adc::Stats &stats = board.adc().stats(n);
        if (!stats.powered && stats.conversions == 0)
            continue;
        out << (first ? "" : ",") << "\n  \"ADC" << n << "\": {\"conversions\": " << stats.conversions
            << ", \"overruns\": " << stats.overruns << ", \"channels\": {";
        bool first_channel = true;
        for (const auto &[channel, code] : stats.last_code) {
            const auto pin = Adc::channel_pin(n, channel);
            out << (first_channel ? "" : ", ") << "\"" << channel
                << "\": {\"pin\": " << (pin ? json_string(pin_name(*pin)) : std::string("null"))
                << ", \"last_code\": " << code << "}";
            first_channel = false;
        }
        out << "}}";
        first = false;
    }
    out << (first ? "" : "\n ") << "},\n";
}

// Each DAC output that was on during the run: its range of codes and volts, where it ended, and the
// frequency of the wave it made (null for a level or anything that does not repeat).
void dac_section(const AnalogTrace &analog, std::ostringstream &out) {
    out << " \"dac\": {";
    bool first = true;
    for (int channel = 1; channel <= 2; ++channel) {
        const AnalogMeasurement m = analog.measure(channel);
        if (!m.enabled_ever)
            continue;
        out << (first ? "" : ",") << "\n  \"DAC_OUT" << channel << "\": {\"pin\": \""
            << pin_name(Dac::pin(channel)) << "\", \"min_code\": " << m.min_code
            << ", \"max_code\": " << m.max_code << ", \"last_code\": " << m.last_code
            << ", \"min_v\": " << number(m.min_v) << ", \"max_v\": " << number(m.max_v)
            << ", \"frequency_hz\": " << optional_number(m.frequency_hz) << "}";
        first = false;
    }
    out << (first ? "" : "\n ") << "},\n";
}

} // namespace

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c > 0x7E) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string summary_json(Board &board, const RunFacts &facts) {
    std::ostringstream out;
    const Clocks clocks = board.clocks();
    const Cpu &cpu = board.cpu();
    out << "{\"image\": " << json_string(facts.image)
        << ", \"simulated_s\": " << number(to_seconds(board.now())) << ", \"cycles\": " << cpu.cycles()
        << ", \"instructions\": " << cpu.instructions() << ", \"wall_s\": " << number(facts.wall_s) << ",\n";
    out << " \"clocks\": {\"sysclk\": " << clocks.sysclk << ", \"hclk\": " << clocks.hclk
        << ", \"pclk1\": " << clocks.pclk1 << ", \"pclk2\": " << clocks.pclk2 << "},\n";
    const uint32_t pc = cpu.pc();
    out << " \"cpu\": {\"state\": \"" << state_name(cpu.state())
        << "\", \"where\": " << json_string(board.describe(pc)) << ", \"pc\": \"" << hex32(pc) << "\"";
    if (!cpu.fault_report().empty())
        out << ", \"fault\": " << json_string(cpu.fault_report());
    out << "},\n";
    out << " \"stack\": {\"lowest_sp\": \"" << hex32(cpu.lowest_sp())
        << "\", \"depth_bytes\": " << (cpu.initial_sp() - cpu.lowest_sp()) << "},\n";
    uart_section(board, facts.uarts, out);
    adc_section(board, out);
    dac_section(facts.analog, out);
    out << " \"pins\": {";
    bool first = true;
    for (int index = 0; index < kPinCount; ++index) {
        const PinId pin = PinId::from_index(index);
        const PinMeasurement m = board.trace().measure(pin);
        if (!interesting(board, pin, m))
            continue;
        const Level level = board.level(pin);
        out << (first ? "" : ",") << "\n  \"" << pin_name(pin) << "\": {\"mode\": \""
            << mode_name(board.gpio(pin.port).mode(pin.pin)) << "\", \"level\": "
            << (level == Level::Floating ? "null"
                : level == Level::High   ? "1"
                                         : "0")
            << ", \"edges\": " << m.edges << ", \"first_edge_s\": "
            << (m.first_edge ? number(to_seconds(*m.first_edge)) : std::string("null"))
            << ", \"frequency_hz\": " << optional_number(m.frequency_hz)
            << ", \"period_s\": " << optional_number(m.period_s)
            << ", \"high_s\": " << optional_number(m.high_s) << ", \"duty\": " << optional_number(m.duty)
            << "}";
        first = false;
    }
    out << (first ? "" : "\n ") << "},\n \"warnings\": [";
    first = true;
    for (const auto &warning : board.warnings()) {
        out << (first ? "" : ", ") << "\n  " << json_string(warning);
        first = false;
    }
    out << (first ? "" : "\n ") << "]}\n";
    return out.str();
}

} // namespace f4sim
