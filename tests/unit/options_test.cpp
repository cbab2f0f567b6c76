#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace f4sim {
namespace {

TEST(Options, ReadsAFullRunLine) {
    auto parsed = parse_run_options({"img.elf", "--for", "40us", "--no-crystal", "--hse-startup", "2ms",
                                     "--pin", "PA0=1@2ms,0@5ms", "--watch", "PD14,pa1", "--seed", "7",
                                     "--summary", "s.json", "--no-fast-forward", "--cycle-model", "m4"});
    ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed)) << std::get<std::string>(parsed);
    const auto &o = std::get<RunOptions>(parsed);
    EXPECT_EQ(o.image, "img.elf");
    EXPECT_EQ(o.duration, 40'000'000);
    EXPECT_FALSE(o.uarts[3]) << "no endpoint unless asked (the command picks the default)";
    EXPECT_FALSE(o.crystal);
    EXPECT_FALSE(o.fast_forward);
    EXPECT_EQ(o.cycle_model, CycleModel::M4);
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
        {{"a.elf", "--for", "500"}, "with its unit"},
        {{"a.elf", "--pin", "PA0=1@2"}, "PA0=1@2"},
        {{"a.elf", "--send", "3=hi@5"}, "bad time '5'"},
        {{"a.elf", "--pin", "PA0=1@2ms", "--pin", "PC3=1@1ms", "--pin", "PA0=0@1ms"}, "--pin PA0: a step at"},
        {{"a.elf", "--vcd-timescale", "2ns"}, "bad timescale '2ns'"},
        {{"a.elf", "--float-level", "z"}, "bad level 'z' for --float-level (0, 1 or random)"},
        {{"a.elf", "--cycle-model", "M3"}, "bad cycle model 'M3' for --cycle-model (simple or m4)"},
        {{"a.elf", "--plot-window", "5ms..2ms"}, "5ms..2ms"},
        {{"a.elf", "--plot-window", "5ms"}, "5ms"},
        {{"a.elf", "--plot-window", "1..5ms"}, "1..5ms"}, // every time but 0 with its unit
        {{"a.elf", "--plot"}, "--plot"},
        {{"a.elf", "--gdb", "70000"}, "70000"},
        {{"a.elf", "--gdb", "-1"}, "-1"},
        {{"a.elf", "--web", "70000"}, "bad port '70000' for --web"},
        {{"a.elf", "--web", "http"}, "bad port 'http' for --web"},
        {{"a.elf", "--web", "0", "--gdb", "0"}, "--web and --gdb cannot run together"},
        {{"a.elf", "--analog", "PA1"}, "PIN=SOURCE"},
        {{"a.elf", "--analog", "PQ1=1V"}, "PIN=SOURCE"},
        {{"a.elf", "--analog", "PA1=1.65"}, "expected a voltage"},
        {{"a.elf", "--analog", "PA1=1.6.5V"}, "expected a voltage"},
        {{"a.elf", "--analog", "PA1=code:4096"}, "0 to 4095"},
        {{"a.elf", "--analog", "PA1=code:-1"}, "0 to 4095"},
        {{"a.elf", "--analog", "PA1=ramp:0V..3V"}, "ramp:FROM..TO/PERIOD"},
        {{"a.elf", "--analog", "PA1=ramp:0V..3V/0ms"}, "ramp:FROM..TO/PERIOD"},
        {{"a.elf", "--analog", "PA1=sine:1V/1ms"}, "sine:FROM..TO/PERIOD"},
        {{"a.elf", "--analog"}, "--analog"},
        {{"a.elf", "--summary", "--quiet"}, "--summary needs a file name, not the option --quiet"},
        {{"a.elf", "--uart3", "--for", "1ms"}, "--uart3 needs stdio, pty, none or a file name"},
        {{"a.elf", "--for", "--seed=3"}, "--for needs a time, not the option --seed=3"},
        {{"a.elf", "--", "b.elf", "c.elf"}, "unexpected argument 'b.elf' (one image per run)"},
        {{"a.elf", "--analog", "PD14=1V"}, "PD14 has no converter channel (the analog inputs: PA0 PA1"},
        {{"a.elf", "--analog", "PA1=5V"}, "outside what a pin takes (-0.3 V to VDD + 0.3 V = 3.3 V)"},
        {{"a.elf", "--analog", "PA1=-1V"}, "outside what a pin takes"},
        {{"a.elf", "--analog", "PA1=sine:0V..3.4V/1ms"}, "outside what a pin takes"},
    };
    for (const auto &c : cases) {
        auto parsed = parse_run_options(c.args);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.names;
        EXPECT_NE(std::get<std::string>(parsed).find(c.names), std::string::npos)
            << std::get<std::string>(parsed);
    }
}

