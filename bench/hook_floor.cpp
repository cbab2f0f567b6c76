#include "hook_floor.hpp"

#include <time.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/elf_image.hpp"
#include "cpu_time.hpp"
#include "core/memory.hpp"
#include "core/unicorn_writes.hpp"

namespace {

using namespace f4sim;

// A loop as the firmware's compiler or assembler emitted it: its bytes, found in the image, and the
// registers it needs at its head (what the instructions in front of it set).
struct LoopCode {
    const char *name;
    std::vector<uint16_t> halfwords;
    bool counter_in_ram; // the pass count is the word at r2 (busyloop), else r0 (spinloop)
};

const LoopCode kStoreLoop{"store loop (busyloop)", {0x6813, 0x3301, 0x6013, 0xE7FB}, true};
const LoopCode kRegisterLoop{"register loop (spinloop)", {0x3001, 0x4041, 0x3103, 0xE7FB}, false};

enum class Hook { None, Empty, Counting };
const char *const kHookNames[] = {"no block hook", "an empty block hook", "a counting block hook"};

struct Counting {
    uint64_t instructions = 0, limit = 0;
};

void empty_hook(uc_engine *, uint64_t, uint32_t, void *) {}

// The least a per-block clock does: add the block's instructions (4 in these loops, known when
// the block was translated) and end the run at its limit.
void counting_hook(uc_engine *uc, uint64_t, uint32_t, void *user) {
    auto *counting = static_cast<Counting *>(user);
    counting->instructions += 4;
    if (counting->instructions >= counting->limit)
        uc_emu_stop(uc);
}

// One run of the loop on a fresh engine; instructions per CPU second, or none on an engine error.
std::optional<double> run(const std::vector<uint8_t> &flash_image, uint32_t head, const LoopCode &loop,
                          Hook hook) {
    Memory memory;
    std::memcpy(memory.flash.data(), flash_image.data(), flash_image.size());
    std::memset(memory.sram.data(), 0, 4); // busyloop's counter
    uc_engine *uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK)
        return std::nullopt;
    std::optional<double> rate;
    {
        uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
        uc_ctl_exits_enable(uc);
        uint64_t no_exit = 0x080FFFFF;
        uc_ctl_set_exits(uc, &no_exit, 1);
        uc_mem_map_ptr(uc, map::kFlashBase, map::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                       memory.flash.data());
        uc_mem_map_ptr(uc, map::kSramBase, map::kSramSize, UC_PROT_ALL, memory.sram.data());
        FastStores stores(uc);
        stores.add_ram(map::kSramBase, memory.sram.data(), map::kSramSize);
        Counting counting;
        counting.limit = 400'000'000;
        uc_hook handle{};
        if (hook == Hook::Empty)
            uc_hook_add(uc, &handle, UC_HOOK_BLOCK, reinterpret_cast<void *>(empty_hook), nullptr, 1, 0);
        if (hook == Hook::Counting)
            uc_hook_add(uc, &handle, UC_HOOK_BLOCK, reinterpret_cast<void *>(counting_hook), &counting, 1, 0);
        uint32_t zero = 0, counter = map::kSramBase;
        uc_reg_write(uc, UC_ARM_REG_R0, &zero);
        uc_reg_write(uc, UC_ARM_REG_R1, &zero);
        uc_reg_write(uc, UC_ARM_REG_R2, &counter);
        uc_err error;
        const double before = thread_cpu_seconds();
        {
            FastStores::Running on_this_thread(stores);
            // Without a counting hook the run ends by unicorn's own timer (its thread, not this one's
            // CPU time).
            error = uc_emu_start(uc, head | 1, 0, hook == Hook::Counting ? 0 : 400'000, 0);
        }
        const double cpu = thread_cpu_seconds() - before;
        uint32_t passes = 0;
        if (loop.counter_in_ram)
            std::memcpy(&passes, memory.sram.data(), 4);
        else
            uc_reg_read(uc, UC_ARM_REG_R0, &passes);
        if (error == UC_ERR_OK && cpu > 0)
            rate = 4.0 * passes / cpu;
    }
    uc_close(uc);
    return rate;
}

// Where the loop's bytes sit in the image's flash, if they do.
std::optional<uint32_t> find_loop(const std::vector<uint8_t> &flash, const LoopCode &loop) {
    std::vector<uint8_t> bytes;
    for (uint16_t h : loop.halfwords)
        bytes.push_back(static_cast<uint8_t>(h)), bytes.push_back(static_cast<uint8_t>(h >> 8));
    for (size_t at = 0; at + bytes.size() <= flash.size(); at += 2)
        if (std::memcmp(flash.data() + at, bytes.data(), bytes.size()) == 0)
            return map::kFlashBase + static_cast<uint32_t>(at);
    return std::nullopt;
}

std::vector<uint8_t> flash_of(const ElfImage &image) {
    std::vector<uint8_t> flash;
    for (const Segment &segment : image.segments()) {
        const uint32_t offset = segment.load_address - map::kFlashBase;
        if (offset >= map::kFlashSize || segment.bytes.size() > map::kFlashSize - offset)
            continue;
        if (flash.size() < offset + segment.bytes.size())
            flash.resize(offset + segment.bytes.size(), 0xFF);
        std::memcpy(flash.data() + offset, segment.bytes.data(), segment.bytes.size());
    }
    return flash;
}

// The best of three runs for each hook, printed beside plain QEMU.
void measure(const std::string &elf, const LoopCode &loop, std::optional<double> qemu,
             std::optional<double> (&figures)[3], bool &failed) {
    std::vector<uint8_t> flash;
    try {
        flash = flash_of(ElfImage::load_file(elf));
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        failed = true;
        return;
    }
    const auto head = find_loop(flash, loop);
    if (!head) {
        std::printf("floor     %s: its four instructions are not in %s; no floor figure\n", loop.name,
                    elf.c_str());
        return;
    }
    for (Hook hook : {Hook::None, Hook::Empty, Hook::Counting}) {
        std::optional<double> best;
        for (int round = 0; round < 3; ++round)
            if (const auto rate = run(flash, *head, loop, hook); rate && (!best || *rate > *best))
                best = rate;
        figures[static_cast<int>(hook)] = best;
        if (!best) {
            std::printf("floor     %s on bare unicorn, %s: the engine failed\n", loop.name,
                        kHookNames[static_cast<int>(hook)]);
            continue;
        }
        char beside[64] = "";
        if (qemu && *qemu > 0)
            std::snprintf(beside, sizeof beside, " (%.2fx plain QEMU)", *best / *qemu);
        std::printf(
            "floor     %-25s on bare unicorn, %-22s %6.0f M instructions per CPU second%s (best of 3)\n",
            loop.name, (std::string(kHookNames[static_cast<int>(hook)]) + ":").c_str(), *best / 1e6, beside);
    }
}

} // namespace

std::optional<double> counting_engine_rate(const std::string &firmware_dir, bool store_loop) {
    const LoopCode &loop = store_loop ? kStoreLoop : kRegisterLoop;
    try {
        const auto flash = flash_of(
            ElfImage::load_file(firmware_dir + (store_loop ? "/tests/busyloop.elf" : "/tests/spinloop.elf")));
        if (const auto head = find_loop(flash, loop))
            return run(flash, *head, loop, Hook::Counting);
    } catch (const ImageError &) {
    }
    return std::nullopt;
}

HookFloor hook_floor(const std::string &firmware_dir, std::optional<double> qemu_store,
                     std::optional<double> qemu_registers) {
    HookFloor floor;
    std::printf("floor     %s\n", unicorn_fast_writes_report().c_str());
    measure(firmware_dir + "/tests/busyloop.elf", kStoreLoop, qemu_store, floor.store, floor.failed);
    measure(firmware_dir + "/tests/spinloop.elf", kRegisterLoop, qemu_registers, floor.registers,
            floor.failed);
    return floor;
}
