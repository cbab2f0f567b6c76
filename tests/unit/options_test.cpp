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
    EXPECT_FALSE(o.uarts[3]) << "no endpoint unless asked (the command picks the default)";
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
        {{"a.elf", "--for", "soon"}, "soon"},
        {{"a.elf", "--for"}, "--for"},
        {{"a.elf", "--pin", "PZ0=1"}, "PZ0=1"},
        {{"a.elf", "--pin", "PA0=1@5ms,0@2ms"}, "PA0=1@5ms,0@2ms"},
        {{"a.elf", "--pin", "PA0=2"}, "PA0=2"},
        {{"a.elf", "--watch", "PD16"}, "PD16"},
        {{"a.elf", "--seed", "-1"}, "-1"},
        {{"a.elf", "--bogus"}, "--bogus"},
        {{"a.elf", "b.elf"}, "b.elf"},
        {{}, "no image"},
        {{"a.elf", "--uart3", "bogus:/x"}, "bogus:/x"},
        {{"a.elf", "--uart3"}, "--uart3"},
        {{"a.elf", "--uart7", "pty"}, "--uart7"},
        {{"a.elf", "--uart1", "stdio", "--uart3", "stdio"}, "only one USART"},
        {{"a.elf", "--send", "9=x"}, "no USART9"},
        {{"a.elf", "--send", "3=\\xZZ"}, "\\x needs two hex digits"},
        {{"a.elf", "--send", "3=ab\\q"}, "unknown escape \\q"},
        {{"a.elf", "--send", "3=ab\\"}, "lone"},
        {{"a.elf", "--send", "3=hi@soon"}, "bad time 'soon'"},
        {{"a.elf", "--send", "hello"}, "N=TEXT@TIME"},
        {{"a.elf", "--plot-window", "5ms..2ms"}, "5ms..2ms"},
        {{"a.elf", "--plot-window", "5ms"}, "5ms"},
        {{"a.elf", "--plot"}, "--plot"},
        {{"a.elf", "--gdb", "70000"}, "70000"},
        {{"a.elf", "--gdb", "-1"}, "-1"},
    };
    for (const auto &c : cases) {
        auto parsed = parse_run_options(c.args);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.names;
        EXPECT_NE(std::get<std::string>(parsed).find(c.names), std::string::npos)
            << std::get<std::string>(parsed);
    }
}

TEST(Options, UartEndpointsAndSendsAreRead) {
    auto parsed = parse_run_options({"img.elf", "--uart3", "pty", "--uart1", "out.txt", "--uart6", "file:a:b",
                                     "--uart2", "none", "--send", "3=hi\\r\\n\\t\\\\\\x7f\\0.@2.5ms",
                                     "--send", "1=a@b@1ms", "--send", "6=plain"});
    ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed)) << std::get<std::string>(parsed);
    const auto &o = std::get<RunOptions>(parsed);
    EXPECT_FALSE(o.duration);
    using Kind = UartEndpointConfig::Kind;
    ASSERT_TRUE(o.uarts[3] && o.uarts[1] && o.uarts[6] && o.uarts[2]);
    EXPECT_EQ(o.uarts[3]->kind, Kind::Pty);
    EXPECT_EQ(o.uarts[1]->kind, Kind::File);
    EXPECT_EQ(o.uarts[1]->path, "out.txt");
    EXPECT_EQ(o.uarts[6]->path, "a:b");
    EXPECT_EQ(o.uarts[2]->kind, Kind::None);
    EXPECT_FALSE(o.uarts[4]);
    ASSERT_EQ(o.sends.size(), 3u);
    EXPECT_EQ(o.sends[0].usart, 3);
    EXPECT_EQ(o.sends[0].bytes, std::string("hi\r\n\t\\\x7f\0.", 9));
    EXPECT_EQ(o.sends[0].at, 2'500'000'000);
    EXPECT_EQ(o.sends[1].bytes, "a@b") << "the time follows the last @";
    EXPECT_EQ(o.sends[1].at, 1'000'000'000);
    EXPECT_EQ(o.sends[2].bytes, "plain");
    EXPECT_EQ(o.sends[2].at, 0);
}

} // namespace
} // namespace f4sim
