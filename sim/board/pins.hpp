// Pins of the package by port and number: PA0 is {0, 0}, PD14 is {3, 14}.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace f4sim {

constexpr int kPortCount = 9; // A to I
constexpr int kPinCount = kPortCount * 16;

struct PinId {
    int port = 0;
    int pin = 0;
    int index() const {
        return port * 16 + pin;
    }
    static PinId from_index(int index) {
        return {index / 16, index % 16};
    }
    bool operator==(const PinId &other) const {
        return port == other.port && pin == other.pin;
    }
};

// The level a pin shows to the board: driven low or high, or not driven by anything (no output,
// no pull, no outside source), which a scope would see as floating.
enum class Level : uint8_t { Low = 0, High = 1, Floating = 2 };
// GoogleTest prints a Level by this (found by argument-dependent lookup). It sits beside Level so
// that every test that prints one sees it: printers chosen differently in two test files would be
// two definitions of one template.
inline void PrintTo(Level level, std::ostream *out) {
    *out << (level == Level::High ? "High" : level == Level::Low ? "Low" : "Floating");
}

inline std::string pin_name(PinId pin) {
    return "P" + std::string(1, char('A' + pin.port)) + std::to_string(pin.pin);
}

inline std::optional<PinId> parse_pin(std::string_view text) {
    if (text.size() < 3 || text.size() > 4 || (text[0] != 'P' && text[0] != 'p'))
        return std::nullopt;
    const char port = static_cast<char>(text[1] & ~0x20);
    if (port < 'A' || port >= 'A' + kPortCount)
        return std::nullopt;
    int number = 0;
    for (char c : text.substr(2)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number > 15)
        return std::nullopt;
    return PinId{port - 'A', number};
}

} // namespace f4sim
