// The C library's heap hook and abort, run from inside an image that links newlib-nano.
#include <gtest/gtest.h>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kRefused = 0xFFFFFFFF;
constexpr uint32_t kEnomem = 12;

struct Call {
    uint32_t result, error;
};

Call call(OnBoard &board, int index) {
    return {board.word_at("sbrk_report", 2 * index), board.word_at("sbrk_report", 2 * index + 1)};
}

void run_to_abort(OnBoard &board) {
    board->run_for(2 * kMs);
    ASSERT_EQ(board.word_at("sbrk_done"), 1u);
}

TEST(Sbrk, MovesTheBreakWithinTheHeapAndRefusesEveryStepOutOfIt) {
    OnBoard board(firmware_path("tests/sbrkcheck"));
    run_to_abort(board);
    const uint32_t end = board->symbol_address("_end"), eram = board->symbol_address("_eram");
    ASSERT_EQ(eram, 0x20020000u);
    ASSERT_EQ(end, board->symbol_address("pulStack") + 8192 * 4) << "the heap starts past the stack array";
    const struct {
        const char *what;
        uint32_t result, error;
    } expected[] = {
        {"0 on first use", end, 0},
        {"16", end, 0},
        {"32", end + 16, 0},
        {"-8", end + 48, 0},
        {"one byte past _eram", kRefused, kEnomem},
        {"0 after the refusal", end + 40, 0},
        {"up to _eram exactly", end + 40, 0},
        {"1 at _eram", kRefused, kEnomem},
        {"back down to _end", eram, 0},
        {"-1 at _end", kRefused, kEnomem},
        {"INT_MIN", kRefused, kEnomem},
        {"64", end, 0},
    };
    for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
        const Call got = call(board, i);
        EXPECT_EQ(got.result, expected[i].result) << expected[i].what;
        EXPECT_EQ(got.error, expected[i].error) << expected[i].what;
    }
}

TEST(Sbrk, StartsAgainAtEndAfterAReset) {
    OnBoard board(firmware_path("tests/sbrkcheck"));
    run_to_abort(board);
    board->reset(); // RAM keeps what it holds; only the reset routine's clearing of .bss empties the heap
    ASSERT_EQ(board.word_at("sbrk_done"), 1u) << "the first run's report is still in RAM";
    run_to_abort(board);
    EXPECT_EQ(call(board, 0).result, board->symbol_address("_end"));
    EXPECT_EQ(call(board, 11).result, board->symbol_address("_end"));
}

// The main flow stands still in abort, but interrupts stay enabled: received bytes are still served.
TEST(Abort, StopsTheMainFlowForGoodAndInterruptsAreStillServed) {
    OnBoard board(firmware_path("tests/sbrkcheck"));
    run_to_abort(board);
    const uint32_t abort_at = board->symbol_address("abort") & ~1u;
    EXPECT_TRUE(board->cpu().parked());
    EXPECT_EQ(board->cpu().pc() & ~1u, abort_at);
    board->usart(3).send("abc", board->now());
    board->run_for(5 * kMs);
    EXPECT_EQ(board.word_at("abort_rx_bytes"), 3u);
    EXPECT_EQ(board->cpu().pc() & ~1u, abort_at);
    EXPECT_EQ(board->warnings(), std::vector<std::string>{});
}

} // namespace
} // namespace f4sim::testing
