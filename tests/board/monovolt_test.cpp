// monovolt on the virtual board: each pass starts one conversion of PA1 and looks at EOC once; a
// finished conversion becomes one line "value\n\r" from the compact formatter, an unfinished one is
// followed by the next start at once and sends nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "analog_report.hpp"
#include "busy_wait.hpp"
#include "command.hpp"
#include "periph/adc.hpp"

namespace f4sim::testing {
namespace {

// The image's own busy-wait of 10000000 passes runs in full: the board fast-forwards it.
constexpr uint64_t kBusyWait = 10000000;
constexpr uint32_t kAdc3Sr = 0x40012200, kAdc3Cr2 = 0x40012208, kAdc3Dr = 0x4001224C;
constexpr uint32_t kSwstart = 1u << 30, kEoc = 2;

class Monovolt : public ::testing::Test {
protected:
    Monovolt() : on(firmware_path("monovolt")) {}
    std::vector<std::string> lines(size_t count, Picos limit = 2 * kPicosPerSecond) {
        const Picos end = on->now() + limit;
        while (report_lines(on->usart(3)).size() < count && on->now() < end)
            on->run_for(5 * kMs);
        return report_lines(on->usart(3));
    }
    OnBoard on;
};

struct CodeCase {
    unsigned code;
    std::string line;
};

class MonovoltLine : public Monovolt, public ::testing::WithParamInterface<CodeCase> {};

// The first line counts too: it goes out at once after reset, while USART3 still sends its opening idle
// frame, and must not lose its first byte.
TEST_P(MonovoltLine, EachLineIsTheScaledCodeTruncated) {
    on->set_analog(kPa1, code_source(GetParam().code));
    const auto got = lines(3);
    ASSERT_GE(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(got[i], GetParam().line) << "line " << i;
    EXPECT_TRUE(on->warnings().empty()) << on->warnings().front();
    // The set-up's ADCCLK of 42 MHz is outside the data sheet: a note, not a warning.
    ASSERT_EQ(on->notes().size(), 1u);
    EXPECT_NE(on->notes()[0].find("ADCCLK is 42 MHz, above the data sheet's 36 MHz"), std::string::npos)
        << on->notes()[0];
    // One line per busy-wait: 10000000 passes of Delay's loop at 168 MHz after each line.
    const auto &sent = on->usart(3).transmitted();
    const size_t bytes = GetParam().line.size();
    const Picos period = sent[bytes].start - sent[0].start;
    const Picos wait = delay_time(on, kBusyWait);
    EXPECT_GT(period, wait);
    EXPECT_LT(period, wait + static_cast<Picos>(bytes + 1) * 600 * kUs) << to_seconds(period);
}

INSTANTIATE_TEST_SUITE_P(Codes, MonovoltLine,
                         ::testing::Values(CodeCase{4095, "2954\n\r"}, CodeCase{0, "0\n\r"},
                                           CodeCase{1, "0\n\r"}, CodeCase{2, "1\n\r"},
                                           CodeCase{2047, "1476\n\r"}, CodeCase{2048, "1477\n\r"},
                                           CodeCase{4094, "2953\n\r"}),
                         [](const ::testing::TestParamInfo<CodeCase> &info) {
                             return "Code" + std::to_string(info.param.code);
                         });

// The first start finds the converter idle; the starts of the passes that find EOC clear come back to
// back, fall inside that conversion and are ignored by the converter; only the pass that finds EOC set
// reads, reports and waits. No wait before the first report.
TEST_F(Monovolt, PassesThatFindTheConversionUnfinishedSendNothingAndStartAgainAtOnce) {
    on->set_analog(kPa1, code_source(4095));
    struct Event {
        Picos time;
        char what; // 'S' start, 'e' EOC clear, 'E' EOC set, 'D' data read, 'T' a byte to USART3
    };
    std::vector<Event> events;
    on->on_access = [&](const BusAccess &access) {
        if (events.size() > 200)
            return;
        if (access.write && access.address == kAdc3Cr2 && (access.value & kSwstart))
            events.push_back({access.time, 'S'});
        else if (!access.write && access.address == kAdc3Sr)
            events.push_back({access.time, (access.value & kEoc) ? 'E' : 'e'});
        else if (!access.write && access.address == kAdc3Dr)
            events.push_back({access.time, 'D'});
        else if (access.write && access.address == 0x40004804)
            events.push_back({access.time, 'T'});
    };
    on->run_for(20 * kMs);
    on->on_access = nullptr;

    std::string pattern;
    for (const Event &event : events)
        pattern += event.what;
    // Start, test, start, test ... until a test finds the conversion done; then the read and the line.
    const size_t done = pattern.find('E');
    ASSERT_NE(done, std::string::npos) << pattern;
    ASSERT_GE(done, 3u) << "the first test should find the 40-cycle conversion unfinished: " << pattern;
    for (size_t i = 0; i < done; ++i)
        EXPECT_EQ(pattern[i], i % 2 == 0 ? 'S' : 'e') << pattern;
    EXPECT_EQ(pattern.substr(done, 7), "EDTTTTT") << pattern; // "2954\n\r": five bytes after the first
    for (size_t i = 1; i < done; ++i)
        EXPECT_LT(events[i].time - events[i - 1].time, kUs) << "a pass that found EOC clear waited";
    // The first start's conversion ended 40 ADCCLK cycles after it, before the test that found it.
    // The starts in between fell into it and were ignored; the last one did too in the simple model
    // (17 cycles a pass), but came after its end in the M4 model (28 a pass) and began a second
    // conversion (MonovoltRamp works this out).
    const Picos conversion = cycles_to_picos(40, 42'000'000);
    EXPECT_GE(events[done].time, events[0].time + conversion);
    const bool m4 = on->cpu().cycle_model() == CycleModel::M4;
    const Adc::Stats &adc3 = on->adc().stats(3);
    EXPECT_EQ(adc3.conversions, m4 ? 2u : 1u);
    EXPECT_EQ(adc3.last_end, (m4 ? events[done - 1].time : events[0].time) + conversion);
    EXPECT_EQ(text_of(on->usart(3).transmitted()), "2954\n\r");
    EXPECT_EQ(on->image().symbol_at(on->cpu().pc())->name, "Delay");
}

TEST_F(Monovolt, ReceivedBytesChangeNothing) {
    on->set_analog(kPa1, code_source(2048));
    OnBoard typed(firmware_path("monovolt"));
    typed->set_analog(kPa1, code_source(2048));
    // During the first line, during a busy-wait, and as the second line goes out (a busy-wait after
    // the first line's six frames of 0.52 ms, which begin about 1.1 ms after reset).
    const Picos wait = delay_time(on, kBusyWait);
    typed->usart(3).send("hello\r\n", 2 * kMs);
    typed->usart(3).send(std::string(25, 'y') + "\n", wait / 3);
    typed->usart(3).send("z\r", wait + 5 * kMs);
    on->run_until(4 * (wait + 4 * kMs));
    typed->run_until(4 * (wait + 4 * kMs));
    EXPECT_EQ(text_of(typed->usart(3).transmitted()), text_of(on->usart(3).transmitted()));
    EXPECT_GE(report_lines(typed->usart(3)).size(), 4u);
    EXPECT_EQ(typed->usart(3).line_backlog(), 0u);
}

TEST_F(Monovolt, DeepestStackStaysUnderHalfOfPulStack) {
    on->set_analog(kPa1, code_source(4095));
    on->usart(3).send("abc\r", 2 * kMs);
    ASSERT_GE(lines(2).size(), 2u);
    expect_stack_under_half(on);
}

// ---- which conversion a report shows --------------------------------------------------------------

// After each busy-wait the loop starts a conversion, looks at EOC, starts again, looks again ... The
// converter ignores a start that comes while it converts. A start that comes after the conversion's
// end but before the look that finds EOC begins a second conversion: that look still reads the first
// result, but the second one then waits, EOC set, through the whole busy-wait, and the next report
// shows it at once: a value taken one line period earlier. Which of the two happens is a matter of
// cycles: the pass, and where in it the start and the look fall, against the conversion's 40 ADCCLK
// cycles. A ramp on PA1 makes the answer visible.
//
// One pass of the loop, by the Cortex-M4's instruction timing (the M4 model's costs): LDR literal
// 2, BL 1 + P 2, then ADC_SoftwareStartConv's LDR 2, ORR 1, STR 1 (the start), BX LR 1 + P + 1 for
// the indirect branch = 3; LDR literal 2, MOVS 1, BL 2, then ADC_GetFlagStatus's LDR 2 (the look),
// TST 1, ITE 1, MOVNE 1, MOVEQ 1, BX LR 3; CMP 1, BEQ taken 2: 28 cycles, P = 1 for every target (all
// 16-bit instructions). From the start to the look: STR 1 + BX 3 + LDR 2 + MOVS 1 + BL 2 = 9. The
// start is stamped at the start of its block, the LDR and ORR in front of it (3 cycles) earlier,
// which moves every start alike; start to look as stamped: 12. The ART holds the loop's flash lines
// after their first fetch, so only the very first pass after reset pays wait states.
constexpr uint64_t kPassCycles = 28, kStartToLook = 12;

struct RampCase {
    const char *name;
    bool crystal;
    uint64_t hclk, adcclk; // ADCCLK = PCLK2 / 2: 84 / 2 from the PLL, 16 / 2 on the internal oscillator
};

class MonovoltRamp : public ::testing::TestWithParam<RampCase> {};

TEST_P(MonovoltRamp, EachReportAfterTheFirstShowsAConversionBegunALinePeriodBefore) {
    const RampCase &c = GetParam();
    BoardConfig config;
    config.crystal = c.crystal;
    config.cycle_model = CycleModel::M4;
    OnBoard on(firmware_path("monovolt"), config);
    AnalogSource ramp;
    ramp.kind = AnalogSource::Kind::Ramp;
    ramp.low = 0, ramp.high = 3.0, ramp.period = 2 * kPicosPerSecond;
    on->set_analog(kPa1, ramp);

    struct Burst { // the passes from one busy-wait to the next
        std::vector<Picos> starts, looks;
        uint32_t code = 0; // what the data register gave
    };
    std::vector<Burst> bursts(1);
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == kAdc3Cr2 && (access.value & kSwstart))
            bursts.back().starts.push_back(access.time);
        else if (!access.write && access.address == kAdc3Sr)
            bursts.back().looks.push_back(access.time);
        else if (!access.write && access.address == kAdc3Dr) {
            bursts.back().code = access.value;
            bursts.emplace_back();
        }
    };
    constexpr size_t kReports = 4;
    while (bursts.size() <= kReports && on->now() < 30 * kPicosPerSecond)
        on->run_for(100 * kMs);
    on->on_access = nullptr;
    ASSERT_GT(bursts.size(), kReports);
    ASSERT_EQ(on->clocks().hclk, c.hclk);
    // A span in HCLK cycles (each instant is rounded to the picosecond, so to a thousandth).
    auto cycles = [&](Picos span) { return static_cast<double>(span) * static_cast<double>(c.hclk) * 1e-12; };

