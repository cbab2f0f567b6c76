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

// Time taken by `cycles` periods of a clock of `hz`, rounded down to the picosecond.
// Exact over any span the board runs (128-bit intermediate), so long runs do not drift.
inline Picos cycles_to_picos(uint64_t cycles, uint64_t hz) {
    return static_cast<Picos>(static_cast<unsigned __int128>(cycles) * kPicosPerSecond / hz);
}

// Whole cycles of a clock of `hz` that fit in `span`, rounded up (the cycle that ends at or after it).
inline uint64_t picos_to_cycles_ceil(Picos span, uint64_t hz) {
    if (span <= 0)
        return 0;
    auto num = static_cast<unsigned __int128>(span) * hz;
    return static_cast<uint64_t>((num + kPicosPerSecond - 1) / kPicosPerSecond);
}

inline double to_seconds(Picos t) {
    return static_cast<double>(t) / static_cast<double>(kPicosPerSecond);
}

// "500ms", "40us", "2.5s", "100ns", "7ps" (a bare number is seconds). Empty on a malformed text.
std::optional<Picos> parse_time(std::string_view text);

// Seconds with nanosecond resolution: "0.002000125".
std::string format_time(Picos t);

} // namespace f4sim
