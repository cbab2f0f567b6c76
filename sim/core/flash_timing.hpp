// What the flash array's wait states cost the core, with the ART accelerator in front of it.
//
// The array delivers 128 bits (one line, 16 bytes) per read and needs LATENCY wait states for it
// (FLASH_ACR, set by the firmware for its HCLK). The accelerator hides them: the line being
// executed is held in a buffer, the prefetch buffer (PRFTEN) reads the next line while the
// current one runs, the instruction cache (ICEN) keeps 64 lines and the data cache (DCEN) 8 lines
// of literal pools read through the D-Code bus. A fetch none of them serves is a miss and stalls
// the core LATENCY cycles.
//
// The model works at the granularity the CPU keeps its books in, a translated block: entering a
// block fetches its lines in order (the first after whatever line was fetched before it), and
// each PC-relative literal load of the block reads its line through the data cache. Replacement
// is round-robin, so a hit changes nothing and only an eviction can take a line away: the eviction
// epoch lets a block whose lines were all resident at some epoch know, with one compare, that
// they still are.
#pragma once

#include <cstdint>
#include <vector>

#include "memory.hpp"

namespace f4sim {

class FlashTiming {
public:
    static constexpr uint32_t kLineBytes = 16;
    static constexpr uint32_t kInstructionLines = 64, kDataLines = 8;
    static_assert((kInstructionLines & (kInstructionLines - 1)) == 0 && (kDataLines & (kDataLines - 1)) == 0,
                  "round-robin slots wrap by mask");
    static constexpr uint32_t kLines = map::kFlashSize / kLineBytes;
    static constexpr uint32_t kNoLine = 0xFFFFFFFF;
    // Epoch 0 is never current: a block stamped with it is not known to be resident.
    static constexpr uint32_t kNoEpoch = 0;

    // FLASH_ACR as far as timing goes. A cache held in reset (ICRST or DCRST set) counts as off.
    struct Settings {
        uint32_t latency = 0;
        bool prefetch = false, icache = false, dcache = false;
        bool operator==(const Settings &o) const {
            return latency == o.latency && prefetch == o.prefetch && icache == o.icache && dcache == o.dcache;
        }
    };

    // The line number (flash offset / 16) of an address in flash or its alias at 0, else kNoLine.
    static uint32_t line_of(uint32_t address);
    // The flash line(s) a PC-relative load at `pc` reads (LDR/LDRB/LDRH/LDRSB/LDRSH/LDRD/VLDR
    // literal): `first` and `last` are kNoLine when the instruction is none of them or reads
    // outside flash.
    struct Lines {
        uint32_t first = kNoLine, last = kNoLine;
    };
    static Lines literal_lines(uint16_t first, uint16_t second, uint32_t pc);

    FlashTiming();

    // A new FLASH_ACR. With LATENCY 0 nothing costs anything and the caches are not followed; a
    // change to a non-zero latency starts them empty.
    void configure(const Settings &settings);
    const Settings &settings() const {
        return settings_;
    }
    // ICRST / DCRST: the cache's contents are dropped.
    void flush_instructions();
    void flush_data();

    // Wait states for fetching lines `first` to `last` in order, `previous` being the line the
    // core fetched from before them (kNoLine: none, as after code in RAM or an exception). Leaves
    // the lines in the instruction cache when it is on. `each`, when given, gets each line's waits.
    uint32_t fetch(uint32_t first, uint32_t last, uint32_t previous, std::vector<uint32_t> *each = nullptr);
    // Wait states for a literal read from `line`, through the data cache.
    uint32_t literal(uint32_t line);
    // Entering a block: its fetch, then its literal loads in order. `settled`: the same entry
    // costs nothing again while the epoch stays (LATENCY 0, or every line now resident). `each`,
    // when given, gets the waits of each line (first to last), then of each literal (nothing with
    // LATENCY 0).
    struct Entry {
        uint32_t waits;
        bool settled;
    };
    Entry enter(uint32_t first, uint32_t last, uint32_t previous, const std::vector<uint32_t> &literals,
                std::vector<uint32_t> *each = nullptr);

    // Moves on each eviction, flush and change of settings. Lines found resident at an epoch stay
    // so while it stays current.
    uint32_t epoch() const {
        return epoch_;
    }
    // Whether code whose instruction lines and literal lines are these can run with no wait state
    // at all from now on until the epoch moves: LATENCY 0, or every line in its cache.
    bool waits_free(const std::vector<uint32_t> &lines,
                    const std::vector<uint32_t> &literal_lines = {}) const;
    bool instruction_resident(uint32_t line) const {
        return icache_.contains(line);
    }
    bool data_resident(uint32_t line) const {
        return dcache_.contains(line);
    }
    // True once after the epoch counter wrapped around: stamps of the old round must be dropped.
    bool take_wrap() {
        const bool wrapped = wrapped_;
        wrapped_ = false;
        return wrapped;
    }

private:
    // A cache of `capacity` lines with round-robin replacement and an O(1) membership table over
    // the whole array's lines.
    class LineCache {
    public:
        explicit LineCache(uint32_t capacity);
        bool contains(uint32_t line) const {
            return line < present_.size() && present_[line];
        }
        // Returns whether a resident line was evicted to make room.
        bool insert(uint32_t line);
        void clear();

    private:
        std::vector<uint32_t> slots_;
        std::vector<uint8_t> present_;
        uint32_t next_ = 0;
    };
    void advance_epoch();

    Settings settings_;
    LineCache icache_, dcache_;
    uint32_t epoch_ = 1;
    bool wrapped_ = false;
};

} // namespace f4sim
