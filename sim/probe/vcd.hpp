// Writes every pin change as a Value Change Dump for GTKWave or PulseView, one wire per pin, and the
// two DAC outputs as real-valued signals in volts beside them, as the changes happen (nothing is
// kept in memory).
#pragma once

#include <optional>
#include <string>

#include "../periph/dac.hpp"
#include "output_file.hpp"
#include "pin_trace.hpp"

namespace f4sim {

class VcdWriter {
public:
    // `tick` is the file's time unit: 1, 10 or 100 of s, ms, us, ns or ps (see parse_vcd_tick).
    // Changes closer together than a tick share its time stamp. A coarse tick keeps the files
    // small for viewers that sample at the tick rate (PulseView); the board's own instants stay exact.
    // Throws std::runtime_error when the file cannot be written.
    VcdWriter(const std::string &path, const PinTrace &initial, Picos tick = kDefaultTick);
    void change(const PinChange &change);
    void analog(const DacOutputChange &change); // 0 V while the channel is off
    // Ends the dump at `end` and puts the file in place; throws std::runtime_error on a write error.
    void finish(Picos end);

    static constexpr Picos kDefaultTick = 1000; // 1 ns

private:
    static std::string id(int pin_index);
    void stamp(Picos time);
    OutputFile out_;
    Picos tick_;
    Picos last_stamp_ = -1;
};

// "1ns", "100ps", "10us", ...: the time units a VCD header can name; nothing for anything else.
std::optional<Picos> parse_vcd_tick(const std::string &text);

} // namespace f4sim
