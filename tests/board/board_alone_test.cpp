// The board's library linked with nothing above it (no probe, debugger or command line): an image
// runs and its pins answer. A call from the models or the board into a higher layer fails to link.
#include <gtest/gtest.h>

#include <string>

#include "board/board.hpp"

namespace f4sim {
namespace {

TEST(BoardAlone, RunsAnImageWithOnlyTheCoreBelowIt) {
    const ElfImage image = ElfImage::load_file(std::string(F4KIT_FIRMWARE_DIR) + "/pushlight.elf");
    Board board(image);
    const PinId button{0, 0}, led{3, 14}; // PA0, PD14: pushlight copies the one to the other
    board.drive(button, Level::High);
    board.run_for(20'000'000'000); // 20 ms
    EXPECT_EQ(board.level(led), Level::High);
    board.drive(button, Level::Low);
    board.run_for(20'000'000'000);
    EXPECT_EQ(board.level(led), Level::Low);
}

} // namespace
} // namespace f4sim
