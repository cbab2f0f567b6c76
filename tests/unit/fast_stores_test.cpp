// The store-path replacements for Debian's unicorn 2.0.1: with that library they are on, and an
// engine's RAM pages are followed as they gain translated code.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <string>

#include "core/unicorn_writes.hpp"

namespace f4sim {
namespace {

constexpr unsigned kUnicorn201 = 0x020001ff;

TEST(FastStores, AreOnWithUnicorn201) {
    const std::string report = unicorn_fast_writes_report();
    if (uc_version(nullptr, nullptr) != kUnicorn201)
        GTEST_SKIP() << "not unicorn 2.0.1: " << report;
    EXPECT_TRUE(unicorn_fast_writes()) << report;
    EXPECT_EQ(report, "unicorn 2.0.1: fast stores on");
}

// Code runs from the first RAM page and stores into the fourth: looked at from inside the run (an
// instruction hook on the second instruction), the first page holds code and the fourth does not.
TEST(FastStores, FollowTheRamPageThatHoldsCode) {
    if (!unicorn_fast_writes())
        GTEST_SKIP() << unicorn_fast_writes_report();
    constexpr uint32_t kRam = 0x20000000, kSize = 4 * FastStores::kPage, kData = kRam + 3 * FastStores::kPage;
    alignas(4096) static uint8_t ram[kSize];
    const uint16_t code[] = {0x6008, 0xBF00, 0xBF00}; // str r0, [r1]; nop; nop
    std::memcpy(ram, code, sizeof code);
    uc_engine *uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), UC_ERR_OK);
    struct Seen {
        FastStores *stores;
        bool looked = false, code_page = false, data_page = true;
    } seen{nullptr};
    {
        FastStores stores(uc);
        seen.stores = &stores;
        ASSERT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map_ptr(uc, kRam, kSize, UC_PROT_ALL, ram), UC_ERR_OK);
        stores.add_ram(kRam, ram, kSize);
        const uint32_t data = kData, value = 0x5A5A5A5A;
        uc_reg_write(uc, UC_ARM_REG_R1, &data);
        uc_reg_write(uc, UC_ARM_REG_R0, &value);
        uc_hook hook;
        auto look = +[](uc_engine *, uint64_t, uint32_t, void *user) {
            auto *s = static_cast<Seen *>(user);
            s->looked = true;
            s->code_page = s->stores->holds_code(kRam);
            s->data_page = s->stores->holds_code(kData);
        };
        ASSERT_EQ(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(look), &seen, kRam + 2, kRam + 2),
                  UC_ERR_OK);
        FastStores::Running on_this_thread(stores);
        ASSERT_EQ(uc_emu_start(uc, kRam | 1, kRam + 4, 0, 0), UC_ERR_OK);
    }
    uc_close(uc);
    ASSERT_TRUE(seen.looked);
    EXPECT_TRUE(seen.code_page) << "the page the code runs from";
    EXPECT_FALSE(seen.data_page) << "the page that only took a store";
    uint32_t stored;
    std::memcpy(&stored, ram + 3 * FastStores::kPage, 4);
    EXPECT_EQ(stored, 0x5A5A5A5Au) << "the store itself landed";
}

} // namespace
} // namespace f4sim
