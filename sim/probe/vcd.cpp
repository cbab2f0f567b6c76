#include "vcd.hpp"

#include <cstdio>
#include <stdexcept>

namespace f4sim {

namespace {

// The DAC outputs take the identifiers after the pins'.
int analog_index(int channel) {
    return kPinCount + channel - 1;
}

char level_char(Level level) {
    return level == Level::High ? '1' : level == Level::Low ? '0' : 'z';
}

struct Unit {
    const char *name;
    Picos picos;
};
constexpr Unit kUnits[] = {
    {"ps", 1}, {"ns", 1000}, {"us", 1000000}, {"ms", 1000000000}, {"s", 1000000000000}};

// The header's spelling of a tick: "1 ns", "100 ps".
std::string timescale_text(Picos tick) {
    for (int i = sizeof kUnits / sizeof kUnits[0] - 1; i >= 0; --i)
        if (tick % kUnits[i].picos == 0)
            return std::to_string(tick / kUnits[i].picos) + kUnits[i].name;
    return std::to_string(tick) + "ps";
}

} // namespace

std::optional<Picos> parse_vcd_tick(const std::string &text) {
    for (const char *count : {"100", "10", "1"})
        for (const Unit &unit : kUnits)
            if (text == std::string(count) + unit.name)
                return std::stoll(count) * unit.picos;
    return std::nullopt;
}

std::string VcdWriter::id(int pin_index) {
    // Printable identifiers from '!' on, two characters each.
    return {static_cast<char>('!' + pin_index / 90), static_cast<char>('!' + pin_index % 90)};
}

VcdWriter::VcdWriter(const std::string &path, const PinTrace &initial, Picos tick) : out_(path), tick_(tick) {
    out_.write("$timescale " + timescale_text(tick) + " $end\n$scope module board $end\n");
    for (int index = 0; index < kPinCount; ++index)
        out_.write("$var wire 1 " + id(index) + ' ' + pin_name(PinId::from_index(index)) + " $end\n");
    for (int channel = 1; channel <= 2; ++channel)
        out_.write("$var real 64 " + id(analog_index(channel)) + " DAC_OUT" + std::to_string(channel) +
                   " $end\n");
    out_.write("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (int index = 0; index < kPinCount; ++index) {
        out_.put(level_char(initial.level(PinId::from_index(index))));
        out_.write(id(index) + '\n');
    }
    for (int channel = 1; channel <= 2; ++channel)
        out_.write("r0 " + id(analog_index(channel)) + '\n');
    out_.write("$end\n");
    last_stamp_ = 0;
}

void VcdWriter::stamp(Picos time) {
    const Picos ticks = time / tick_;
    if (ticks != last_stamp_) {
        out_.write('#' + std::to_string(ticks) + '\n');
        last_stamp_ = ticks;
    }
}

void VcdWriter::change(const PinChange &change) {
    stamp(change.time);
    out_.put(level_char(change.level));
    out_.write(id(change.pin.index()) + '\n');
}

void VcdWriter::analog(const DacOutputChange &change) {
    stamp(change.time);
    char volts[32];
    std::snprintf(volts, sizeof volts, "r%.9g ", change.enabled ? change.volts : 0.0);
    out_.write(volts + id(analog_index(change.channel)) + '\n');
}

void VcdWriter::finish(Picos end) {
    stamp(end);
    out_.commit();
}

} // namespace f4sim
