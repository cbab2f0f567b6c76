// dualvolt on the virtual board: ADC3 and DMA2 Stream 0 keep ADC3ConvertedValue fresh, and every line
// on USART3 is "a ; b\n\r" with both inputs scaled to 0..2954 by the firmware's own single-precision
// path; received bytes change nothing. Also the symbol interface of the main unit's object file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "analog_report.hpp"
#include "busy_wait.hpp"
#include "periph/adc.hpp"
#include "periph/dma.hpp"
#include "probe/summary.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kBusyWait = 100000000;
// About 1.2 ms: longer than the idle frame USART3 sends when its transmitter comes on (a byte written
// before that ends would replace the first one, on the chip as on the board).
constexpr uint32_t kShortWait = 40000;
constexpr uint32_t kAdc3Cr2 = 0x40012208, kSwstart = 1u << 30;
constexpr uint32_t kUsart3Cr1 = 0x4000480C, kUe = 1u << 13;

class Dualvolt : public ::testing::Test {
protected:
    Dualvolt() : on(firmware_path("dualvolt")) {}
    // Busy-waits cut short, so each line follows the last within milliseconds.
    void shorten() {
        ASSERT_EQ(shorten_busy_waits(on, kBusyWait, kShortWait), 1);
    }
    void inputs(const AnalogSource &pa1, const AnalogSource &pa2) {
        on->set_analog(kPa1, pa1);
        on->set_analog(kPa2, pa2);
    }
    // Runs until `count` lines are out (or `limit` passes).
    std::vector<std::string> lines(size_t count, Picos limit = 200 * kMs) {
        const Picos end = on->now() + limit;
        while (report_lines(console()).size() < count && on->now() < end)
            on->run_for(kMs);
        return report_lines(console());
    }
    Usart &console() {
        return on->usart(3);
    }
    OnBoard on;
};

// ---- report lines --------------------------------------------------------------------------

struct LineCase {
    const char *name;
    AnalogSource pa1, pa2;
    std::string line;
};

void PrintTo(const LineCase &c, std::ostream *out) {
    *out << c.name;
}

class DualvoltLine : public Dualvolt, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DualvoltLine, EveryLineReportsBothInputsScaled) {
    const LineCase &c = GetParam();
    shorten();
    inputs(c.pa1, c.pa2);
    const auto got = lines(3);
    ASSERT_GE(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(got[i], c.line) << "line " << i;
    EXPECT_TRUE(on->warnings().empty()) << on->warnings().front();
}

using K = AnalogSource::Kind;
INSTANTIATE_TEST_SUITE_P(
    Inputs, DualvoltLine,
    ::testing::Values(LineCase{"BothAtFullScale", code_source(4095), code_source(4095), "2954 ; 2954\n\r"},
                      LineCase{"BothAtZero", code_source(0), code_source(0), "0 ; 0\n\r"},
                      LineCase{"FullScaleAndHalf", code_source(4095), code_source(2048), "2954 ; 1477\n\r"},
                      LineCase{"CodesOneAndTwoTruncate", code_source(1), code_source(2), "0 ; 1\n\r"},
                      // 1.65 V is code 2253 of 3.0 V, which scales to 1625.2; 3.3 V is above VREF+.
                      LineCase{"VoltagesAndAboveVref", {K::Volts, 1.65}, {K::Volts, 3.3}, "1625 ; 2954\n\r"}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

// Every code 0..4095 through the image's own scaling and sprintf: each line takes the next two codes,
// set on the pins as the previous line ends. The busy-waits are cut to a few microseconds (still
// longer than the two conversions that bring the next pair into the array) and the console runs at
// 2.6 Mbaud (BRR 16, set as the firmware switches USART3 on), so the 2048 lines take a fraction of a
// second; the firmware does not know.
TEST_F(Dualvolt, EveryCodeScalesToTheIntegerQuotientRoundedDown) {
    ASSERT_EQ(shorten_busy_waits(on, kBusyWait, 300), 1);
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == kUsart3Cr1 && (access.value & kUe))
            on->bus_write(kUsart3Brr, 4, 0x10);
    };
    unsigned next = 0;
    auto set_pair = [&] {
        if (next < 4096) {
            inputs(code_source(next), code_source(next + 1));
            next += 2;
        }
    };
    set_pair();
    console().on_transmit.push_back([&](const UartByte &byte) {
        if (byte.value == '\r')
            set_pair();
    });
    const auto got = lines(2048, kPicosPerSecond);
    ASSERT_GE(got.size(), 2048u);
    int wrong = 0;
    for (unsigned code = 0; code < 4096; code += 2) {
        const std::string expected =
            std::to_string(scaled(code)) + " ; " + std::to_string(scaled(code + 1)) + "\n\r";
        if (got[code / 2] != expected && ++wrong <= 5)
            ADD_FAILURE() << "codes " << code << ", " << code + 1 << ": " << json_string(got[code / 2]);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(got[1023], "1475 ; 1476\n\r"); // 2046, 2047 ...
    EXPECT_EQ(got[1024], "1477 ; 1478\n\r"); // 2048, 2049 ...
    EXPECT_EQ(got[2047], "2953 ; 2954\n\r"); // ... 4094, 4095
}

// ---- timing and the line receiver -----------------------------------------------------------

TEST_F(Dualvolt, NothingIsSentDuringTheFirstBusyWaitWhileTheStreamKeepsTheArrayFresh) {
    inputs(code_source(1000), code_source(3000));
    Picos started = 0;
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == kAdc3Cr2 && (access.value & kSwstart))
            started = access.time;
    };
    on->run_for(50 * kMs);
    ASSERT_GT(started, 0);
    EXPECT_TRUE(console().transmitted().empty());
    EXPECT_EQ(on->image().symbol_at(on->cpu().pc())->name, "Delay");
    // 80 ADC cycles per sequence at 42 MHz: two results every 1.905 us, each moved by the stream.
    EXPECT_EQ(on->read32(on->symbol_address("ADC3ConvertedValue")), 3000u << 16 | 1000u);
    const Adc::Stats &adc3 = on->adc().stats(3);
    EXPECT_EQ(on->dma(2).transfers(0), adc3.conversions);
    EXPECT_EQ(adc3.overruns, 0u);
    // Back to back from the software start: 40 cycles of the 42 MHz ADCCLK each, 1.05 million a second.
    EXPECT_EQ(adc3.last_end, started + cycles_to_picos(40 * adc3.conversions, 42'000'000));
    EXPECT_NEAR(static_cast<double>(adc3.conversions), 1.05e6 * to_seconds(on->now() - started), 2);
}

