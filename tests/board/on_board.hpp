// Loads an image built by the firmware tree (or a fixture) onto a fresh virtual board.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "board/board.hpp"
#include "periph/usart.hpp"

namespace f4sim::testing {

constexpr Picos kUs = 1'000'000, kMs = 1'000'000'000;

inline std::string firmware_path(const std::string &name) {
    return std::string(F4KIT_FIRMWARE_DIR) + "/" + name + ".elf";
}
inline std::string fixture_path(const std::string &name) {
    return std::string(F4KIT_FIXTURE_DIR) + "/" + name + ".elf";
}

// A directory of this test process's own (CTest runs each test as a process, in parallel), made on
// first use; `name` is a file in it.
inline std::string temp_path(const std::string &name) {
    static const std::string dir = [] {
        std::string pattern = (::testing::TempDir().empty() ? std::string("/tmp/") : ::testing::TempDir()) +
                              "f4sim_test_XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        return pattern + "/";
    }();
    return dir + name;
}

class OnBoard {
public:
    explicit OnBoard(const std::string &path, BoardConfig config = {})
        : image_(std::make_unique<ElfImage>(ElfImage::load_file(path))),
          board_(std::make_unique<Board>(*image_, config)) {
        // Tests look back at what happened; a board run by the command keeps only running figures.
        board_->trace().keep_history();
        for (int n = 1; n <= 6; ++n)
            board_->usart(n).keep_frames();
    }

    Board &board() {
        return *board_;
    }
    Board *operator->() {
        return board_.get();
    }
    const ElfImage &image() const {
        return *image_;
    }

    // A register access over the bus, as a debugger makes it; an address nothing answers fails the test.
    void poke(uint32_t address, uint32_t value, unsigned size = 4) {
        EXPECT_TRUE(board_->bus_write(address, size, value)) << hex32(address);
    }
    uint32_t peek(uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(board_->bus_read(address, 4, value)) << hex32(address);
        return value;
    }

    uint32_t word_at(const std::string &symbol, uint32_t index = 0) {
        return board_->read32(board_->symbol_address(symbol) + 4 * index);
    }

private:
    std::unique_ptr<ElfImage> image_;
    std::unique_ptr<Board> board_;
};

} // namespace f4sim::testing
