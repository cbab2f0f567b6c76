/*
 * Turns the text a user gives for an analog input into an AnalogSource, and works out the voltage
 * and converter code it stands for. parse_analog_source tells the forms apart by prefix and leaves
 * each voltage to parse_volts; describe goes the other way, for display. volts_at is a pure
 * function of time, so a waveform keeps no state between calls. The parser refuses periods of zero
 * or less, and volts_at relies on that because it takes the time modulo the period.
 */
#include "analog.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace f4sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// "1.65V", "-0.2V", "1650mV"; a voltage needs its unit.
std::optional<double> parse_volts(const std::string &text) {
    double scale = 0;
    std::string number;
    // The two-letter unit has to be tested first: "1650mV" also ends in V and would otherwise
    // leave "1650m", which is refused below.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "mV") == 0) {
        scale = 1e-3;
        number = text.substr(0, text.size() - 2);
    } else if (text.size() > 1 && (text.back() == 'V' || text.back() == 'v')) {
        scale = 1;
        number = text.substr(0, text.size() - 1);
    } else {
        return std::nullopt;
    }
    // Limits strtod to plain decimals; on its own it would also take "inf", "nan", hex, exponents
    // and leading spaces.
    if (number.empty() || number.find_first_not_of("+-.0123456789") != std::string::npos)
        return std::nullopt;
    char *end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // Anything beyond +-100 V is a typing error, not a signal.
    if (end != number.c_str() + number.size() || !std::isfinite(value) || std::fabs(value * scale) > 100)
        return std::nullopt;
    return value * scale;
}

std::string volts_text(double volts) {
    char text[32];
    std::snprintf(text, sizeof text, "%gV", volts);
    return text;
}

} // namespace

double AnalogSource::volts_at(Picos t) const {
    switch (kind) {
    case Kind::Volts:
        return low;
    case Kind::Code:
        return code * kVref / 4096.0;
    case Kind::Ramp: {
        // For ramp:0V..3V/10ms at 12.5 ms, the remainder is 2.5 ms, the phase 0.25 and the result
        // 0.75 V.
        const double phase = static_cast<double>(t % period) / static_cast<double>(period);
        return low + (high - low) * phase;
    }
    case Kind::Sine: {
        const double phase = static_cast<double>(t % period) / static_cast<double>(period);
        return (low + high) / 2 + (high - low) / 2 * std::sin(2 * kPi * phase);
    }
    }
    return 0;
}

unsigned volts_to_code(double volts, int bits) {
    const double full = static_cast<double>(1u << bits);
    // 1.65 V at 12 bits is 2252.8 steps; adding 0.5 and rounding down gives 2253.
    const double steps = std::floor(volts / kVref * full + 0.5);
    // Written as a negation so that NaN gives 0 too, along with zero and negative voltages.
    if (!(steps > 0))
        return 0;
    // The clamp comes before the cast, since converting a double too large for unsigned is
    // undefined. At 12 bits, 3.0 V is step 4096 and gives 4095.
    return steps >= full - 1 ? (1u << bits) - 1 : static_cast<unsigned>(steps);
}

std::optional<AnalogSource> parse_analog_source(const std::string &text, std::string &error) {
    AnalogSource source;
    if (text.rfind("code:", 0) == 0) {
        const std::string digits = text.substr(5);
        // The empty and length tests run before std::stoul, which throws on no digits or on a
        // number too large for it.
        if (digits.empty() || digits.size() > 4 ||
            digits.find_first_not_of("0123456789") != std::string::npos || std::stoul(digits) > 4095) {
            error = "a code is a whole number from 0 to 4095";
            return std::nullopt;
        }
        source.kind = AnalogSource::Kind::Code;
        source.code = static_cast<unsigned>(std::stoul(digits));
        return source;
    }
    const bool ramp = text.rfind("ramp:", 0) == 0, sine = text.rfind("sine:", 0) == 0;
    if (ramp || sine) {
        const std::string body = text.substr(5);
        const size_t dots = body.find(".."), slash = body.rfind('/');
        std::optional<double> low, high;
        std::optional<Picos> period;
        // A slash after the first dot lies at least two places on, so the length of the middle
        // part cannot go below zero. In "0V..3V/10ms" the dots are at 2, the slash at 6, and the
        // middle is "3V".
        if (dots != std::string::npos && slash != std::string::npos && slash > dots) {
            low = parse_volts(body.substr(0, dots));
            high = parse_volts(body.substr(dots + 2, slash - dots - 2));
            period = parse_time(body.substr(slash + 1));
        }
        if (!low || !high || !period || *period <= 0) {
            error = std::string("expected ") + (ramp ? "ramp" : "sine") + ":FROM..TO/PERIOD, e.g. " +
                    (ramp ? "ramp:0V..3V/10ms" : "sine:0.5V..2.5V/1ms");
            return std::nullopt;
        }
        source.kind = ramp ? AnalogSource::Kind::Ramp : AnalogSource::Kind::Sine;
        source.low = *low;
        source.high = *high;
        source.period = *period;
        return source;
    }
    auto volts = parse_volts(text);
    if (!volts) {
        error = "expected a voltage (1.65V, 1650mV), code:N, ramp:FROM..TO/PERIOD or sine:FROM..TO/PERIOD";
        return std::nullopt;
    }
    // The kind is already Volts by default, and volts_at reads only `low` for it.
    source.low = *volts;
    return source;
}

std::string describe(const AnalogSource &source) {
    switch (source.kind) {
    case AnalogSource::Kind::Volts:
        return volts_text(source.low);
    case AnalogSource::Kind::Code:
        return "code " + std::to_string(source.code);
    case AnalogSource::Kind::Ramp:
        return "ramp " + volts_text(source.low) + ".." + volts_text(source.high) + " every " +
               format_time(source.period) + " s";
    case AnalogSource::Kind::Sine:
        return "sine " + volts_text(source.low) + ".." + volts_text(source.high) + " every " +
               format_time(source.period) + " s";
    }
    return "";
}

} // namespace f4sim
