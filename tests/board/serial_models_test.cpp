// USART and DMA behaviour that the example images do not reach, driven register by register over the
// bus (as a debugger would) while a CPU-bound image keeps the core busy.
#include <gtest/gtest.h>

#include <cstring>

#include "periph/dma.hpp"
#include "serial_line.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kRccAhb1enr = 0x40023830, kRccApb1enr = 0x40023840;
constexpr uint32_t kGpiocModer = 0x40020800, kGpiocPupdr = 0x4002080C, kGpiocAfrh = 0x40020824;
constexpr uint32_t kSr = 0x40004800, kDr = 0x40004804, kBrr = 0x40004808, kCr1 = 0x4000480C,
                   kCr3 = 0x40004814;
constexpr uint32_t kPe = 1, kFe = 2, kOre = 8, kIdle = 0x10, kRxne = 0x20, kTc = 0x40, kTxe = 0x80;
constexpr uint32_t kUe = 1u << 13, kTe = 1u << 3, kRe = 1u << 2, kTxeie = 1u << 7;
constexpr uint32_t kDmar = 1u << 6;
constexpr uint32_t kBuffer = 0x20010000; // far above the image's data and stack
// BRR 0x088B is 2187 bus cycles a bit, so ten bits at 42 MHz take about 520.7 us. The waits in the
// tests are counted in this frame, so a change of the BRR that usart3() writes has to be made here
// too.
const Picos kFrame = bit_time(0x088B, 42'000'000, 10);

// Each stream has a block of 0x18 bytes, the first one 0x10 above the controller's base. Stream 1
// of DMA1 with offset 0x08 gives 0x40026000 + 0x10 + 0x18 + 0x08 = 0x40026030, its PAR.
uint32_t stream_register(int controller, int stream, uint32_t offset) {
    return (controller == 1 ? 0x40026000u : 0x40026400u) + 0x10 + 0x18 * static_cast<uint32_t>(stream) +
           offset;
}

// Each test gets a fresh board whose clocks already run. Tests act on it through poke and peek,
// which have the side effects of real bus accesses (reading DR clears flags), and look at the
// models directly for what the registers do not show.
class SerialModels : public ::testing::Test {
protected:
    SerialModels() : on(firmware_path("tests/busyloop")) {
        on->run_for(2 * kMs); // clock set-up done: PCLK1 42 MHz
        // The clocks of GPIOC, DMA1 and DMA2, then of USART3, go on before a test touches those
        // peripherals. The read and OR keep whatever the image has already enabled.
        poke(kRccAhb1enr, peek(kRccAhb1enr) | 1u << 2 | 1u << 21 | 1u << 22);
        poke(kRccApb1enr, peek(kRccApb1enr) | 1u << 18);
    }
    void poke(uint32_t address, uint32_t value) {
        on.poke(address, value);
    }
    uint32_t peek(uint32_t address) {
        return on.peek(address);
    }
    // USART3 on PC10/PC11 (AF7, pull-ups), 19204.4 baud 8N1, the given CR1 bits on top of UE.
    void usart3(uint32_t cr1, uint32_t cr3 = 0) {
        // OR alone sets these fields, which relies on them being zero beforehand: 0xA is alternate
        // function for two pins, 0x5 a pull-up for each, and 0x7700 puts AF7 in the nibbles of
        // pins 10 and 11.
        poke(kGpiocModer, peek(kGpiocModer) | 0xAu << 20);
        poke(kGpiocPupdr, peek(kGpiocPupdr) | 0x5u << 20);
        poke(kGpiocAfrh, peek(kGpiocAfrh) | 0x7700);
        poke(kBrr, 0x088B);
        poke(kCr3, cr3);
        // CR1 comes last, so the USART is enabled with its baud rate and DMA setting already in
        // place.
        poke(kCr1, kUe | cr1);
    }
    // The model itself, for sending bytes into the receiver and reading its logs. The other
    // overload has no default for cr1, so a call without arguments ends up here.
    Usart &usart3() {
        return on->usart(3);
    }
    OnBoard on;
};

// ---- receiver ------------------------------------------------------------------------------

struct SenderCase {
    const char *name;
    LineFormat format;
    uint8_t byte;
    bool correct; // received as sent, no error flag
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const SenderCase &c, std::ostream *out) {
    *out << c.name;
}

