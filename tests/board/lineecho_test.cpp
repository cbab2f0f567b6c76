// lineecho on the virtual board: lines typed on USART3 come back as a terminal would show them, with
// the line's real timing, and no input, however long or fast, gets the receiver outside its buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "serial_line.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kUsart3Sr = 0x40004800, kUsart3Dr = 0x40004804, kUsart3Brr = 0x40004808;
constexpr uint32_t kOre = 1u << 3;
constexpr int kUsart3Exception = 16 + 39;

class Lineecho : public ::testing::Test {
protected:
    explicit Lineecho(BoardConfig config = {}) : on(firmware_path("lineecho"), config) {
        on->run_for(20 * kMs); // through the clock set-up (also the slow one without crystal)
        start = on->now();
    }
    Usart &console() {
        return on->usart(3);
    }
    OnBoard on;
    Picos start = 0;
};

// ---- the line receiver and the echo ------------------------------------------------------

struct Typed {
    std::string text;
    Picos at; // after the start of the case
};

struct EchoCase {
    const char *name;
    std::vector<Typed> typed;
    std::string echo;
};

void PrintTo(const EchoCase &c, std::ostream *out) {
    *out << c.name;
}

class LineechoEcho : public Lineecho, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(LineechoEcho, TerminalSeesExactlyTheStoredLine) {
    const EchoCase &c = GetParam();
    Picos last = 0;
    for (const Typed &typed : c.typed) {
        console().send(typed.text, start + typed.at);
        last = std::max(last, typed.at);
    }
    on->run_until(start + last + 40 * kMs);
    EXPECT_EQ(text_of(console().transmitted()), c.echo);
    EXPECT_EQ(console().line_backlog(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineechoEcho,
    ::testing::Values(
        EchoCase{"WordThenCarriageReturn", {{"abc\r", 0}}, "abc"},
        EchoCase{
            "CarriageReturnLineFeedBackToBackEchoOnce", {{"hello\r\n", 0}, {"ok\r", 20 * kMs}}, "hellook"},
        EchoCase{"EmptyLinesEchoNothingAndHandTheBufferBack",
                 {{"\r", 0}, {"\n", 5 * kMs}, {"ok\n", 10 * kMs}},
                 "ok"},
        EchoCase{"NineteenCharactersAreKept", {{"abcdefghijklmnopqrs\r", 0}}, "abcdefghijklmnopqrs"},
        // The 20th closes the line and is lost; U to Z arrive while the 19 go back and are dropped.
        EchoCase{"TwentiethCharacterAndWhatFollowsDuringTheEchoAreLost",
                 {{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0}, {"ok\r", 40 * kMs}},
                 "ABCDEFGHIJKLMNOPQRSok"},
        EchoCase{"NulEndsTheEchoedText", {{std::string("ab\0cd\r", 6), 0}, {"ok\r", 20 * kMs}}, "abok"},
        // "XYZ\r" arrives during the 4.2 ms echo of "abcdefgh": not even the next line starts with it.
        EchoCase{"BytesTypedDuringAnEchoNeverAppear",
                 {{"abcdefgh\r", 0}, {"XYZ\r", 6 * kMs}, {"q\r", 30 * kMs}},
                 "abcdefghq"}),
    [](const ::testing::TestParamInfo<EchoCase> &info) { return std::string(info.param.name); });

// ---- transmit timing ---------------------------------------------------------------------

TEST_F(Lineecho, EchoedBytesTakeTenBitTimesAndEachWaitsForTransmissionComplete) {
    ASSERT_EQ(on->read32(kUsart3Brr), 0x088Bu);
    const Picos bit = bit_time(0x088B, 42'000'000); // 52.07 us
    const Picos frame = bit_time(0x088B, 42'000'000, 10);
    console().send("timing\r", start);
    on->run_until(start + 20 * kMs);

    const auto &echo = console().transmitted();
    ASSERT_EQ(text_of(echo), "timing");
    const Picos line_end = console().received().back().end; // the CR's stop bit
    EXPECT_GT(echo.front().start, line_end);
    EXPECT_LT(echo.front().start - line_end, 5 * kUs);
    for (size_t i = 0; i < echo.size(); ++i) {
        EXPECT_EQ(echo[i].end - echo[i].start, frame) << "byte " << i;
        EXPECT_NEAR(echo[i].baud, 19204.4, 0.05);
        if (i == 0)
            continue;
        // The next byte is written only once TC showed the previous one gone, stop bit included.
        const Picos gap = echo[i].start - echo[i - 1].end;
        EXPECT_GT(gap, 0) << "byte " << i << " was written before TC";
        EXPECT_LT(gap, 2 * kUs) << "byte " << i;
    }
    // What a logic analyser on PC10 decodes: the same bytes at the same instants.
    const auto decoded = decode_8n1(on->trace(), console().tx_pin(), bit, start);
    ASSERT_EQ(decoded.size(), echo.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].value, echo[i].value);
        EXPECT_EQ(decoded[i].start, echo[i].start);
        EXPECT_FALSE(decoded[i].framing_error);
    }
    EXPECT_EQ(on->level(console().tx_pin()), Level::High);
}

