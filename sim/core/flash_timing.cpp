#include "flash_timing.hpp"

#include <algorithm>

#include "memory.hpp"

namespace f4sim {

uint32_t FlashTiming::line_of(uint32_t address) {
    if (address - map::kFlashBase < map::kFlashSize)
        return (address - map::kFlashBase) / kLineBytes;
    if (address - map::kFlashAliasBase < map::kFlashSize)
        return (address - map::kFlashAliasBase) / kLineBytes;
    return kNoLine;
}

FlashTiming::Lines FlashTiming::literal_lines(uint16_t first, uint16_t second, uint32_t pc) {
    // PC-relative addressing reads from Align(PC + 4, 4), forwards or backwards by the offset.
    const uint32_t base = (pc + 4) & ~3u;
    uint32_t address = 0, bytes = 0;
    if ((first & 0xF800) == 0x4800) { // LDR Rt, [PC, #imm8*4]
        address = base + (first & 0xFFu) * 4, bytes = 4;
    } else {
        const bool add = first & 0x0080;
        const uint32_t rt = second >> 12;
        switch (first & 0xFF7F) {
        case 0xF85F: // LDR.W Rt, [PC, #+/-imm12] (Rt may be PC: a branch through a literal)
            bytes = 4;
            break;
        case 0xF83F: // LDRH, LDRSH
        case 0xF93F:
            bytes = rt == 15 ? 0 : 2; // Rt = PC: a memory hint, no load
            break;
        case 0xF81F: // LDRB, LDRSB (Rt = PC: PLD, PLI)
        case 0xF91F:
            bytes = rt == 15 ? 0 : 1;
            break;
        case 0xE95F: // LDRD Rt, Rt2, [PC, #+/-imm8*4]
            bytes = 8;
            break;
        default:
            break;
        }
        uint32_t offset = bytes == 8 ? (second & 0xFFu) * 4 : second & 0xFFFu;
        // VLDR Sd/Dd, [PC, #+/-imm8*4], coprocessor 10 (single) or 11 (double)
        if ((first & 0xFF3F) == 0xED1F && (second & 0x0E00) == 0x0A00)
            bytes = second & 0x0100 ? 8 : 4, offset = (second & 0xFFu) * 4;
        address = add ? base + offset : base - offset;
    }
    if (bytes == 0)
        return {};
    const Lines lines{line_of(address), line_of(address + bytes - 1)};
    return lines.first == kNoLine || lines.last == kNoLine ? Lines{} : lines;
}

FlashTiming::LineCache::LineCache(uint32_t capacity) : slots_(capacity, kNoLine), present_(kLines, 0) {}

bool FlashTiming::LineCache::insert(uint32_t line) {
    if (line >= present_.size() || present_[line])
        return false;
    uint32_t &slot = slots_[next_];
    next_ = (next_ + 1) & (static_cast<uint32_t>(slots_.size()) - 1); // a power of two
    const bool evicted = slot != kNoLine;
    if (evicted)
        present_[slot] = 0;
    slot = line;
    present_[line] = 1;
    return evicted;
}

void FlashTiming::LineCache::clear() {
    for (uint32_t &slot : slots_) {
        if (slot != kNoLine)
            present_[slot] = 0;
        slot = kNoLine;
    }
    next_ = 0;
}

FlashTiming::FlashTiming() : icache_(kInstructionLines), dcache_(kDataLines) {}

void FlashTiming::advance_epoch() {
    if (++epoch_ == kNoEpoch) {
        epoch_ = kNoEpoch + 1;
        wrapped_ = true;
    }
}

void FlashTiming::configure(const Settings &settings) {
    if (settings == settings_)
        return;
    // While the array needs no wait states what the caches hold costs nothing either way, so they
    // are not followed then; from a switch to wait states on they start empty. A cache switched
    // off keeps its lines (unused) until it is reset or switched on again, as on the chip.
    if (settings_.latency == 0 && settings.latency != 0) {
        icache_.clear();
        dcache_.clear();
    }
    settings_ = settings;
    advance_epoch();
}

void FlashTiming::flush_instructions() {
    icache_.clear();
    advance_epoch();
}

void FlashTiming::flush_data() {
    dcache_.clear();
    advance_epoch();
}

uint32_t FlashTiming::fetch(uint32_t first, uint32_t last, uint32_t previous, std::vector<uint32_t> *each) {
    const uint32_t latency = settings_.latency;
    if (latency == 0)
        return 0;
    last = std::min(last, kLines - 1); // code running off the end of the array fetches nothing there
    uint32_t waits = 0;
    for (uint32_t line = first; line <= last; previous = line++) {
        // The line being executed stays in its buffer: a branch within it fetches nothing.
        const bool current = line == previous;
        const bool cached = current || (settings_.icache && icache_.contains(line));
        const bool prefetched = settings_.prefetch && previous != kNoLine && line == previous + 1;
        const uint32_t line_waits = cached || prefetched ? 0 : latency;
        waits += line_waits;
        if (each)
            each->push_back(line_waits);
        if (current)
            continue;
        // Lines the prefetch buffer brought in are kept too, so a loop that fits the cache runs
        // from it whichever way its lines first came.
        if (settings_.icache && !cached && icache_.insert(line))
            advance_epoch();
    }
    return waits;
}

uint32_t FlashTiming::literal(uint32_t line) {
    if (settings_.latency == 0 || line == kNoLine)
        return 0;
    if (settings_.dcache) {
        if (dcache_.contains(line))
            return 0;
        if (dcache_.insert(line))
            advance_epoch();
    }
    return settings_.latency;
}

FlashTiming::Entry FlashTiming::enter(uint32_t first, uint32_t last, uint32_t previous,
                                      const std::vector<uint32_t> &literals, std::vector<uint32_t> *each) {
    if (each)
        each->clear();
    if (settings_.latency == 0)
        return {0, true};
    last = std::min(last, kLines - 1);
    Entry entry{fetch(first, last, previous, each), settings_.icache};
    for (uint32_t line : literals) {
        const uint32_t waits = literal(line);
        entry.waits += waits;
        if (each)
            each->push_back(waits);
    }
    // Resident now, unless the entry itself evicted some of its own lines (a block or literal
    // pool larger than its cache).
    for (uint32_t line = first; entry.settled && line <= last; ++line)
        entry.settled = icache_.contains(line);
    for (uint32_t line : literals)
        entry.settled = entry.settled && dcache_.contains(line);
    return entry;
}

bool FlashTiming::waits_free(const std::vector<uint32_t> &lines,
                             const std::vector<uint32_t> &literal_lines) const {
    if (settings_.latency == 0)
        return true;
    for (uint32_t line : lines)
        if (!settings_.icache || !icache_.contains(line))
            return false;
    for (uint32_t line : literal_lines)
        if (!settings_.dcache || !dcache_.contains(line))
            return false;
    return true;
}

} // namespace f4sim