class UsartReceiver : public SerialModels, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(UsartReceiver, OnlyFramesOfItsOwnRateAndShapeArriveIntact) {
    const SenderCase &c = GetParam();
    usart3(kRe);
    // The 100 us delay puts some idle line before the start bit. The 5 ms run then leaves room for
    // the slowest sender, whose ten bits at 9600 baud take about 1.04 ms.
    usart3().send(std::vector<uint8_t>{c.byte}, on->now() + 100 * kUs, c.format);
    on->run_for(5 * kMs);
    ASSERT_FALSE(usart3().received().empty());
    const UartByte &got = usart3().received()[0];
    const bool intact = got.value == c.byte && !got.framing_error && !got.parity_error;
    EXPECT_EQ(intact, c.correct) << "value " << hex32(got.value) << (got.framing_error ? " FE" : "");
    if (c.correct) {
        EXPECT_EQ(usart3().received().size(), 1u);
        // IDLE is left out of the mask because the line has been silent for several frames by now.
        // The final check includes it, since the SR and DR reads clear it as well.
        EXPECT_EQ(peek(kSr) & (kFe | kPe | kRxne), kRxne);
        EXPECT_EQ(peek(kDr), c.byte);
    } else {
        peek(kSr);
        peek(kDr);
    }
    EXPECT_EQ(peek(kSr) & (kFe | kPe | kOre | kRxne | kIdle), 0u) << "SR then DR clears the flags";
}

// The bytes are picked so that a wrong rate or shape shows. At 20400 baud the receiver's middle of
// bit 7 falls 8.5 * 20400 / 19204.4 = 9.03 sender bits in, inside the stop bit, so 0x00 arrives
// with its top bit set. At 19600 even the stop sample falls at 9.7, still within the stop bit. 'A'
// has two ones, so its even parity bit is 0 and sits where the stop bit should be high.
INSTANTIATE_TEST_SUITE_P(
    Senders, UsartReceiver,
    ::testing::Values(SenderCase{"OwnRate", {}, 'A', true},
                      SenderCase{"Nominal19200", {19200, 8, 'N', 2}, 0xA5, true},
                      SenderCase{"TwoStopBits", {19204.4, 8, 'N', 4}, 'A', true},
                      SenderCase{"HalfRateZero", {9600, 8, 'N', 2}, 0x00, false},
                      SenderCase{"HalfRate", {9600, 8, 'N', 2}, 'U', false},
                      SenderCase{"DoubleRate", {38400, 8, 'N', 2}, 'A', false},
                      SenderCase{"TwoPercentFast", {19600, 8, 'N', 2}, 0x55, true},
                      SenderCase{"SixPercentFast", {20400, 8, 'N', 2}, 0x00, false},
                      SenderCase{"EvenParityBitInTheStopSlot", {19204.4, 8, 'E', 2}, 'A', false},
                      SenderCase{"SevenDataBits", {19204.4, 7, 'N', 2}, 'A', false}),
    [](const ::testing::TestParamInfo<SenderCase> &info) { return std::string(info.param.name); });

TEST_F(SerialModels, OverrunKeepsTheUnreadByteAndIdleFollowsASilentFrame) {
    usart3(kRe);
    usart3().send("ab", on->now());
    // Both bytes are in but DR has not been read, so 'b' overruns 'a'. The extra 100 us is shorter
    // than a frame, so IDLE must still be clear.
    on->run_for(2 * kFrame + 100 * kUs);
    EXPECT_EQ(peek(kSr) & (kRxne | kOre | kIdle), kRxne | kOre);
    EXPECT_TRUE(usart3().received()[1].overrun);
    // The SR read in the check above is the first half of the clearing sequence; this DR read
    // completes it and clears ORE along with RXNE.
    EXPECT_EQ(peek(kDr), uint32_t{'a'}) << "the byte in DR stays, the new one is lost";
    EXPECT_EQ(peek(kSr) & (kRxne | kOre), 0u);
    on->run_for(2 * kFrame);
    EXPECT_EQ(peek(kSr) & kIdle, kIdle) << "a whole frame of high line after the last byte";
    peek(kDr);
    EXPECT_EQ(peek(kSr) & kIdle, 0u);
}

// ---- transmitter ---------------------------------------------------------------------------

