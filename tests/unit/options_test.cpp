#include "cli/options.hpp"

#include <gtest/gtest.h>

namespace f4sim {
namespace {

TEST(Options, ReadsAFullRunLine) {
    auto parsed =
        parse_run_options({"img.elf", "--for", "40us", "--no-crystal", "--hse-startup", "2ms", "--pin",
                           "PA0=1@2ms,0@5ms", "--watch", "PD14,pa1", "--seed", "7", "--summary", "s.json"});
    ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed)) << std::get<std::string>(parsed);
    const auto &o = std::get<RunOptions>(parsed);
    EXPECT_EQ(o.image, "img.elf");
    EXPECT_EQ(o.duration, 40'000'000);
    EXPECT_FALSE(o.crystal);
    EXPECT_EQ(*o.hse_startup, 2'000'000'000);
    ASSERT_EQ(o.pins.size(), 1u);
    EXPECT_EQ(o.pins[0].pin, (PinId{0, 0}));
    ASSERT_EQ(o.pins[0].steps.size(), 2u);
    EXPECT_EQ(o.pins[0].steps[1].level, Level::Low);
    EXPECT_EQ(o.pins[0].steps[1].at, 5'000'000'000);
    ASSERT_EQ(o.watch.size(), 2u);
    EXPECT_EQ(o.watch[0], (PinId{3, 14}));
    EXPECT_EQ(o.watch[1], (PinId{0, 1}));
    EXPECT_EQ(o.seed, 7u);
    EXPECT_EQ(o.summary_path, "s.json");
}

TEST(Options, EachBadValueIsNamedInTheError) {
    const struct {
        std::vector<std::string> args;
        const char *names;
    } cases[] = {
        {{"a.elf", "--for", "soon"}, "soon"},   {{"a.elf", "--for"}, "--for"},
        {{"a.elf", "--pin", "PZ0=1"}, "PZ0=1"}, {{"a.elf", "--pin", "PA0=1@5ms,0@2ms"}, "PA0=1@5ms,0@2ms"},
        {{"a.elf", "--pin", "PA0=2"}, "PA0=2"}, {{"a.elf", "--watch", "PD16"}, "PD16"},
        {{"a.elf", "--seed", "-1"}, "-1"},      {{"a.elf", "--bogus"}, "--bogus"},
        {{"a.elf", "b.elf"}, "b.elf"},          {{}, "no image"},
    };
    for (const auto &c : cases) {
        auto parsed = parse_run_options(c.args);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.names;
        EXPECT_NE(std::get<std::string>(parsed).find(c.names), std::string::npos)
            << std::get<std::string>(parsed);
    }
}

} // namespace
} // namespace f4sim
