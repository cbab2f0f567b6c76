#include "vcd.hpp"

#include <stdexcept>

namespace f4sim {

namespace {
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
    out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int index = 0; index < kPinCount; ++index)
        out_ << level_char(initial.level(PinId::from_index(index))) << id(index) << '\n';
    out_ << "$end\n";
    last_time_ = 0;
}

void VcdWriter::change(const PinChange &change) {
    if (change.time != last_time_) {
        out_ << '#' << change.time << '\n';
        last_time_ = change.time;
    }
    out_ << level_char(change.level) << id(change.pin.index()) << '\n';
}

void VcdWriter::finish(Picos end) {
    if (end > last_time_)
        out_ << '#' << end << '\n';
    out_.flush();
}

} // namespace f4sim
