// The DMA unit of the driver library on the board: what DMA_DeInit leaves of a stream that has
// finished a pass.
#include <gtest/gtest.h>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

TEST(DmaDriver, DeInitAfterAPassClearsTheFlagsAndPutsBackTheResetValues) {
    OnBoard on(firmware_path("tests/dmadriver"));
    on->run_for(5 * kMs);
    ASSERT_EQ(on.word_at("done"), 1u);
    for (uint32_t stream : {0u, 1u}) { // DMA2 stream 1 (LISR), stream 6 (HISR)
        SCOPED_TRACE(stream == 0 ? "stream 1" : "stream 6");
        auto seen = [&](int field) { return on.word_at("seen", 8 * stream + field); };
        EXPECT_EQ(seen(0), 0x30u) << "the pass set TCIF and HTIF";
        EXPECT_EQ(seen(1), 0u) << "flags after DMA_DeInit";
        const uint32_t reset_values[] = {0, 0, 0, 0, 0, 0x21}; // CR NDTR PAR M0AR M1AR, FCR
        for (int r = 0; r < 6; ++r)
            EXPECT_EQ(seen(2 + r), reset_values[r]) << "register " << r;
    }
}

} // namespace
} // namespace f4sim::testing
