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
    // All those starts fell into the first conversion: it alone finished, 40 ADCCLK cycles after start 1.
    EXPECT_GE(events[done].time, events[0].time + cycles_to_picos(40, 42'000'000));
    const Adc::Stats &adc3 = on->adc().stats(3);
    EXPECT_EQ(adc3.conversions, 1u);
    EXPECT_EQ(adc3.last_end, events[0].time + cycles_to_picos(40, 42'000'000));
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

// ---- on the command line ------------------------------------------------------------------------

TEST(MonovoltCommand, AnalogInputReportedOnTheSerialLineAndInTheSummary) {
    const std::string out = temp_path("console.txt"), summary = temp_path("summary.json");
    const std::string command = std::string(F4SIM_COMMAND) + " run " + firmware_path("monovolt") +
                                " --analog PA1=code:4095 --for 20ms --quiet --uart3 " + out + " --summary " +
                                summary;
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(slurp(out), "2954\n\r");
    const std::string json = slurp(summary);
    EXPECT_NE(json.find("\"adc\": {\n  \"ADC3\": {\"conversions\": 1, \"overruns\": 0, \"channels\": "
                        "{\"1\": {\"pin\": \"PA1\", \"last_code\": 4095}}}"),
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