// The first line waits for the whole first busy-wait: with the count N, the first byte goes out N
// passes of Delay's loop after the software start, and not much later. The image's own count and a
// short one.
TEST_F(Dualvolt, FirstLineFollowsTheEndOfTheFirstBusyWait) {
    for (uint32_t passes : {kBusyWait, 40000u}) {
        SCOPED_TRACE(passes);
        OnBoard board(firmware_path("dualvolt"));
        if (passes != kBusyWait) {
            ASSERT_EQ(shorten_busy_waits(board, kBusyWait, passes), 1);
        }
        Picos started = 0;
        board->on_access = [&](const BusAccess &access) {
            if (access.write && access.address == kAdc3Cr2 && (access.value & kSwstart))
                started = access.time;
        };
        const Picos wait = delay_time(board, passes);
        board->run_for(wait + 10 * kMs);
        const auto &sent = board->usart(3).transmitted();
        ASSERT_FALSE(sent.empty());
        EXPECT_GT(sent.front().start - started, wait);
        EXPECT_LT(sent.front().start - started, wait + 100 * kUs);
    }
}

// With the image's own busy-waits: the bytes arrive during the first one.
TEST_F(Dualvolt, ReceivedBytesChangeNothingAndTheFirstLineStaysInTheBuffer) {
    inputs(code_source(4095), code_source(2048));

    OnBoard typed(firmware_path("dualvolt"));
    typed->set_analog(kPa1, code_source(4095));
    typed->set_analog(kPa2, code_source(2048));
    Usart &line = typed->usart(3);
    line.send("hello\r\n", 3 * kMs);
    line.send("second line\n", 6 * kMs);
    line.send(std::string(30, 'x') + "\r", 9 * kMs);
    const Picos four_lines = 4 * delay_time(on, kBusyWait) + 100 * kMs;
    on->run_until(four_lines);
    typed->run_until(four_lines);
    EXPECT_EQ(text_of(line.transmitted()), text_of(console().transmitted()));
    EXPECT_GE(report_lines(line).size(), 4u);
    EXPECT_EQ(line.line_backlog(), 0u);
    const auto buffer = typed->read_bytes(typed->symbol_address("read_buffer"), 6);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string("hello\0", 6));
    EXPECT_EQ(typed->read_bytes(typed->symbol_address("string_complete"), 1)[0], 1);
}

TEST_F(Dualvolt, DeepestStackStaysUnderHalfOfPulStack) {
    inputs(code_source(4095), code_source(4095));
    on->usart(3).send("abc\r", 2 * kMs);
    ASSERT_GE(lines(2, 2 * delay_time(on, kBusyWait) + kPicosPerSecond).size(), 2u);
    expect_stack_under_half(on);
}

// ---- the main unit's object file ------------------------------------------------------------

struct NmSymbol {
    char kind;     // 'T' defined routine, 'C' common, 'U' undefined
    uint32_t size; // common: its size
};

