// Writes every pin change as a Value Change Dump for GTKWave or PulseView, one wire per pin.
#pragma once

#include <fstream>
#include <string>

#include "pin_trace.hpp"

namespace f4sim {

class VcdWriter {
public:
    // Throws std::runtime_error when the file cannot be written.
    VcdWriter(const std::string &path, const PinTrace &initial);
    void change(const PinChange &change);
    void finish(Picos end);

private:
    static std::string id(int pin_index);
    std::ofstream out_;
    Picos last_time_ = -1;
};

} // namespace f4sim
