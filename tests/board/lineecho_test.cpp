// lineecho on the virtual board: lines typed on USART3 come back as a terminal would show them, with
// the line's real timing, and no input, however long or fast, gets the receiver outside its buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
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
        EchoCase{"BytesAbove0x7FEchoUnchanged", {{"\x80\xA5\xFF\r", 0}}, "\x80\xA5\xFF"},
        EchoCase{"NulEndsTheEchoedText", {{std::string("ab\0cd\r", 6), 0}, {"ok\r", 20 * kMs}}, "abok"},
        // "XYZ\r" arrives during the 4.2 ms echo of "abcdefgh": not even the next line starts with it.
        EchoCase{"BytesTypedDuringAnEchoNeverAppear",
                 {{"abcdefgh\r", 0}, {"XYZ\r", 6 * kMs}, {"q\r", 30 * kMs}},
                 "abcdefghq"}),
    [](const ::testing::TestParamInfo<EchoCase> &info) { return std::string(info.param.name); });

// The receiver's four variables, read from RAM.
struct ReceiverState {
    std::string buffer; // all 20 bytes
    char single, complete;
    int32_t count;
};

ReceiverState receiver_state(OnBoard &on) {
    ReceiverState state;
    const auto buffer = on->read_bytes(on->symbol_address("read_buffer"), 20);
    state.buffer.assign(buffer.begin(), buffer.end());
    state.single = static_cast<char>(on->read_bytes(on->symbol_address("read_buffer_single"), 1)[0]);
    state.complete = static_cast<char>(on->read_bytes(on->symbol_address("string_complete"), 1)[0]);
    state.count = static_cast<int32_t>(on.word_at("uart_str_count"));
    return state;
}

TEST_F(Lineecho, ALineFeedAfterTheFlagWasLoweredEndsASecondEmptyLine) {
    console().send("abc\r", start);
    console().send("\n", start + 20 * kMs); // long after the echo handed the buffer back
    on->run_until(start + 40 * kMs);
    EXPECT_EQ(text_of(console().transmitted()), "abc");
    const ReceiverState state = receiver_state(on);
    // The empty line's terminator went to element 0; "bc" of the first line is still behind it.
    EXPECT_EQ(state.buffer.substr(0, 4), std::string("\0bc\0", 4));
    EXPECT_EQ(state.count, 0);
    EXPECT_EQ(state.complete, 0) << "the main loop handed the empty line back too";
}

TEST_F(Lineecho, WhileALineWaitsEachByteIsReadIntoTheSingleByteAndDropped) {
    console().send("abcdefgh\r", start);
    // The line ends at about 5.2 ms and its echo lasts 4.2 ms; X and Y arrive during it.
    console().send("XY", start + 6 * kMs);
    on->run_until(start + 8 * kMs);
    const ReceiverState during = receiver_state(on);
    EXPECT_EQ(during.complete, 1);
    EXPECT_EQ(during.single, 'Y');
    EXPECT_EQ(during.buffer.substr(0, 9), std::string("abcdefgh\0", 9));
    on->run_until(start + 30 * kMs);
    EXPECT_EQ(text_of(console().transmitted()), "abcdefgh");
    EXPECT_EQ(receiver_state(on).count, 0);
}

TEST_F(Lineecho, AnInterruptWithoutReceivedDataLeavesTheReceiverAlone) {
    const ReceiverState before = receiver_state(on);
    int entries = 0, usart_accesses = 0;
    on->on_exception = [&](int number) { entries += number == kUsart3Exception; };
    on->on_access = [&](const BusAccess &access) {
        usart_accesses += access.address == kUsart3Dr || (access.address == kUsart3Sr && access.write);
    };
    on->exceptions().set_pending(kUsart3Exception);
    on->run_for(1 * kMs);
    on->on_exception = nullptr;
    on->on_access = nullptr;
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(usart_accesses, 0) << "neither the pending bit cleared nor DR read";
    const ReceiverState after = receiver_state(on);
    EXPECT_EQ(after.buffer, before.buffer);
    EXPECT_EQ(after.single, before.single);
    EXPECT_EQ(after.complete, before.complete);
    EXPECT_EQ(after.count, before.count);
}

TEST_F(Lineecho, TheHandlerClearsTheReceivePendingBitThenTakesTheByte) {
    std::vector<std::pair<bool, uint32_t>> steps; // (write to SR, value) or (DR read, 0)
    on->on_access = [&](const BusAccess &access) {
        if (access.address == kUsart3Sr && access.write)
            steps.push_back({true, access.value});
        else if (access.address == kUsart3Dr && !access.write)
            steps.push_back({false, 0});
    };
    console().send("a", start);
    on->run_until(start + 2 * kMs);
    on->on_access = nullptr;
    // SR = ~RXNE (bit 5) as a half-word: only RXNE is written 0.
    const std::vector<std::pair<bool, uint32_t>> expected = {{true, 0xFFDF}, {false, 0}};
    EXPECT_EQ(steps, expected);
}

TEST(LineechoSetUp, TheReceiveLineIsEnabledAtPriorityZero) {
    constexpr uint32_t kNvicIpr9 = 0xE000E424, kNvicIser1 = 0xE000E104;
    OnBoard on(firmware_path("lineecho"));
    std::vector<uint32_t> ipr_writes, iser_writes;
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == kNvicIpr9)
            ipr_writes.push_back(access.value);
        if (access.write && access.address == kNvicIser1)
            iser_writes.push_back(access.value);
    };
    on->run_for(20 * kMs);
    // USART3 is interrupt 39: byte 3 of IPR9, bit 7 of ISER1. The priority grouping stays at reset.
    ASSERT_EQ(ipr_writes.size(), 1u);
    EXPECT_EQ(ipr_writes[0] >> 24, 0u);
    EXPECT_EQ(on->exceptions().priority_byte(kUsart3Exception), 0u);
    EXPECT_EQ(iser_writes, std::vector<uint32_t>{1u << 7});
    EXPECT_TRUE(on->exceptions().irq_enabled(39));
    EXPECT_EQ(on->exceptions().prigroup(), 0u);
}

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

// What must come back for the bytes the receiver took, by the rules of the line receiver: bytes are
// stored until a CR, a LF or a 20th byte ends the line (that byte not stored); the line goes back up to
// its first NUL; while it waits, every byte is read and dropped. The main loop hands the buffer back
// right after the echo's last byte has left (a microsecond, about 170 instructions, later at most), or
// at once for an empty line; `sent` gives those instants.
std::string modelled_echo(const std::vector<UartByte> &received, const std::vector<UartByte> &sent) {
    constexpr Picos kHandBack = 1 * kUs;
    std::string echo, line;
    std::optional<Picos> waiting_until; // set while a finished line waits
    for (const UartByte &byte : received) {
        if (waiting_until && byte.end < *waiting_until)
            continue;
        waiting_until.reset();
        const char c = static_cast<char>(byte.value);
        if (c != '\r' && c != '\n' && line.size() < 19) {
            line += c;
            continue;
        }
        const std::string text = line.substr(0, line.find('\0'));
        echo += text;
        line.clear();
        if (text.empty())
            waiting_until = byte.end + kHandBack;
        else if (echo.size() <= sent.size())
            waiting_until = sent[echo.size() - 1].end + kHandBack;
        else
            waiting_until = kNever; // the firmware sent less than the model: the comparison shows it
    }
    return echo;
}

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
    const std::string echo = text_of(console().transmitted());
    EXPECT_GT(echo.size(), 100u);
    EXPECT_EQ(echo, modelled_echo(console().received(), console().transmitted()));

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
