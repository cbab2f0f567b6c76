// Random number generator: an analog noise source conditioned into one 32-bit word every 40 periods of
// PLL48CK (the main PLL's Q output). The words come from a generator seeded by the board's seed, or from
// a list a test or the command line gives (which can also make the noise source fail: a seed error).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../board/board.hpp"
#include "peripheral.hpp"

namespace f4sim {

class Rng : public Peripheral {
public:
    Rng(Board &board, const chip::Block &block);

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    std::vector<RegisterBlock> register_blocks() const override;
    uint32_t peek(uint32_t offset) override;
    void reset() override;
    // SR and CR are steady once a read has nothing left to start or flag (the next word comes by a
    // Timer); DR never is, a read takes the word.
    std::optional<Picos> steady_until(uint32_t offset) const override;

    // Words delivered to DR since power-on, and whether it is short of its clock now.
    uint64_t words_delivered() const {
        return delivered_;
    }
    static constexpr uint32_t kDrdy = 1u << 0, kCecs = 1u << 1, kSecs = 1u << 2, kCeis = 1u << 5,
                              kSeis = 1u << 6;

private:
    bool enabled() const {
        return cr_ & kRngen;
    }
    bool clock_too_slow() const;
    // Whether update() would change anything: arm the next word, or set or clear the clock error.
    bool update_pending() const;
    // Checks the clock and starts the next word when it can; called at every access and when a word
    // is due, so a clock that comes back is noticed at the next access.
    void update();
    void word_ready();
    std::optional<RngEntry> next_entry();
    bool source_used_up() const {
        const auto &listed = board_.config().rng_words;
        return listed && next_listed_ >= listed->size();
    }
    void update_irq();

    static constexpr uint32_t kRngen = 1u << 2, kIe = 1u << 3;
    uint32_t cr_, sr_, dr_;
    bool seed_failed_ = false; // the noise source failed: no words until RNGEN goes 0 then 1
    Timer conditioning_;
    // The noise source runs on across resets, as the analog source of a chip does.
    uint64_t state_;
    size_t next_listed_ = 0;
    uint64_t delivered_ = 0;
};

// A list of words as a text: one per line, hexadecimal with 0x or decimal, or "seed-error" where the
// noise source fails; blank lines and # comments are skipped. The error names the line.
std::variant<std::vector<RngEntry>, std::string> parse_rng_words(const std::string &text);

} // namespace f4sim
