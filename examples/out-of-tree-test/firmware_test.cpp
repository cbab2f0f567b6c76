// Three images checked the way a user checks their own: the button lights the LED within a few
// cycles, a line typed on the console comes back, and a voltage on an analog input is reported.
#include <f4sim/testing.hpp>
#include <gtest/gtest.h>

using namespace f4sim::literals;
using f4sim::Level;
using f4sim::TestBoard;

namespace {

std::string image(const std::string &name) {
    return std::string(FIRMWARE_DIR) + "/" + name + ".elf";
}

TEST(Pushlight, LedFollowsTheButtonWithinAMicrosecond) {
    TestBoard board(image("pushlight"));
    board.run_for(5_ms); // past the clock set-up
    EXPECT_EQ(board.pin("PD14"), Level::Low);

    const f4sim::Picos pressed = board.now();
    board.drive("PA0", Level::High);
    const auto lit = board.run_until_pin("PD14", Level::High, 1_ms);
    ASSERT_TRUE(lit) << "PD14 never went high";
    EXPECT_LT(*lit - pressed, 1_us);

    board.drive("PA0", Level::Low, board.now() + 100_us);
    EXPECT_TRUE(board.run_until_pin("PD14", Level::Low, 1_ms));
    EXPECT_EQ(board.measure("PD14").edges, 2);
}

TEST(Lineecho, EchoesATypedLine) {
    TestBoard board(image("lineecho"));
    board.run_for(5_ms);
    board.send_serial("hello\r");
    const auto echoed = board.run_until_serial("hello", 20_ms);
    ASSERT_TRUE(echoed) << "sent so far: \"" << board.serial_output() << "\"";
    EXPECT_EQ(board.serial_output(), "hello");
    EXPECT_EQ(board.bytes("string_complete", 1)[0], 0); // the main loop handed the buffer back
    EXPECT_NE(board.summary().find("\"image\""), std::string::npos);
}

TEST(Monovolt, ReportsTheVoltageOnPa1) {
    TestBoard board(image("monovolt"));
    board.set_analog("PA1", 1.5); // code 2048 of 4095 at VREF+ = 3.0 V
    const auto line = board.run_until_serial("\n\r", 10_ms);
    ASSERT_TRUE(line) << "sent so far: \"" << board.serial_output() << "\"";
    EXPECT_EQ(board.serial_output(), "1477\n\r"); // 2048 x 0.72136754, truncated
}

} // namespace
