// greeter on the virtual board: "Hello DMA!!" leaves USART3 once after each reset, moved by DMA1
// stream 3 byte by byte as the transmitter asks, back to back, and nothing else ever happens.
#include <gtest/gtest.h>

#include "periph/dma.hpp"
#include "serial_line.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kUsart3Cr1 = 0x4000480C, kUe = 1u << 13;
constexpr uint32_t kDma1Lisr = 0x40026000;
const std::string kMessage = "Hello DMA!!";
const Picos kBit = bit_time(0x088B, 42'000'000);
const Picos kFrame = bit_time(0x088B, 42'000'000, 10); // 520.7 us

class Greeter : public ::testing::Test {
protected:
    Greeter() : on(firmware_path("greeter")) {
        on->on_exception = [this](int number) {
            if (number != 0)
                ++exceptions_taken;
        };
    }
    Usart &console() {
        return on->usart(3);
    }
    OnBoard on;
    int exceptions_taken = 0;
};

TEST_F(Greeter, SendsTheMessageOnceBackToBackThenTheLineStaysIdle) {
    Picos enabled = 0; // when USART3 got UE: the transmitter opens with one idle frame
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == kUsart3Cr1 && (access.value & kUe) && enabled == 0)
            enabled = access.time;
    };
    on->run_for(20 * kMs);
    on->on_access = nullptr;

    const auto &sent = console().transmitted();
    ASSERT_EQ(text_of(sent), kMessage);
    ASSERT_EQ(sent.size(), 11u);
    ASSERT_GT(enabled, 0);
    EXPECT_EQ(sent.front().start, enabled + kFrame);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].end - sent[i].start, kFrame) << "byte " << i;
        if (i > 0) {
            EXPECT_EQ(sent[i].start, sent[i - 1].end) << "gap before byte " << i;
        }
    }
    EXPECT_EQ(sent.back().end - sent.front().start, 11 * kFrame);
    EXPECT_NEAR(to_seconds(sent.back().end - sent.front().start), 5.728e-3, 1e-6);

    // The stream stopped by itself after its eleventh item, complete and without error.
    Dma &dma1 = on->dma(1);
    EXPECT_EQ(dma1.ndtr(3), 0u);
    EXPECT_EQ(dma1.cr(3) & 1, 0u);
    EXPECT_EQ(dma1.transfers(3), 11u);
    EXPECT_EQ(on->read32(kDma1Lisr) >> 22 & 0x3D, Dma::kTcif | Dma::kHtif);

    // PC10 as a logic analyser decodes it.
    EXPECT_EQ(text_of(decode_8n1(on->trace(), console().tx_pin(), kBit)), kMessage);

    on->run_for(50 * kMs);
    EXPECT_EQ(console().transmitted().size(), 11u);
    const auto edges = on->trace().changes_of(console().tx_pin());
    ASSERT_FALSE(edges.empty());
    EXPECT_LE(edges.back().time, sent.back().end);
    EXPECT_EQ(on->level(console().tx_pin()), Level::High);
    EXPECT_EQ(exceptions_taken, 0) << "the processor takes no part in the transfer";
    EXPECT_EQ(on->cpu().state(), Cpu::State::Parked);
}

// The stream's set-up as the firmware left it: its configuration register and FIFO control.
TEST_F(Greeter, StreamIsSetUpAsChannelFourMediumPriorityByteToByteInDirectMode) {
    constexpr uint32_t kStream3Cr = 0x40026058, kStream3Fcr = 0x4002606C;
    on->run_for(20 * kMs);
    // CHSEL 4, PL medium (01), memory increment, memory to peripheral; EN cleared by the stream at
    // the end; no interrupt, circular mode, burst or double buffer.
    EXPECT_EQ(hex32(on->read32(kStream3Cr)), hex32(0x08000000 | 0x00010000 | 0x400 | 0x40));
    // Direct mode (DMDIS 0) with the threshold field at half-full (FTH 01), no FIFO error interrupt.
    EXPECT_EQ(on->read32(kStream3Fcr) & 0x87, 0x01u);
}

TEST_F(Greeter, BytesReceivedChangeNothing) {
    OnBoard quiet(firmware_path("greeter"));
    quiet->run_for(30 * kMs);

    std::vector<uint8_t> every_byte;
    for (int value = 0; value < 256; ++value)
        every_byte.push_back(static_cast<uint8_t>(value));
    console().send("hello\r\n", 1 * kMs);
    console().send(every_byte, 3 * kMs); // during the message
    console().send("x\r", 160 * kMs);
    on->run_for(200 * kMs);

    EXPECT_EQ(console().received().size(), 7u + 256u + 2u) << "the bytes reached USART3";
    const auto &sent = console().transmitted();
    const auto &reference = quiet->usart(3).transmitted();
    ASSERT_EQ(sent.size(), reference.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].value, reference[i].value);
        EXPECT_EQ(sent[i].start, reference[i].start);
    }
    const auto buffer = on->read_bytes(on->symbol_address("buffer"), 11);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), kMessage);
    EXPECT_EQ(exceptions_taken, 0);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Parked);
}

TEST_F(Greeter, ASecondResetSendsTheMessageAgain) {
    on->run_for(20 * kMs);
    const Picos reset_at = on->now();
    on->reset();
    on->run_for(20 * kMs);
    const auto &sent = console().transmitted();
    ASSERT_EQ(sent.size(), 22u);
    EXPECT_EQ(text_of(sent, reset_at), kMessage);
    // Set-up again (clock, USART, the idle frame) exactly as after power-on, then the same burst.
    EXPECT_EQ(sent[11].start - reset_at, sent[0].start);
    EXPECT_EQ(sent[21].end - sent[11].start, 11 * kFrame);
    on->run_for(50 * kMs);
    EXPECT_EQ(console().transmitted().size(), 22u);
}

// greeter has no USART3 handler: its receive interrupt is on at the USART but never at the NVIC.
// Enabled from outside (as a debugger would), the first byte sends the core to Default_Handler.
TEST_F(Greeter, AnInterruptWithoutAHandlerOfItsOwnEndsInDefaultHandler) {
    on->run_for(20 * kMs);
    on->cpu_write(0xE000E104, 4, 1u << (39 - 32)); // NVIC ISER1: USART3
    console().send("x", on->now());
    on->run_for(2 * kMs);
    EXPECT_EQ(exceptions_taken, 1);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Parked);
    EXPECT_EQ(on->cpu().pc(), on->symbol_address("Default_Handler"));
    EXPECT_TRUE(on->exceptions().active(16 + 39));
}

} // namespace
} // namespace f4sim::testing
