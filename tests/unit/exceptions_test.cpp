// The NVIC's view of an interrupt line: what pends an interrupt and what does not.
#include <gtest/gtest.h>

#include "core/exceptions.hpp"

namespace f4sim {
namespace {

constexpr int kIrq = 37, kNumber = exc::kFirstIrq + kIrq;

class NvicLine : public ::testing::Test {
protected:
    void SetUp() override {
        nvic.reset();
        nvic.set_irq_enabled(kIrq, true);
        nvic.set_irq_line(kIrq, true);
        ASSERT_TRUE(nvic.pending(kNumber));
        nvic.activate(kNumber); // the handler runs
        ASSERT_FALSE(nvic.pending(kNumber));
    }
    ExceptionState nvic;
};

TEST_F(NvicLine, ALineStillHighDuringTheHandlerPendsOnlyWhenTheHandlerReturns) {
    nvic.set_irq_line(kIrq, true); // the model says the same level again
    EXPECT_FALSE(nvic.pending(kNumber));
    nvic.deactivate(kNumber);
    EXPECT_TRUE(nvic.pending(kNumber));
}

TEST_F(NvicLine, ALineAssertedAgainWhileItsHandlerRunsIsPendingAtOnce) {
    nvic.set_irq_line(kIrq, false); // the handler cleared the flag...
    nvic.set_irq_line(kIrq, true);  // ...and the peripheral raised it again
    EXPECT_TRUE(nvic.pending(kNumber));
    nvic.set_irq_line(kIrq, false); // the handler clears it once more before it returns
    nvic.deactivate(kNumber);
    EXPECT_TRUE(nvic.pending(kNumber)); // entered again, with no status flag set
}

TEST_F(NvicLine, ALineThatStaysLowAfterTheHandlerLeavesNothingPending) {
    nvic.set_irq_line(kIrq, false);
    nvic.deactivate(kNumber);
    EXPECT_FALSE(nvic.pending(kNumber));
}

} // namespace
} // namespace f4sim
