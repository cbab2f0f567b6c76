// Writes every pin change as a Value Change Dump for GTKWave or PulseView, one wire per pin, and the
// two DAC outputs as real-valued signals in volts beside them.
#pragma once

#include <fstream>
#include <string>

#include "../periph/dac.hpp"
#include "pin_trace.hpp"

namespace f4sim {

class VcdWriter {
public:
    // Throws std::runtime_error when the file cannot be written.
    VcdWriter(const std::string &path, const PinTrace &initial);
    void change(const PinChange &change);
    void analog(const DacOutputChange &change); // 0 V while the channel is off
    void finish(Picos end);

private:
    static std::string id(int pin_index);
    void stamp(Picos time);
    std::ofstream out_;
    Picos last_time_ = -1;
};

} // namespace f4sim
