// levelset on the virtual board: DAC channel 2 comes on at code 0, then holds code 1500 on PA5 from one
// APB1 clock after main's write, for ever.
#include <gtest/gtest.h>

#include <vector>

#include "on_board.hpp"
#include "periph/dac.hpp"
#include "periph/gpio.hpp"
#include "probe/analog_trace.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kDacCr = 0x40007400, kDhr12r2 = 0x40007414, kDor2 = 0x40007430;

TEST(Levelset, OutputsCodeZeroAfterSetUpThen1500OneApb1ClockAfterTheWrite) {
    OnBoard on(firmware_path("levelset"));
    std::vector<DacOutputChange> changes;
    on->dac().listeners.push_back([&](const DacOutputChange &change) { changes.push_back(change); });
    AnalogTrace trace(on->dac());
    std::vector<BusAccess> writes; // to DHR12R2, in order
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == kDhr12r2)
            writes.push_back(access);
    };
    on->run_for(10 * kMs);

    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value, 0u);
    EXPECT_EQ(writes[1].value, 1500u);
    ASSERT_EQ(changes.size(), 2u) << "the channel comes on, then takes the level; nothing else";
    EXPECT_EQ(changes[0].channel, 2);
    EXPECT_TRUE(changes[0].enabled);
    EXPECT_EQ(changes[0].code, 0u) << "after set-up the output is at code 0";
    EXPECT_LT(changes[0].time, writes[1].time);
    EXPECT_EQ(changes[1].code, 1500u);
    EXPECT_EQ(changes[1].time, writes[1].time + cycles_to_picos(1, 42'000'000)) << "one APB1 clock";
    EXPECT_NEAR(changes[1].volts, 1.0989, 1e-4);

    // Channel 2 on, without trigger, wave or anything else in its control bits; channel 1 untouched.
    EXPECT_EQ(on->read32(kDacCr), 0x00010000u);
    EXPECT_EQ(on->read32(kDor2), 1500u);
    const PinId pa5 = Dac::pin(2);
    EXPECT_EQ(pin_name(pa5), "PA5");
    EXPECT_EQ(on->gpio(0).mode(5), Gpio::kAnalog);
    EXPECT_TRUE(on->trace().changes_of(pa5).empty()) << "no digital activity on the analog pin";

    const AnalogMeasurement m = trace.measure(2);
    EXPECT_EQ(m.min_code, 0u);
    EXPECT_EQ(m.max_code, 1500u);
    EXPECT_EQ(m.last_code, 1500u);
    EXPECT_FALSE(m.frequency_hz);
    EXPECT_FALSE(trace.measure(1).enabled_ever);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Parked);
    EXPECT_TRUE(on->warnings().empty()) << on->warnings().front();
}

} // namespace
} // namespace f4sim::testing
