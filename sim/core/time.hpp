// Simulated time: one clock for the whole board, in integer picoseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace f4sim {

using Picos = int64_t;

constexpr Picos kPicosPerSecond = 1'000'000'000'000;
constexpr Picos kNever = INT64_MAX;

// a * b / d with the 128-bit product, quotient and remainder, for a quotient that fits in 64 bits
// (every span the board runs; a larger one is cut to its low 64 bits). These conversions are on
// the path of every event, and the library's 128-bit division is a call with checks around one
// divide instruction: on x86-64 that one instruction is used directly, as it takes the 128-bit
// dividend whenever the quotient fits.
struct Quotient {
    uint64_t quotient, remainder;
};
inline Quotient mul_div(uint64_t a, uint64_t b, uint64_t d) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
#if defined(__x86_64__)
    const auto high = static_cast<uint64_t>(product >> 64);
    if (high < d) {
        Quotient q;
        __asm__("divq %4" : "=a"(q.quotient), "=d"(q.remainder) : "a"(static_cast<uint64_t>(product)), "d"(high),
                "rm"(d) : "cc");
        return q;
    }
#endif
    return {static_cast<uint64_t>(product / d), static_cast<uint64_t>(product % d)};
}

// Time taken by `cycles` periods of a clock of `hz`, rounded down to the picosecond.
// Exact over any span the board runs (128-bit intermediate), so long runs do not drift.
inline Picos cycles_to_picos(uint64_t cycles, uint64_t hz) {
    return static_cast<Picos>(mul_div(cycles, kPicosPerSecond, hz).quotient);
}

// Whole cycles of a clock of `hz` that fit in `span`, rounded up (the cycle that ends at or after it).
inline uint64_t picos_to_cycles_ceil(Picos span, uint64_t hz) {
    if (span <= 0)
        return 0;
    const Quotient q = mul_div(static_cast<uint64_t>(span), hz, kPicosPerSecond);
    return q.quotient + (q.remainder != 0);
}

inline double to_seconds(Picos t) {
    return static_cast<double>(t) / static_cast<double>(kPicosPerSecond);
}

// "500ms", "40us", "2.5s", "100ns", "7ps" (a bare number is seconds). Empty on a malformed text.
std::optional<Picos> parse_time(std::string_view text);

// Seconds with nanosecond resolution: "0.002000125".
std::string format_time(Picos t);

} // namespace f4sim
