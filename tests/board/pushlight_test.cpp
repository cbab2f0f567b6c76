// pushlight on the virtual board: PD14 mirrors the button on PA0.
#include <gtest/gtest.h>

#include "on_board.hpp"
#include "periph/gpio.hpp"
#include "probe/follow.hpp"

namespace f4sim::testing {
namespace {

const PinId kButton{0, 0}, kLed{3, 14};
constexpr uint32_t kGpiodBsrr = 0x40020C18;

// Time between two successive writes of PD14: one pass of the mirroring loop.
Picos loop_pass(OnBoard &on) {
    std::vector<Picos> writes;
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == kGpiodBsrr)
            writes.push_back(access.time);
    };
    on->run_for(20 * kUs);
    on->on_access = nullptr;
    EXPECT_GE(writes.size(), 3u);
    return writes.size() < 3 ? 0 : writes.back() - writes[writes.size() - 2];
}

class Pushlight : public ::testing::Test {
protected:
    Pushlight() : on(firmware_path("pushlight")) {
        on->drive(kButton, Level::Low);
    }
    OnBoard on;
};

TEST_F(Pushlight, LedFollowsTheButtonBothWaysWithinALoopPassOfTheNextRead) {
    on->run_for(2 * kMs); // through SystemInit
    const Picos pass = loop_pass(on);
    ASSERT_GT(pass, 0);
    const Picos start = on->now();
    // Long presses, a 1 us tap and a burst of contact bounce.
    const Picos pattern[] = {100 * kUs, 600 * kUs, 700 * kUs, 701 * kUs, 800 * kUs,
                             802 * kUs, 804 * kUs, 806 * kUs, 808 * kUs, 1200 * kUs};
    Level level = Level::High;
    for (Picos at : pattern) {
        on->drive_at(kButton, level, start + at);
        level = level == Level::High ? Level::Low : Level::High;
    }
    on->run_for(1500 * kUs);
    const FollowResult result = follow(on->trace(), kButton, kLed, start);
    EXPECT_EQ(result.input_changes, 10);
    EXPECT_EQ(result.followed, 10);
    // An edge just after one read of PA0 is seen by the next read, one pass later, and written
    // in that same pass: never more than two passes from edge to LED.
    EXPECT_LE(result.worst_delay, 2 * pass);
    EXPECT_EQ(on->level(kLed), Level::Low);
    // Not inverted: every output change copies the input's level at that moment.
    for (const auto &change : on->trace().changes_of(kLed))
        EXPECT_NE(change.level, Level::Floating);
}

TEST_F(Pushlight, LedIsLowFromSetUpUntilTheButtonIsPressed) {
    on->run_for(3 * kMs);
    const auto changes = on->trace().changes_of(kLed);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].level, Level::Low);
    on->drive(kButton, Level::High);
    on->run_for(10 * kUs);
    EXPECT_EQ(on->level(kLed), Level::High);
}

TEST(PushlightSetUp, LedStartsLowFromItsResetOutputDataEvenWithTheButtonHeld) {
    // The button is pressed from power-on: following it would make PD14 high at once. It shows the
    // output data register's reset 0 from set-up, and goes high only when the loop first reads PA0.
    OnBoard on(firmware_path("pushlight"));
    on->drive(kButton, Level::High);
    on->run_for(3 * kMs);
    const auto changes = on->trace().changes_of(kLed);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].level, Level::Low);
    EXPECT_EQ(changes[1].level, Level::High);
    // The first pass is a few dozen instructions after set-up, not a whole loop of presses later.
    EXPECT_GT(changes[1].time, changes[0].time);
    EXPECT_LT(changes[1].time - changes[0].time, 5 * kUs);
}

TEST_F(Pushlight, NoOtherPinOrSettingIsTouched) {
    on->drive_at(kButton, Level::High, 3 * kMs);
    on->drive_at(kButton, Level::Low, 4 * kMs);
    on->run_for(5 * kMs);
    for (const auto &change : on->trace().changes())
        EXPECT_TRUE(change.pin == kLed || change.pin == kButton) << pin_name(change.pin) << " changed";
    Gpio &a = on->gpio(0);
    Gpio &d = on->gpio(3);
    EXPECT_EQ(a.moder(), 0xA8000000u); // PA0 input = reset mode; debug pins as they were
    EXPECT_EQ(a.pupdr(), 0x64000000u);
    EXPECT_EQ(a.otyper(), 0u) << "input mode leaves the output type alone";
    EXPECT_EQ(a.ospeedr(), 0u) << "input mode leaves the speed alone";
    EXPECT_EQ(d.moder(), 1u << 28);
    EXPECT_EQ(d.ospeedr(), 3u << 28);
    EXPECT_EQ(d.otyper(), 0u);
    EXPECT_EQ(d.pupdr(), 0u);
    EXPECT_EQ(d.odr() & ~(1u << 14), 0u);
    for (int port : {1, 2, 4, 5, 6, 7, 8})
        EXPECT_EQ(on->gpio(port).odr(), 0u);
}

TEST(PushlightFloating, AnUndrivenButtonIsReported) {
    OnBoard on(firmware_path("pushlight"));
    on->run_for(3 * kMs);
    bool reported = false;
    for (const auto &warning : on->warnings())
        reported = reported || (warning.find("PA0") != std::string::npos &&
                                warning.find("floating") != std::string::npos);
    EXPECT_TRUE(reported);
}

} // namespace
} // namespace f4sim::testing