    // The first burst, after reset: the passes and the start-to-look as worked out above (the first
    // pass aside at 168 MHz, where it fetches the loop from flash).
    const Burst &first = bursts[0];
    ASSERT_EQ(first.starts.size(), first.looks.size());
    ASSERT_GE(first.starts.size(), 3u);
    for (size_t k = 1; k < first.starts.size(); ++k) {
        if (k >= 2 || !c.crystal) {
            EXPECT_NEAR(cycles(first.starts[k] - first.starts[k - 1]), kPassCycles, 0.001) << "pass " << k;
        }
        EXPECT_NEAR(cycles(first.looks[k] - first.starts[k]), kStartToLook, 0.001) << "pass " << k;
    }
    // A conversion is 40 ADCCLK cycles: 160 HCLK cycles at 168 MHz, 80 at 16 MHz. Looks come 12
    // after each start, starts 28 apart: at 168 MHz the look at 6 x 28 + 12 = 180 is the first after
    // 160, and its start, at 168, already came after the end; at 16 MHz the look at 3 x 28 + 12 = 96
    // finds it, its start at 84 after the end at 80. So at both clocks the last start of the first
    // burst begins a second conversion.
    const Picos conversion = cycles_to_picos(40, c.adcclk), sampling = cycles_to_picos(28, c.adcclk);
    const Picos end = first.starts.front() + conversion;
    EXPECT_LT(first.looks[first.looks.size() - 2], end);
    EXPECT_GE(first.looks.back(), end);
    EXPECT_GE(first.starts.back(), end) << "the last start begins a second conversion";