// Without the crystal the image runs at 16 MHz from HSI; USART_Init computes BRR from the clocks as
// they are, so the line keeps its rate.
struct ClockCase {
    bool crystal;
    uint32_t brr;
    uint64_t pclk1;
};

void PrintTo(const ClockCase &c, std::ostream *out) {
    *out << (c.crystal ? "crystal" : "no crystal");
}

class LineechoClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(LineechoClock, BaudStays19200WithinTheDividersResolution) {
    const ClockCase &c = GetParam();
    BoardConfig config;
    config.crystal = c.crystal;
    OnBoard on(firmware_path("lineecho"), config);
    on->run_for(20 * kMs);
    EXPECT_EQ(on->clocks().pclk1, c.pclk1);
    EXPECT_EQ(on->read32(kUsart3Brr), c.brr);
    Usart &console = on->usart(3);
    console.send("hi\r", on->now());
    on->run_for(10 * kMs);
    ASSERT_EQ(text_of(console.transmitted()), "hi");
    for (const UartByte &byte : console.transmitted()) {
        EXPECT_EQ(byte.end - byte.start, bit_time(c.brr, c.pclk1, 10));
        // One step of the divider is 1/BRR of the rate; rounding keeps within half a step.
        EXPECT_NEAR(byte.baud, 19200.0, 19200.0 / c.brr);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, LineechoClock,
                         ::testing::Values(ClockCase{true, 0x088B, 42'000'000},
                                           ClockCase{false, 0x0341, 16'000'000}),
                         [](const ::testing::TestParamInfo<ClockCase> &info) {
                             return std::string(info.param.crystal ? "Crystal" : "NoCrystal");
                         });

// ---- robustness ----------------------------------------------------------------------------

TEST_F(Lineecho, LongRandomStreamAtFullLineRateStaysInsideTheBufferAndNeverOverruns) {
    const uint32_t buffer = on->symbol_address("read_buffer");
    const uint32_t count = on->symbol_address("uart_str_count");
    const uint32_t stack_top = on->cpu().initial_sp();
    // Canaries in the gap between read_buffer and the next object (the stack array).
    const uint32_t gap_end = on->symbol_address("pulStack");
    for (uint32_t address = buffer + 20; address < gap_end; ++address)
        *on->memory().host(address, 1) = 0xA5;
    const std::vector<uint8_t> before = on->read_bytes(0x20000000, 0x20000);

    std::mt19937 random(7);
    std::vector<uint8_t> stream(600);
    for (auto &byte : stream)
        byte = static_cast<uint8_t>(random());
    // Plenty of line ends and NULs among them, so lines of every length occur.
    for (size_t i = 0; i < stream.size(); i += 1 + random() % 25)
        stream[i] = "\r\n\0"[random() % 3];
    console().send(stream, start);

    int worst_count = 0, bad_count = 0, overrun_seen = 0;
    on->on_access = [&](const BusAccess &access) {
        if (access.address == kUsart3Sr && !access.write && (access.value & kOre))
            ++overrun_seen;
        if (access.address == kUsart3Dr && !access.write) {
            int32_t value;
            std::memcpy(&value, on->memory().host(count, 4), 4);
            worst_count = std::max(worst_count, value);
            bad_count += value < 0 || value > 19;
        }
    };
    on->run_until(start + stream.size() * bit_time(0x088B, 42'000'000, 10) + 20 * kMs);
    on->on_access = nullptr;

    ASSERT_EQ(console().received().size(), stream.size());
    for (const UartByte &byte : console().received()) {
        EXPECT_FALSE(byte.overrun);
        EXPECT_FALSE(byte.framing_error);
    }
    EXPECT_EQ(overrun_seen, 0);
    EXPECT_EQ(console().status() & kOre, 0u);
    EXPECT_EQ(bad_count, 0) << "uart_str_count left 0..19 (worst " << worst_count << ")";
    EXPECT_GT(worst_count, 10) << "the stream should have filled long lines";
    EXPECT_FALSE(console().transmitted().empty());

    // RAM is as it was except the receiver's four variables and the stack the handler used.
    const std::vector<uint8_t> after = on->read_bytes(0x20000000, 0x20000);
    const uint32_t lowest_sp = on->cpu().lowest_sp();
    int changed_elsewhere = 0;
    for (uint32_t offset = 0; offset < after.size(); ++offset) {
        const uint32_t address = 0x20000000 + offset;
        const bool receiver_state = (address >= buffer && address < buffer + 20) ||
                                    address == on->symbol_address("read_buffer_single") ||
                                    address == on->symbol_address("string_complete") ||
                                    (address >= count && address < count + 4);
        const bool stack = address >= lowest_sp && address < stack_top;
        if (!receiver_state && !stack && after[offset] != before[offset] && changed_elsewhere++ < 5)
            ADD_FAILURE() << "RAM at " << hex32(address) << " changed";
    }
    EXPECT_EQ(changed_elsewhere, 0);
}

// The cost of the receive interrupt, counted in instructions from the handler's first to its
// exception return, for each of its three paths: a byte stored, a line ended, a byte dropped.
TEST_F(Lineecho, ReceiveInterruptDoesAFewDozenInstructionsPerByteWhateverTheByte) {
    std::vector<uint64_t> costs;
    uint64_t entered = 0;
    on->on_exception = [&](int number) {
        if (number == kUsart3Exception)
            entered = on->cpu().instructions();
        else if (number == 0 && entered)
            costs.push_back(on->cpu().instructions() - entered), entered = 0;
    };
    // Four characters and a CR, then three more that arrive during the 2.1 ms echo.
    console().send("abcd\rxyz", start);
    on->run_until(start + 20 * kMs);
    on->on_exception = nullptr;
    ASSERT_EQ(costs.size(), 8u); // one entry per received byte, no spurious ones
    const uint64_t store = costs[0], line_end = costs[4], drop = costs[5];
    for (int i : {1, 2, 3})
        EXPECT_EQ(costs[i], store);
    for (int i : {6, 7})
        EXPECT_EQ(costs[i], drop);
    for (uint64_t cost : costs)
        EXPECT_LE(cost, 80u) << "the handler must not wait";
    std::printf("USART3_IRQHandler instructions per byte: stored %llu, line end %llu, dropped %llu\n",
                static_cast<unsigned long long>(store), static_cast<unsigned long long>(line_end),
                static_cast<unsigned long long>(drop));
    RecordProperty("isr_instructions_store", static_cast<int>(store));
    RecordProperty("isr_instructions_line_end", static_cast<int>(line_end));
    RecordProperty("isr_instructions_drop", static_cast<int>(drop));
}

} // namespace
} // namespace f4sim::testing