TEST_F(SerialModels, TransmitterSendsAnIdleFrameFirstAndHandlesTxeAndTcAsTheChip) {
    // With IRQ 39 (USART3) disabled, the test can watch the request line go up and down without
    // the core taking the interrupt.
    on->exceptions().set_irq_enabled(39, false);
    usart3(0);
    poke(kCr1, kUe | kTe | kTxeie); // the transmitter starts: one idle frame first
    // Taken straight after TE is set, because the start of 'y' is later expected exactly one idle
    // frame after this moment.
    const Picos enabled = on->now();
    EXPECT_TRUE(on->exceptions().irq_line(39)) << "TXE with TXEIE";
    peek(kSr); // TC seen: the next DR write clears it
    poke(kDr, 'x');
    EXPECT_EQ(peek(kSr) & (kTxe | kTc), 0u) << "the byte waits for the idle frame";
    EXPECT_FALSE(on->exceptions().irq_line(39));
    poke(kDr, 'y'); // overwrites 'x': nothing had moved it on yet
    // The 10 us margin steps past the end of the idle frame: 'y' has moved on, which sets TXE, but
    // is still being sent, so TC stays clear. One more frame then ends it.
    on->run_for(kFrame + 10 * kUs);
    EXPECT_EQ(peek(kSr) & (kTxe | kTc), kTxe) << "y is in the shift register";
    on->run_for(kFrame);
    EXPECT_EQ(peek(kSr) & kTc, kTc);
    ASSERT_EQ(usart3().transmitted().size(), 1u);
    EXPECT_EQ(usart3().transmitted()[0].value, 'y');
    EXPECT_EQ(usart3().transmitted()[0].start, enabled + kFrame);
    // TC also clears by writing 0 to it (RXNE likewise); a 1 leaves every flag alone.
    poke(kSr, ~0u);
    EXPECT_EQ(peek(kSr) & kTc, kTc);
    poke(kSr, ~kTc);
    EXPECT_EQ(peek(kSr) & kTc, 0u);
    // Switching TE off mid-frame cuts the frame; the pin returns to its pull-up.
    poke(kDr, 'z');
    // Three bit times into 'z', so clearing TE hits the frame in its data bits. The log keeps the
    // cut frame and marks it with a framing error.
    on->run_for(3 * kFrame / 10);
    poke(kCr1, kUe);
    EXPECT_EQ(on->level(usart3().tx_pin()), Level::High);
    on->run_for(2 * kFrame);
    ASSERT_EQ(usart3().transmitted().size(), 2u);
    EXPECT_TRUE(usart3().transmitted()[1].framing_error);
    // Only the first character is compared, because the remnant of 'z' followed by the high line
    // can itself decode as a valid byte.
    EXPECT_EQ(text_of(decode_8n1(on->trace(), usart3().tx_pin(), kFrame / 10)).substr(0, 1), "y");
}

// The last three fields are the expected result: bus clock, cycles per bit and bits per frame.
// They are written out separately from `brr` because OVER8 changes its meaning: 0x1114 is then 273
// * 8 + 4 = 2188 cycles, not 4372.
struct FrameCase {
    const char *name;
    int usart;
    uint32_t base, cr1, cr2, brr;
    uint64_t hz, bit_cycles, bits;
};

void PrintTo(const FrameCase &c, std::ostream *out) {
    *out << c.name;
}

class UsartFrame : public SerialModels, public ::testing::WithParamInterface<FrameCase> {};

// A bit lasts BRR bus-clock cycles (mantissa * 8 + fraction with OVER8); USART1 and USART6 count
// PCLK2, the others PCLK1. The frame is start, 8 or 9 bits (parity included), stop bits.
TEST_P(UsartFrame, FrameLengthFollowsBrrBusClockAndFormat) {
    const FrameCase &c = GetParam();
    poke(0x40023840, peek(0x40023840) | 1u << 17 | 1u << 18 | 1u << 19 | 1u << 20);
    poke(0x40023844, peek(0x40023844) | 1u << 4 | 1u << 5);
    poke(c.base + 0x08, c.brr);
    poke(c.base + 0x10, c.cr2);
    // Setting TE queues an idle frame, so format and rate must be written before it. No pins are
    // set up here; the frame is read from the USART's own log.
    poke(c.base + 0x0C, c.cr1 | kUe | kTe);
    on->run_for(2 * kMs); // past the idle frame
    poke(c.base + 0x04, 0x1A5);
    on->run_for(4 * kMs);
    Usart &usart = on->usart(c.usart);
    ASSERT_EQ(usart.transmitted().size(), 1u);
    const UartByte &frame = usart.transmitted()[0];
    EXPECT_EQ(frame.end - frame.start, cycles_to_picos(c.bits * c.bit_cycles, c.hz));
    EXPECT_DOUBLE_EQ(frame.baud, static_cast<double>(c.hz) / static_cast<double>(c.bit_cycles));
}

