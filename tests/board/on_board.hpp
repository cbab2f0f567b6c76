// Loads an image built by the firmware tree (or a fixture) onto a fresh virtual board.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <f4sim/testing.hpp>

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

// The public test board (f4sim::TestBoard, what users of the package test their firmware with),
// with the few helpers the model tests add: register accesses over the bus, and words by symbol.
// Every pin change and serial frame is kept, as TestBoard keeps them.
class OnBoard : public TestBoard {
public:
    using TestBoard::TestBoard;

    // A register access over the bus, as a debugger makes it; an address nothing answers fails the test.
    void poke(uint32_t address, uint32_t value, unsigned size = 4) {
        EXPECT_TRUE(board().bus_write(address, size, value)) << hex32(address);
    }
    uint32_t peek(uint32_t address) {
        uint32_t value = 0;
        EXPECT_TRUE(board().bus_read(address, 4, value)) << hex32(address);
        return value;
    }

    uint32_t word_at(const std::string &symbol, uint32_t index = 0) {
        return word(symbol, index);
    }
};

} // namespace f4sim::testing