    // From then on each burst is one pass: its start begins a conversion (the last one ended during
    // the busy-wait) and its look finds EOC set already, by the conversion the burst before began.
    // Each report is the ramp's code at the sampling instant (28 ADCCLK cycles after the start) of:
    // the first report, the conversion its own first start began; every later one, the conversion
    // the previous burst's last start began, one line period (and 0.63 V of the ramp) before.
    const std::vector<std::string> lines = report_lines(on->usart(3));
    ASSERT_GE(lines.size(), kReports);
    for (size_t i = 0; i < kReports; ++i) {
        SCOPED_TRACE("report " + std::to_string(i));
        if (i > 0) {
            EXPECT_EQ(bursts[i].starts.size(), 1u);
        }
        const Picos began = i == 0 ? bursts[0].starts.front() : bursts[i - 1].starts.back();
        const unsigned code = volts_to_code(ramp.volts_at(began + sampling), 12);
        EXPECT_EQ(bursts[i].code, code) << "conversion begun at " << to_seconds(began) << " s";
        EXPECT_EQ(lines[i], std::to_string(scaled(code)) + "\n\r");
    }
    // One conversion per report, and the first burst's second one.
    EXPECT_EQ(on->adc().stats(3).conversions, bursts.size());
}

INSTANTIATE_TEST_SUITE_P(Clocks, MonovoltRamp,
                         ::testing::Values(RampCase{"Pll168MHz", true, 168'000'000, 42'000'000},
                                           RampCase{"Hsi16MHz", false, 16'000'000, 8'000'000}),
                         [](const ::testing::TestParamInfo<RampCase> &info) { return info.param.name; });

// ---- on the command line ------------------------------------------------------------------------

TEST(MonovoltCommand, AnalogInputReportedOnTheSerialLineAndInTheSummary) {
    const std::string out = temp_path("console.txt"), summary = temp_path("summary.json");
    const std::string command = std::string(F4SIM_COMMAND) + " run " + firmware_path("monovolt") +
                                " --analog PA1=code:4095 --for 20ms --quiet --uart3 " + out + " --summary " +
                                summary;
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(slurp(out), "2954\n\r");
    // The report's conversion, and in the M4 model the second one the burst's last start began.
    const std::string conversions = kDefaultCycleModel == CycleModel::M4 ? "2" : "1";
    const std::string json = slurp(summary);
    EXPECT_NE(json.find("\"adc\": {\n  \"ADC3\": {\"conversions\": " + conversions +
                        ", \"overruns\": 0, \"channels\": {\"1\": {\"pin\": \"PA1\", \"last_code\": 4095}}}"),
              std::string::npos)
        << json;
}

TEST(MonovoltCommand, BadAnalogValueGetsOneLineAndStatusTwo) {
    const std::string err = temp_path("err.txt");
    const std::string command =
        std::string(F4SIM_COMMAND) + " run " + firmware_path("monovolt") + " --analog PA1=code:5000 2>" + err;
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    const std::string text = slurp(err);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("bad --analog 'PA1=code:5000'"), std::string::npos) << text;
}

} // namespace
} // namespace f4sim::testing