TEST(Options, NamesAfterDashesAndValuesThatNeedAWarning) {
    auto parsed = parse_run_options({"--summary", "./--quiet", "--analog", "PA1=3.2V", "--analog",
                                     "PC0=ramp:-0.2V..1V/1ms", "--vcd-timescale", "1us", "--for", "1ms",
                                     "--for", "2ms", "--", "--odd.elf"});
    ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed)) << std::get<std::string>(parsed);
    const auto &o = std::get<RunOptions>(parsed);
    EXPECT_EQ(o.image, "--odd.elf");
    EXPECT_EQ(o.duration, 2'000'000'000);
    EXPECT_EQ(o.summary_path, "./--quiet");
    EXPECT_EQ(o.warnings, (std::vector<std::string>{
                              "--analog PA1=3.2V: the converter reads what is outside 0 V .. VREF+ (3 V) as "
                              "its end codes",
                              "--analog PC0=ramp:-0.2V..1V/1ms: the converter reads what is outside 0 V .. "
                              "VREF+ (3 V) as its end codes",
                              "--for given twice ('1ms', then '2ms'): the last one counts",
                              "--vcd-timescale without --vcd: there is no VCD for it to set"}));
    auto quiet = parse_run_options({"a.elf", "--vcd", "a.vcd", "--vcd-timescale", "1us", "--analog", "PA1=3V",
                                    "--watch", "PA0", "--watch", "PA1", "--analog", "PA2=0V"});
    ASSERT_TRUE(std::holds_alternative<RunOptions>(quiet)) << std::get<std::string>(quiet);
    EXPECT_TRUE(std::get<RunOptions>(quiet).warnings.empty());
}

// The waveform files' options: their values, and a warning when the file they shape is not asked for.
TEST(Options, WaveformFileOptionsAndTheirFiles) {
    auto parsed = parse_run_options({"a.elf", "--vcd-pins", "PD12,DAC_OUT2", "--sr-rate", "2.5MHz"});
    ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed)) << std::get<std::string>(parsed);
    const auto &o = std::get<RunOptions>(parsed);
    ASSERT_TRUE(o.vcd_signals);
    EXPECT_EQ(o.vcd_signals->pins.size(), 1u);
    EXPECT_EQ(o.vcd_signals->dac, (std::array<bool, 2>{false, true}));
    EXPECT_EQ(o.sr_rate_hz, 2'500'000u);
    EXPECT_EQ(o.warnings, (std::vector<std::string>{
                              "--vcd-pins without --vcd: there is no VCD for it to choose for",
                              "--sr-rate without --sr: there is no session file for it to set"}));
    for (const char *rate : {"0Hz", "2GHz", "10", "1.5Hz", "MHz", "1e6Hz", "10 MHz"}) {
        auto bad = parse_run_options({"a.elf", "--sr", "a.sr", "--sr-rate", rate});
        ASSERT_TRUE(std::holds_alternative<std::string>(bad)) << rate;
        EXPECT_NE(std::get<std::string>(bad).find("for --sr-rate (1Hz to 1GHz"), std::string::npos) << rate;
    }
}

