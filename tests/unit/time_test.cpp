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

} // namespace
} // namespace f4sim