std::map<std::string, NmSymbol> object_symbols(const std::string &path) {
    std::map<std::string, NmSymbol> symbols;
    const std::string command = std::string(F4KIT_ARM_NM) + " -S '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char name[256] = {};
        char kind = 0;
        unsigned value = 0, size = 0;
        if (std::sscanf(line, "%x %x %c %255s", &value, &size, &kind, name) == 4)
            symbols[name] = {kind, size};
        else if (std::sscanf(line, " %c %255s", &kind, name) == 2)
            symbols[name] = {kind, 0};
    }
    pclose(pipe);
    return symbols;
}

TEST(DualvoltMainUnit, ObjectFileHasExactlyTheInterfaceOfTheMainUnit) {
    const std::map<std::string, NmSymbol> expected = {
        {"Delay", {'T', 0}},
        {"ADC_INIT_EXAMPLE", {'T', 0}},
        {"USART_INIT_EXAMPLE", {'T', 0}},
        {"UART_SEND_EXAMPLE", {'T', 0}},
        {"UART_SEND_TEXT_EXAMPLE", {'T', 0}},
        {"NVIC_INIT_EXAMPLE", {'T', 0}},
        {"USART3_IRQHandler", {'T', 0}},
        {"main", {'T', 0}},
        {"ADC3ConvertedValue", {'C', 4}},
        {"read_buffer", {'C', 20}},
        {"read_buffer_single", {'C', 1}},
        {"string_complete", {'C', 1}},
        {"uart_str_count", {'C', 4}},
        {"SystemInit", {'U', 0}},
        {"sprintf", {'U', 0}},
        {"RCC_AHB1PeriphClockCmd", {'U', 0}},
        {"RCC_APB1PeriphClockCmd", {'U', 0}},
        {"RCC_APB2PeriphClockCmd", {'U', 0}},
        {"DMA_Init", {'U', 0}},
        {"DMA_Cmd", {'U', 0}},
        {"GPIO_Init", {'U', 0}},
        {"GPIO_PinAFConfig", {'U', 0}},
        {"ADC_CommonInit", {'U', 0}},
        {"ADC_Init", {'U', 0}},
        {"ADC_RegularChannelConfig", {'U', 0}},
        {"ADC_DMARequestAfterLastTransferCmd", {'U', 0}},
        {"ADC_DMACmd", {'U', 0}},
        {"ADC_Cmd", {'U', 0}},
        {"ADC_SoftwareStartConv", {'U', 0}},
        {"USART_Init", {'U', 0}},
        {"USART_ITConfig", {'U', 0}},
        {"USART_Cmd", {'U', 0}},
        {"USART_SendData", {'U', 0}},
        {"USART_GetFlagStatus", {'U', 0}},
        {"USART_GetITStatus", {'U', 0}},
        {"USART_ClearITPendingBit", {'U', 0}},
        {"NVIC_Init", {'U', 0}},
    };
    const auto got = object_symbols(std::string(F4KIT_FIRMWARE_DIR) + "/dualvolt_main.o");
    ASSERT_FALSE(got.empty()) << "no symbols read from dualvolt_main.o";
    for (const auto &[name, symbol] : expected) {
        auto found = got.find(name);
        if (found == got.end()) {
            ADD_FAILURE() << name << " missing";
            continue;
        }
        EXPECT_EQ(found->second.kind, symbol.kind) << name;
        if (symbol.kind == 'C') {
            EXPECT_EQ(found->second.size, symbol.size) << name;
        }
    }
    for (const auto &[name, symbol] : got)
        EXPECT_TRUE(expected.count(name)) << "unexpected symbol " << name << " (" << symbol.kind << ")";
}

TEST(DualvoltMainUnit, EachRoutineHasASectionOfItsOwnAndTheThreeStringsAreThere) {
    const std::string path = std::string(F4KIT_FIRMWARE_DIR) + "/dualvolt_main.o";
    FILE *pipe = popen((std::string(F4KIT_ARM_OBJDUMP) + " -h '" + path + "'").c_str(), "r");
    ASSERT_TRUE(pipe);
    std::set<std::string> sections;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char name[256];
        int index = 0;
        if (std::sscanf(line, " %d %255s", &index, name) == 2)
            sections.insert(name);
    }
    pclose(pipe);
    for (const std::string routine : {"Delay", "ADC_INIT_EXAMPLE", "USART_INIT_EXAMPLE", "UART_SEND_EXAMPLE",
                                      "UART_SEND_TEXT_EXAMPLE", "NVIC_INIT_EXAMPLE", "USART3_IRQHandler"})
        EXPECT_TRUE(sections.count(".text." + routine)) << routine;
    EXPECT_TRUE(sections.count(".text.startup.main")) << "main";

    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const std::string &text : {std::string("%d", 3), std::string(" ; ", 4), std::string("\n\r", 3)})
        EXPECT_NE(bytes.find(text), std::string::npos) << json_string(text);
}

} // namespace
} // namespace f4sim::testing
