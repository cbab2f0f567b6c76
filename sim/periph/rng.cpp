#include "rng.hpp"

#include <cstdlib>
#include <sstream>

#include "rcc.hpp"

namespace f4sim {

namespace {
constexpr uint32_t kCr = 0x00, kSr = 0x04, kDr = 0x08;
constexpr uint64_t kPeriodsPerWord = 40;
// The seed is mixed with a constant of the RNG's own, so other random sources of the board seeded
// alike do not yield the same numbers.
constexpr uint64_t kStreamKey = 0x524E47'5F'574F5244; // "RNG_WORD"

// splitmix64: a small, well-mixed generator whose sequence depends on nothing but its state.
uint64_t splitmix64(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
}
} // namespace

Rng::Rng(Board &board, const chip::Block &block)
    : Peripheral(board, block), conditioning_([this] { word_ready(); }),
      state_(board.config().seed ^ kStreamKey) {
    reset();
}

void Rng::reset() {
    board_.scheduler().cancel(conditioning_);
    cr_ = sr_ = dr_ = 0;
    seed_failed_ = false;
    update_irq();
}

std::optional<RngEntry> Rng::next_entry() {
    const auto &listed = board_.config().rng_words;
    if (!listed)
        return RngEntry{static_cast<uint32_t>(splitmix64(state_) >> 32), false};
    if (next_listed_ < listed->size())
        return (*listed)[next_listed_++];
    board_.warn_once("rng words used up", "RNG: all " + std::to_string(listed->size()) +
                                              " given words are used up; no more words follow");
    return std::nullopt;
}

// The clock check flags an RNG clock below HCLK/16 (none at all included); it clears by itself once the
// clock is right again.
bool Rng::clock_too_slow() const {
    const Clocks clocks = board_.clocks();
    return clocks.pll48 == 0 || clocks.pll48 < clocks.hclk / 16;
}

bool Rng::update_pending() const {
    if (!enabled())
        return conditioning_.armed();
    if (clock_too_slow())
        return !(sr_ & kCecs) || conditioning_.armed();
    return (sr_ & kCecs) || (!(sr_ & kDrdy) && !seed_failed_ && !source_used_up() && !conditioning_.armed());
}

std::optional<Picos> Rng::steady_until(uint32_t offset) const {
    if (offset == kDr || update_pending())
        return std::nullopt;
    return kNever;
}

void Rng::update() {
    if (!enabled()) {
        board_.scheduler().cancel(conditioning_);
        return;
    }
    const Clocks clocks = board_.clocks();
    if (clock_too_slow()) {
        board_.scheduler().cancel(conditioning_);
        if (sr_ & kCecs)
            return; // already flagged (and said)
        sr_ |= kCecs | kCeis;
        update_irq();
        if (clocks.pll48 == 0)
            board_.warn_once("rng clock", "RNG enabled but it has no clock (PLL48CK is off: " +
                                              board_.rcc().pll48_absence() +
                                              "): no random words; SR.CECS set");
        else
            board_.warn_once("rng clock", "RNG enabled but its clock is too slow (PLL48CK at " +
                                              std::to_string(clocks.pll48) +
                                              " Hz, below HCLK/16): no random words; SR.CECS set");
        return;
    }
    sr_ &= ~kCecs;
    if (!(sr_ & kDrdy) && !seed_failed_ && !source_used_up() && !conditioning_.armed())
        board_.schedule(conditioning_, board_.now() + cycles_to_picos(kPeriodsPerWord, clocks.pll48));
}

void Rng::word_ready() {
    if (clock_too_slow()) {
        update(); // the clock went away meanwhile
        return;
    }
    const std::optional<RngEntry> entry = next_entry();
    if (!entry)
        return;
    if (entry->seed_error) {
        seed_failed_ = true;
        sr_ |= kSecs | kSeis;
        board_.warn_once("rng seed", "RNG: seed error (the noise source stopped varying); SR.SECS set");
    } else {
        dr_ = entry->word;
        sr_ |= kDrdy;
        ++delivered_;
    }
    update_irq();
}

void Rng::update_irq() {
    const bool pending = (cr_ & kIe) && (sr_ & (kDrdy | kCeis | kSeis));
    board_.exceptions().set_irq_line(block_.irqs[0], pending);
}

uint32_t Rng::read(uint32_t offset, bool &handled) {
    update();
    switch (offset) {
    case kCr:
        return cr_;
    case kSr:
        return sr_;
    case kDr: {
        if (!(sr_ & kDrdy))
            return 0; // no valid word
        const uint32_t word = dr_;
        sr_ &= ~kDrdy;
        update_irq();
        update();
        return word;
    }
    default:
        handled = false;
        return 0;
    }
}

void Rng::write(uint32_t offset, uint32_t value, uint32_t mask, bool &handled) {
    switch (offset) {
    case kCr: {
        const bool was_enabled = enabled();
        cr_ = merge(cr_, value, mask) & (kRngen | kIe);
        if (!enabled()) {
            // Stopped: what was conditioned is lost; a seed error is cleared by the restart.
            sr_ &= ~(kDrdy | kCecs | kSecs);
            seed_failed_ = false;
        } else if (!was_enabled) {
            sr_ &= ~kSecs;
        }
        update_irq();
        update();
        return;
    }
    case kSr:
        // CEIS and SEIS are cleared by writing 0; the status bits are read-only.
        sr_ &= ~((kCeis | kSeis) & mask & ~value);
        update_irq();
        update();
        return;
    case kDr:
        return; // read-only
    default:
        handled = false;
    }
}

std::variant<std::vector<RngEntry>, std::string> parse_rng_words(const std::string &text) {
    std::vector<RngEntry> entries;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        line = line.substr(0, line.find('#'));
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        const std::string item = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (item == "seed-error") {
            entries.push_back({0, true});
            continue;
        }
        const bool hex = item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X');
        const std::string digits = hex ? item.substr(2) : item;
        const char *allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of(allowed) != std::string::npos ||
            std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10) > 0xFFFFFFFFull)
            return "line " + std::to_string(number) + ": '" + item +
                   "' is not a 32-bit word (e.g. 0xFFFFFFFF, 4194303 or seed-error)";
        entries.push_back(
            {static_cast<uint32_t>(std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10)), false});
    }
    if (entries.empty())
        return std::string("no words in it (one per line, e.g. 0xFFFFFFFF)");
    return entries;
}

std::vector<RegisterBlock> Rng::register_blocks() const {
    static const RegisterTable table = [] {
        RegisterTable t;
        t.special(kCr, "CR", "RNGEN@2 IE", kRngen | kIe)
            .special(kSr, "SR", "DRDY CECS SECS CEIS@5 SEIS", kCeis | kSeis)
            .special(kDr, "DR", "RNDATA:32", 0, 0, Access::ReadOnly);
        return t;
    }();
    return {{name(), 0, &table}};
}

// What the registers hold, without catching the generator up or taking the word.
uint32_t Rng::peek(uint32_t offset) {
    if (offset == kCr)
        return cr_;
    if (offset == kSr)
        return sr_;
    return offset == kDr && (sr_ & kDrdy) ? dr_ : 0;
}

} // namespace f4sim
