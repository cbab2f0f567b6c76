#include "core/time.hpp"

#include <gtest/gtest.h>

namespace f4sim {
namespace {

TEST(Time, ParsesEveryUnitExactly) {
    const struct {
        const char *text;
        Picos expected;
    } cases[] = {{"500ms", 500'000'000'000}, {"40us", 40'000'000},
                 {"2s", 2'000'000'000'000},  {"7ps", 7},
                 {"100ns", 100'000},         {"0.1ms", 100'000'000},
                 {"1.5", 1'500'000'000'000}, {"0.000000001s", 1'000}};
    for (const auto &c : cases) {
        auto parsed = parse_time(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(Time, RefusesMalformedText) {
    for (const char *text : {"", "ms", "1x", "-5ms", "1.2.3s", ".", "99999999999999999999s", "1 ms"})
        EXPECT_FALSE(parse_time(text)) << text;
}

TEST(Time, FormatsSecondsWithNanoseconds) {
    EXPECT_EQ(format_time(2'000'125'000), "0.002000125");
    EXPECT_EQ(format_time(0), "0.000000000");
    EXPECT_EQ(format_time(3 * kPicosPerSecond + 999), "3.000000000");
}

TEST(Time, CycleConversionDoesNotDrift) {
    // 168 MHz has no whole-picosecond period; a second of cycles must still be a second.
    EXPECT_EQ(cycles_to_picos(168'000'000, 168'000'000), kPicosPerSecond);
    EXPECT_EQ(cycles_to_picos(1, 168'000'000), 5952);
    EXPECT_EQ(picos_to_cycles_ceil(5953, 168'000'000), 2u);
    EXPECT_EQ(picos_to_cycles_ceil(0, 168'000'000), 0u);
}

// The conversions divide a 128-bit product: compared with the plain 128-bit division where the
// product's high half is zero, just below the divisor (the largest quotient that fits) and at it
// (a quotient too wide, cut to 64 bits either way).
TEST(Time, MultiplyThenDivideMatchesThe128BitDivision) {
    const uint64_t max = UINT64_MAX;
    const struct {
        uint64_t a, b, d;
    } cases[] = {{0, 168'000'000, 7},
                 {1, 1, 1},
                 {123'456'789, 1'000'000'000'000, 168'000'000},     // 0.7 s of cycles at 168 MHz
                 {600'000'000'000, 1'000'000'000'000, 168'000'000}, // an hour of them
                 {max, max, max},
                 {max, max - 1, max},  // high half d - 2: the widest quotient that fits
                 {max, 3, 3},          // high half 2 < 3
                 {max, 2, 2},          // high half 1 < 2, remainder 0
                 {max, 4, 2},          // high half 3 >= 2: too wide
                 {max / 3 + 1, 3, 1}}; // high half 1 >= 1: too wide
    for (const auto &c : cases) {
        const unsigned __int128 product = static_cast<unsigned __int128>(c.a) * c.b;
        const Quotient q = mul_div(c.a, c.b, c.d);
        EXPECT_EQ(q.quotient, static_cast<uint64_t>(product / c.d)) << c.a << " * " << c.b << " / " << c.d;
        EXPECT_EQ(q.remainder, static_cast<uint64_t>(product % c.d)) << c.a << " * " << c.b << " / " << c.d;
    }
    EXPECT_EQ(picos_to_cycles_ceil(5952, 168'000'000), 1u); // 5952 ps: just under one period
    EXPECT_EQ(picos_to_cycles_ceil(kPicosPerSecond, 168'000'000), 168'000'000u);
}

} // namespace
} // namespace f4sim
