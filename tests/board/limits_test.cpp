// What the board does at the edges of what a firmware may throw at it: without end, warnings are
// counted rather than kept.
#include <gtest/gtest.h>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

TEST(Limits, WarningsPastTheFirst200AreCountedInOneLastLine) {
    OnBoard on(fixture_path("toggle"));
    for (int i = 0; i < 203; ++i)
        on.board().warn("warning " + std::to_string(i));
    const auto &warnings = on.board().warnings();
    ASSERT_EQ(warnings.size(), 201u);
    EXPECT_EQ(warnings[199], "warning 199");
    EXPECT_EQ(warnings.back(), "... and 3 more warnings");
}

} // namespace
} // namespace f4sim::testing
