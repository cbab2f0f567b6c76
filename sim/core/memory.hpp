// The chip's memories as host buffers: flash (also seen at address 0 when booting from flash),
// SRAM1+SRAM2 as one 128 KiB block, and the 64 KiB core-coupled RAM.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace f4sim {

namespace map {
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 0x00100000;
constexpr uint32_t kFlashAliasBase = 0x00000000;
constexpr uint32_t kSramBase = 0x20000000, kSramSize = 0x00020000;
constexpr uint32_t kCcmBase = 0x10000000, kCcmSize = 0x00010000;
constexpr uint32_t kSramBitBandBase = 0x22000000, kBitBandSpan = 0x02000000;
constexpr uint32_t kPeripheralBase = 0x40000000, kPeripheralSpan = 0x20000000;
constexpr uint32_t kPeripheralBitBandBase = 0x42000000;
constexpr uint32_t kPrivateBusBase = 0xE0000000, kPrivateBusSize = 0x00100000;
constexpr uint32_t kSystemControlBase = 0xE000E000, kSystemControlSize = 0x1000;
} // namespace map

class Memory {
public:
    // RAM holds this pattern at power-on, so firmware that forgets to copy or clear its data shows it.
    static constexpr uint32_t kPowerOnPattern = 0xDEADBEEF;

    Memory() : flash(map::kFlashSize, 0xFF), sram(map::kSramSize), ccm(map::kCcmSize) {
        fill_ram();
    }

    void fill_ram() {
        for (auto *ram : {&sram, &ccm})
            for (size_t i = 0; i + 4 <= ram->size(); i += 4)
                std::memcpy(ram->data() + i, &kPowerOnPattern, 4);
    }

    // Host pointer to `length` bytes at `address` if they lie whole in one memory, else nullptr.
    uint8_t *host(uint32_t address, uint32_t length) {
        auto inside = [&](uint32_t base, std::vector<uint8_t> &bytes) -> uint8_t * {
            if (address < base || address - base > bytes.size() || length > bytes.size() - (address - base))
                return nullptr;
            return bytes.data() + (address - base);
        };
        if (auto *p = inside(map::kSramBase, sram))
            return p;
        if (auto *p = inside(map::kFlashBase, flash))
            return p;
        if (auto *p = inside(map::kFlashAliasBase, flash))
            return p;
        return inside(map::kCcmBase, ccm);
    }
    bool is_ram(uint32_t address, uint32_t length) {
        auto *p = host(address, length);
        return p && (p < flash.data() || p >= flash.data() + flash.size());
    }

    std::vector<uint8_t> flash, sram, ccm;
};

} // namespace f4sim
