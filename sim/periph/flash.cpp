#include "flash.hpp"

#include "../board/board.hpp"

namespace f4sim {

namespace {
constexpr uint32_t kAcr = 0x00, kKeyr = 0x04, kOptkeyr = 0x08, kSr = 0x0C, kCr = 0x10, kOptcr = 0x14;
constexpr uint32_t kPrften = 1u << 8, kIcen = 1u << 9, kDcen = 1u << 10, kIcrst = 1u << 11, kDcrst = 1u << 12;
constexpr uint32_t kAcrWritable = 0x00001F07; // LATENCY, PRFTEN, ICEN, DCEN, ICRST, DCRST
} // namespace

// ICRST and DCRST hold their cache in reset while set (it then serves nothing, as if off). The
// reference manual lets them be written only while their cache is disabled: written with the cache
// on, the bit keeps its value and the cache its lines, and the run is told once.
void FlashInterface::write_acr(uint32_t value) {
    const uint32_t before = acr_;
    const struct {
        uint32_t reset, enable;
        const char *bit, *cache;
    } resets[] = {{kIcrst, kIcen, "ICRST", "instruction"}, {kDcrst, kDcen, "DCRST", "data"}};
    for (const auto &r : resets)
        if ((before & r.enable) && ((value ^ before) & r.reset)) {
            value = (value & ~r.reset) | (before & r.reset);
            board_.warn_once(std::string("flash ") + r.bit,
                             std::string("FLASH_ACR.") + r.bit + " written while the " + r.cache +
                                 " cache is enabled: ignored (the cache must be disabled first)");
        }
    acr_ = value;
    check_latency();
    const uint32_t raised = acr_ & ~before;
    board_.cpu().reset_flash_caches(raised & kIcrst, raised & kDcrst);
    board_.cpu().set_flash_timing({wait_states(), (acr_ & kPrften) != 0, (acr_ & kIcen) && !(acr_ & kIcrst),
                                   (acr_ & kDcen) && !(acr_ & kDcrst)});
}

void FlashInterface::reset() {
    acr_ = 0;
    sr_ = 0;
    cr_ = 0x80000000; // locked
    optcr_ = 0x0FFFAAED;
}

void FlashInterface::check_latency() {
    const uint64_t hclk = board_.clocks().hclk;
    if (wait_states() < wait_states_needed(hclk))
        board_.warn_once("flash latency", "flash latency of " + std::to_string(wait_states()) +
                                              " wait states is too short for HCLK " + std::to_string(hclk) +
                                              " Hz (needs " + std::to_string(wait_states_needed(hclk)) + ")");
}

uint32_t FlashInterface::read(uint32_t offset, bool &handled) {
    switch (offset) {
    case kAcr:
        return acr_;
    case kKeyr:
    case kOptkeyr:
        return 0;
    case kSr:
        return sr_;
    case kCr:
        return cr_;
    case kOptcr:
        return optcr_;
    default:
        handled = false;
        return 0;
    }
}

void FlashInterface::write(uint32_t offset, uint32_t value, uint32_t mask, bool &handled) {
    switch (offset) {
    case kAcr:
        write_acr(merge(acr_, value, mask) & kAcrWritable);
        return;
    case kKeyr:
    case kOptkeyr:
        return;
    case kSr:
        sr_ &= ~(value & mask);
        return;
    case kCr:
        cr_ = (cr_ & 0x80000000) | (merge(cr_, value, mask) & 0x80010307);
        return;
    case kOptcr:
        return;
    default:
        handled = false;
    }
}

std::vector<RegisterBlock> FlashInterface::register_blocks() const {
    static const RegisterTable table = [] {
        RegisterTable t;
        t.special(kAcr, "ACR", "LATENCY:3 PRFTEN@8 ICEN DCEN ICRST DCRST", kAcrWritable)
            .special(kKeyr, "KEYR", "KEY:32", ~0u, 0, Access::WriteOnly)
            .special(kOptkeyr, "OPTKEYR", "OPTKEY:32", ~0u, 0, Access::WriteOnly)
            .special(kSr, "SR", "EOP OPERR WRPERR@4 PGAERR PGPERR PGSERR BSY@16", 0xF3)
            .special(kCr, "CR", "PG SER MER SNB:4 PSIZE@8:2 STRT@16 EOPIE@24 ERRIE LOCK@31", 0x80010307,
                     0x80000000)
            .special(kOptcr, "OPTCR", "OPTLOCK OPTSTRT BOR_LEV:2 WDG_SW@5 nRST_STOP nRST_STDBY RDP:8 nWRP:12",
                     0, 0x0FFFAAED);
        return t;
    }();
    return {{name(), 0, &table}};
}

} // namespace f4sim
