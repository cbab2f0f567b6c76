// What a serial terminal and a logic analyser on a USART's pins see, for the serial images' suites.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "on_board.hpp"
#include "periph/usart.hpp"

namespace f4sim::testing {

// The bytes of the data frames, as a terminal shows them.
inline std::string text_of(const std::vector<UartByte> &frames, Picos from = 0) {
    std::string text;
    for (const UartByte &frame : frames)
        if (!frame.framing_error && frame.start >= from)
            text += static_cast<char>(frame.value & 0xFF);
    return text;
}

// One bit of 8N1 at BRR `brr` on a bus clock of `hz` (16 times oversampling): BRR / hz.
inline Picos bit_time(uint32_t brr, uint64_t hz, uint32_t bits = 1) {
    return cycles_to_picos(uint64_t{bits} * brr, hz);
}

// A logic analyser's 8N1 decoder, independent of the board's model: each falling edge of an idle
// line starts a frame, each bit is sampled in its middle, the stop bit must be high.
inline std::vector<UartByte> decode_8n1(const PinTrace &trace, PinId pin, Picos bit, Picos from = 0) {
    std::vector<PinChange> changes = trace.changes_of(pin);
    auto level_at = [&](Picos t) {
        Level level = trace.level(pin);
        auto after = std::upper_bound(changes.begin(), changes.end(), t,
                                      [](Picos time, const PinChange &change) { return time < change.time; });
        if (after != changes.begin())
            level = std::prev(after)->level;
        else if (!changes.empty())
            level = Level::Floating; // before the first change we do not know
        return level;
    };
    std::vector<UartByte> bytes;
    Picos busy_until = from;
    for (size_t i = 0; i < changes.size(); ++i) {
        const PinChange &edge = changes[i];
        if (edge.time < busy_until || edge.level != Level::Low || i == 0 ||
            changes[i - 1].level != Level::High)
            continue;
        UartByte byte;
        byte.start = edge.time;
        for (int k = 0; k < 8; ++k)
            if (level_at(edge.time + bit * (2 * k + 3) / 2) == Level::High)
                byte.value |= 1u << k;
        byte.framing_error = level_at(edge.time + bit * 19 / 2) != Level::High;
        byte.end = edge.time + 10 * bit;
        busy_until = edge.time + bit * 19 / 2;
        bytes.push_back(byte);
    }
    return bytes;
}

} // namespace f4sim::testing