TEST(Options, RngWordsComeOnlyFromARegularFileOfBoundedSize) {
    const std::string dir = ::testing::TempDir() + "rng_words_XXXXXX";
    std::string folder = dir;
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string fifo = folder + "/fifo", huge = folder + "/huge";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(close(open(huge.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(truncate(huge.c_str(), 17 << 20), 0);
    const struct {
        std::string path, error;
    } cases[] = {{"/dev/zero", "a character device, not a list of words"},
                 {folder, "a directory, not a list of words"},
                 {fifo, "a pipe, not a list of words"},
                 {huge, "17825792 bytes, more than the 16 MiB a list of words may have"}};
    for (const auto &c : cases) {
        auto words = read_rng_words(c.path);
        ASSERT_TRUE(std::holds_alternative<std::string>(words)) << c.path;
        EXPECT_EQ(std::get<std::string>(words), "bad --rng-words file '" + c.path + "': " + c.error);
    }
}

TEST(Options, StepsForOnePinJoinAcrossOptions) {
    auto parsed = parse_run_options({"a.elf", "--pin", "PA0=1@1ms", "--pin", "PC3=1@0", "--pin", "PA0=0@3ms",
                                     "--vcd-timescale", "100ps"});
    ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed)) << std::get<std::string>(parsed);
    const auto &o = std::get<RunOptions>(parsed);
    ASSERT_EQ(o.pins.size(), 2u);
    ASSERT_EQ(o.pins[0].steps.size(), 2u);
    EXPECT_EQ(o.pins[0].steps[1].at, 3'000'000'000);
    EXPECT_EQ(o.vcd_tick, 100);
}

TEST(Options, AnalogSourcesAreReadWithTheirVoltageOverTime) {
    auto parsed =
        parse_run_options({"img.elf", "--analog", "PA1=1.65V", "--analog", "pa2=code:2048", "--analog",
                           "PC0=ramp:0V..3V/10ms", "--analog", "PC1=sine:500mV..2.5V/1ms"});
    ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed)) << std::get<std::string>(parsed);
    const auto &o = std::get<RunOptions>(parsed);
    ASSERT_EQ(o.analog.size(), 4u);
    EXPECT_EQ(o.analog[0].pin, (PinId{0, 1}));
    EXPECT_EQ(o.analog[1].pin, (PinId{0, 2}));
    const Picos ms = 1'000'000'000;
    const AnalogSource &volts = o.analog[0].source, &code = o.analog[1].source;
    const AnalogSource &ramp = o.analog[2].source, &sine = o.analog[3].source;
    EXPECT_DOUBLE_EQ(volts.volts_at(5 * ms), 1.65);
    EXPECT_EQ(volts_to_code(volts.volts_at(0), 12), 2253u);
    EXPECT_EQ(volts_to_code(code.volts_at(0), 12), 2048u);
    EXPECT_EQ(volts_to_code(code.volts_at(0), 8), 128u);
    EXPECT_DOUBLE_EQ(ramp.volts_at(0), 0.0);
    EXPECT_DOUBLE_EQ(ramp.volts_at(5 * ms), 1.5);
    EXPECT_DOUBLE_EQ(ramp.volts_at(12 * ms), 0.6); // the sawtooth starts over every 10 ms
    EXPECT_DOUBLE_EQ(sine.volts_at(0), 1.5);
    EXPECT_NEAR(sine.volts_at(ms / 4), 2.5, 1e-12);
    EXPECT_NEAR(sine.volts_at(3 * ms / 4), 0.5, 1e-12);
    // Codes saturate at both ends of the reference.
    EXPECT_EQ(volts_to_code(3.2, 12), 4095u);
    EXPECT_EQ(volts_to_code(-1.0, 12), 0u);
    EXPECT_EQ(volts_to_code(3.0 * 4094.6 / 4096, 12), 4095u);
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