// Eleven bits come about in two ways: M gives 1 start + 9 data + 1 stop, while parity without M
// takes one of the 8 bits and two stop bits make 1 + 8 + 2.
INSTANTIATE_TEST_SUITE_P(
    Formats, UsartFrame,
    ::testing::Values(FrameCase{"Usart3EightN1", 3, 0x40004800, 0, 0, 0x088B, 42'000'000, 0x088B, 10},
                      FrameCase{"Usart3Over8", 3, 0x40004800, 1u << 15, 0, 0x1114, 42'000'000, 273 * 8 + 4,
                                10},
                      FrameCase{"Usart1OnPclk2", 1, 0x40011000, 0, 0, 0x1117, 84'000'000, 0x1117, 10},
                      FrameCase{"Usart6OnPclk2", 6, 0x40011400, 0, 0, 0x02D9, 84'000'000, 0x02D9, 10},
                      FrameCase{"Uart4NineBits", 4, 0x40004C00, 1u << 12, 0, 0x0016, 42'000'000, 0x0016, 11},
                      FrameCase{"Uart5ParityTwoStopBits", 5, 0x40005000, 1u << 10, 2u << 12, 0x0123,
                                42'000'000, 0x0123, 11}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

// ---- DMA -----------------------------------------------------------------------------------

struct ReceiveByDma {
    const char *name;
    uint32_t chsel;
    std::string memory; // what the 4-byte circular buffer holds after "abcdef"
};

void PrintTo(const ReceiveByDma &c, std::ostream *out) {
    *out << c.name;
}

class DmaReceive : public SerialModels, public ::testing::WithParamInterface<ReceiveByDma> {};

// DMA1 stream 1 serves USART3_RX on channel 4 only.
TEST_P(DmaReceive, CircularStreamTakesEachByteOnItsChannel) {
    const ReceiveByDma &c = GetParam();
    // The dots mark memory the stream has not written, which is the expected content when the
    // channel does not match.
    std::memcpy(on->memory().host(kBuffer, 4), "....", 4);
    usart3(kRe, kDmar);
    poke(stream_register(1, 1, 0x08), kDr);
    poke(stream_register(1, 1, 0x0C), kBuffer);
    poke(stream_register(1, 1, 0x04), 4);
    // The control register goes last since it carries EN, and the stream's addresses and count
    // must be in place when it starts.
    poke(stream_register(1, 1, 0x00), c.chsel << 25 | 1u << 10 | 1u << 8 | 1); // MINC, CIRC, EN
    usart3().send("abcdef", on->now());
    on->run_for(7 * kFrame);
    const auto memory = on->read_bytes(kBuffer, 4);
    EXPECT_EQ(std::string(memory.begin(), memory.end()), c.memory);
    const bool served = c.memory != "....";
    // "abcd" fills the buffer and NDTR reloads to 4, then 'e' and 'f' overwrite 'a' and 'b',
    // leaving "efcd" and a count of 2. The half and complete flags from the first lap stay set.
    // Unserved, the count stays at 4 and the unread DR overruns.
    EXPECT_EQ(on->dma(1).ndtr(1), served ? 2u : 4u);
    EXPECT_EQ(on->dma(1).flags(1) & (Dma::kTcif | Dma::kHtif), served ? Dma::kTcif | Dma::kHtif : 0u);
    EXPECT_EQ((on->dma(1).cr(1) & 1), 1u) << "a circular stream keeps running";
    EXPECT_EQ((usart3().status() & kOre) != 0, !served);
}

INSTANTIATE_TEST_SUITE_P(Channels, DmaReceive,
                         ::testing::Values(ReceiveByDma{"Channel4", 4, "efcd"},
                                           ReceiveByDma{"Channel3", 3, "...."}),
                         [](const ::testing::TestParamInfo<ReceiveByDma> &info) {
                             return std::string(info.param.name);
                         });

// `items` counts units of the peripheral size, so the length in bytes is items << psize: 3
// half-words are 6 bytes, whatever the memory size.
struct CopyCase {
    const char *name;
    int controller, stream;
    uint32_t psize, msize; // 0 byte, 1 half-word, 2 word
    uint32_t source, items;
    bool error;
};

void PrintTo(const CopyCase &c, std::ostream *out) {
    *out << c.name;
}

class DmaCopy : public SerialModels, public ::testing::WithParamInterface<CopyCase> {};

// Memory to memory: PAR is the source, M0AR the destination, the FIFO packs between the sizes.
TEST_P(DmaCopy, MemoryToMemoryCopiesOrReportsATransferError) {
    const CopyCase &c = GetParam();
    const uint32_t destination = kBuffer + 0x100;
    uint8_t pattern[16];
    for (int i = 0; i < 16; ++i)
        pattern[i] = static_cast<uint8_t>(0x10 + i);
    std::memcpy(on->memory().host(kBuffer, 16), pattern, 16);
    // Zeroes differ from the pattern, which starts at 0x10, so a write past the last item would
    // show up.
    std::memset(on->memory().host(destination, 32), 0, 32);
    const size_t warnings = on->warnings().size();
    poke(stream_register(c.controller, c.stream, 0x08), c.source);
    poke(stream_register(c.controller, c.stream, 0x0C), destination);
    poke(stream_register(c.controller, c.stream, 0x04), c.items);
    // Both addresses increment, the direction is memory to memory, and EN in the same write starts
    // the copy, so this follows the address and count writes.
    poke(stream_register(c.controller, c.stream, 0x00),
         c.msize << 13 | c.psize << 11 | 1u << 10 | 1u << 9 | 2u << 6 | 1u << 4 | 1u << 2 | 1); // TCIE, TEIE
    on->run_for(50 * kUs);
    Dma &dma = on->dma(c.controller);
    EXPECT_EQ(dma.cr(c.stream) & 1, 0u) << "EN clears at the end, or at the error";
    const int irq = Dma::irq_of(c.controller, c.stream);
    EXPECT_TRUE(on->exceptions().irq_line(irq)) << "IRQ " << irq;
    if (c.error) {
        // A failed transfer must not also report completion, and the board has to log a warning
        // for it.
        EXPECT_EQ(dma.flags(c.stream) & (Dma::kTeif | Dma::kTcif), Dma::kTeif);
        EXPECT_GT(on->warnings().size(), warnings);
    } else {
        EXPECT_EQ(dma.flags(c.stream), Dma::kTcif | Dma::kHtif);
        EXPECT_EQ(dma.ndtr(c.stream), 0u);
        const uint32_t bytes = c.items << c.psize;
        EXPECT_EQ(on->read_bytes(destination, bytes), std::vector<uint8_t>(pattern, pattern + bytes));
        EXPECT_EQ(on->read_bytes(destination + bytes, 1)[0], 0u) << "nothing beyond the last item";
    }
    // The clear register drops the flags and with them the interrupt line.
    const uint32_t shift = (c.stream % 4 < 2 ? 0u : 16u) + (c.stream % 2 ? 6u : 0u);
    poke((c.controller == 1 ? 0x40026000u : 0x40026400u) + (c.stream < 4 ? 0x08 : 0x0C), 0x3Du << shift);
    EXPECT_EQ(dma.flags(c.stream), 0u);
    EXPECT_FALSE(on->exceptions().irq_line(irq));
}

INSTANTIATE_TEST_SUITE_P(
    Copies, DmaCopy,
    ::testing::Values(CopyCase{"Words", 2, 0, 2, 2, kBuffer, 4, false},
                      CopyCase{"BytesPackedIntoWords", 2, 5, 0, 2, kBuffer, 8, false},
                      CopyCase{"HalfWordsIntoBytes", 2, 7, 1, 0, kBuffer, 3, false},
                      CopyCase{"Dma1CannotReachMemoryOnItsPeripheralPort", 1, 7, 2, 2, kBuffer, 4, true},
                      CopyCase{"UnmappedSource", 2, 3, 2, 2, 0x30000000, 4, true},
                      CopyCase{"CoreCoupledRamIsOffTheDmaBus", 2, 4, 2, 2, 0x10000000, 4, true}),
    [](const ::testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace f4sim::testing
