// The core against self-checking images: each prints "FAIL <what>" on USART3 for every place where
// the board's core differs from the Cortex-M4 architecture, and "done" at the end.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include "on_board.hpp"
#include "periph/usart.hpp"

namespace f4sim::testing {
namespace {

std::string run_checks(const std::string &fixture) {
    OnBoard on(fixture_path(fixture));
    std::string text;
    on->usart(3).on_transmit.push_back([&](const UartByte &byte) { text += static_cast<char>(byte.value); });
    on->run_for(5 * kMs);
    return text;
}

TEST(CoreFidelity, SelfCheckingImagesFindNoDifference) {
    for (const char *fixture : {"exception_checks", "fault_checks_board", "masking_checks_board"}) {
        SCOPED_TRACE(fixture);
        EXPECT_EQ(run_checks(fixture), "done\n");
    }
}

} // namespace
} // namespace f4sim::testing
