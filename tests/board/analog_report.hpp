// Helpers for the suites of the images that report analog inputs on USART3 (dualvolt, monovolt).
#pragma once

#include <cstring>
#include <string>

#include "serial_line.hpp"

namespace f4sim::testing {

constexpr PinId kPa1{0, 1}, kPa2{0, 2};
constexpr uint32_t kUsart3Brr = 0x40004808;

// What the reports promise for a 12-bit code: x * 2954 / 4095, rounded down.
inline int scaled(unsigned code) {
    return static_cast<int>(code * 2954 / 4095);
}

inline AnalogSource code_source(unsigned code) {
    AnalogSource source;
    source.kind = AnalogSource::Kind::Code;
    source.code = code;
    return source;
}

// Replaces the busy-wait count `from` in main's constants by `to`, so a test need not sit through
// seconds of simulated counting; the code that runs is the image's own. Returns how many it replaced.
inline int shorten_busy_waits(OnBoard &on, uint32_t from, uint32_t to) {
    const auto main = on.image().symbol("main");
    if (!main)
        return 0;
    const uint32_t start = (main->address & ~3u), end = (main->address & ~1u) + main->size;
    int replaced = 0;
    for (uint32_t address = start; address + 4 <= end; address += 4) {
        uint8_t *word = on->memory().host(address, 4);
        uint32_t value = 0;
        std::memcpy(&value, word, 4);
        if (value == from) {
            std::memcpy(word, &to, 4);
            ++replaced;
        }
    }
    return replaced;
}

// The report lines ("...\n\r") sent so far, each with its line end.
inline std::vector<std::string> report_lines(const Usart &console) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text_of(console.transmitted())) {
        line += c;
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\n\r") == 0) {
            lines.push_back(line);
            line.clear();
        }
    }
    return lines;
}

// The deepest the stack went so far stays under half of the image's stack array.
inline void expect_stack_under_half(OnBoard &on) {
    const auto stack = on.image().symbol("pulStack");
    ASSERT_TRUE(stack);
    const uint32_t depth = on->cpu().initial_sp() - on->cpu().lowest_sp();
    EXPECT_GT(depth, 0u);
    EXPECT_LT(depth, stack->size / 2) << "deepest " << depth << " of " << stack->size << " bytes";
}

} // namespace f4sim::testing
