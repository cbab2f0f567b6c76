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
} // namespace

std::string VcdWriter::id(int pin_index) {
    // Printable identifiers from '!' on, two characters each.
    return {static_cast<char>('!' + pin_index / 90), static_cast<char>('!' + pin_index % 90)};
}

VcdWriter::VcdWriter(const std::string &path, const PinTrace &initial) : out_(path) {
    if (!out_)
        throw std::runtime_error(path + ": cannot write the VCD file");
    out_ << "$timescale 1ps $end\n$scope module board $end\n";
    for (int index = 0; index < kPinCount; ++index)
        out_ << "$var wire 1 " << id(index) << ' ' << pin_name(PinId::from_index(index)) << " $end\n";
    for (int channel = 1; channel <= 2; ++channel)
        out_ << "$var real 64 " << id(analog_index(channel)) << " DAC_OUT" << channel << " $end\n";
    out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int index = 0; index < kPinCount; ++index)
        out_ << level_char(initial.level(PinId::from_index(index))) << id(index) << '\n';
    for (int channel = 1; channel <= 2; ++channel)
        out_ << "r0 " << id(analog_index(channel)) << '\n';
    out_ << "$end\n";
    last_time_ = 0;
}

void VcdWriter::stamp(Picos time) {
    if (time != last_time_) {
        out_ << '#' << time << '\n';
        last_time_ = time;
    }
}

void VcdWriter::change(const PinChange &change) {
    stamp(change.time);
    out_ << level_char(change.level) << id(change.pin.index()) << '\n';
}

void VcdWriter::analog(const DacOutputChange &change) {
    stamp(change.time);
    char volts[32];
    std::snprintf(volts, sizeof volts, "r%.9g ", change.enabled ? change.volts : 0.0);
    out_ << volts << id(analog_index(change.channel)) << '\n';
}

void VcdWriter::finish(Picos end) {
    if (end > last_time_)
        out_ << '#' << end << '\n';
    out_.flush();
}

} // namespace f4sim
