// Start-up and clock set-up of the images, read from the ELF files as built and watched on the
// virtual board from reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kFlash = 0x08000000;
constexpr uint32_t kRccCr = 0x40023800, kRccPllcfgr = 0x40023804, kRccCfgr = 0x40023808, kRccCir = 0x4002380C;
constexpr uint32_t kRccApb1enr = 0x40023840, kPwrCr = 0x40007000, kFlashAcr = 0x40023C00;
constexpr uint32_t kCpacr = 0xE000ED88, kVtor = 0xE000ED08;

// Word `slot` of the vector table as the ELF file places it in flash.
uint32_t vector(const ElfImage &image, int slot) {
    const uint32_t address = kFlash + 4 * static_cast<uint32_t>(slot);
    for (const Segment &segment : image.segments())
        if (address >= segment.load_address && address + 4 <= segment.load_address + segment.bytes.size()) {
            uint32_t word;
            std::memcpy(&word, &segment.bytes[address - segment.load_address], 4);
            return word;
        }
    ADD_FAILURE() << "no vector table word at " << hex32(address);
    return 0;
}

uint32_t symbol(const ElfImage &image, const char *name) {
    auto found = image.symbol(name);
    EXPECT_TRUE(found) << image.name() << " lacks " << name;
    return found ? found->address : 0;
}

struct ImageLayout {
    const char *image;
    std::map<int, const char *> own_handlers;
    uint32_t stack_words = 8192;
};

void PrintTo(const ImageLayout &layout, std::ostream *out) {
    *out << layout.image;
}

class VectorTable : public ::testing::TestWithParam<ImageLayout> {};

TEST_P(VectorTable, SlotsStackAndLayoutAreThoseOfTheImage) {
    const ImageLayout &expected = GetParam();
    const ElfImage image = ElfImage::load_file(firmware_path(expected.image));
    const auto stack = image.symbol("pulStack");
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->size, expected.stack_words * 4);
    EXPECT_EQ(vector(image, 0), stack->address + stack->size);
    EXPECT_EQ(vector(image, 0) % 8, 0u);
    EXPECT_EQ(vector(image, 1), symbol(image, "Default_Reset_Handler") | 1);
    EXPECT_EQ(symbol(image, "g_pfnVectors"), kFlash);
    EXPECT_EQ(image.symbol("g_pfnVectors")->size, 98u * 4);

    const uint32_t default_handler = symbol(image, "Default_Handler") | 1;
    for (int slot = 2; slot < 98; ++slot) {
        const uint32_t entry = vector(image, slot);
        if (slot >= 7 && slot <= 10) {
            EXPECT_EQ(entry, 0u) << "reserved slot " << slot;
        } else if (slot == 13) {
            EXPECT_EQ(entry, 0u) << "reserved slot 13";
        } else if (auto own = expected.own_handlers.find(slot); own != expected.own_handlers.end()) {
            EXPECT_EQ(entry, symbol(image, own->second) | 1) << own->second;
            EXPECT_NE(entry, default_handler);
        } else {
            EXPECT_EQ(entry, default_handler) << "slot " << slot;
        }
    }

    // RAM layout: .data from the start of RAM, .bss right after, the stack on the next 8-byte
    // boundary, the heap from its end to the end of RAM.
    const uint32_t sdata = symbol(image, "_sdata"), edata = symbol(image, "_edata");
    const uint32_t sbss = symbol(image, "_sbss"), ebss = symbol(image, "_ebss");
    EXPECT_EQ(sdata, 0x20000000u);
    EXPECT_EQ(sbss, edata);
    EXPECT_EQ((edata - sdata) % 4, 0u);
    EXPECT_EQ((ebss - sbss) % 4, 0u);
    EXPECT_EQ(stack->address, (ebss + 7) & ~7u);
    EXPECT_EQ(symbol(image, "_end"), stack->address + stack->size);
    EXPECT_EQ(symbol(image, "_eram"), 0x20020000u);
    EXPECT_GT(symbol(image, "_sidata"), kFlash + 98 * 4);
}

INSTANTIATE_TEST_SUITE_P(Images, VectorTable,
                         ::testing::Values(ImageLayout{"pushlight", {}}, ImageLayout{"greeter", {}},
                                           ImageLayout{"dicethrow", {}},
                                           ImageLayout{"lineecho", {{55, "USART3_IRQHandler"}}},
                                           ImageLayout{"dualvolt", {{55, "USART3_IRQHandler"}}},
                                           ImageLayout{"monovolt", {{55, "USART3_IRQHandler"}}, 512},
                                           ImageLayout{"pulsebank", {}}, ImageLayout{"wavetable", {}},
                                           ImageLayout{"levelset", {}}, ImageLayout{"dimmer", {}},
                                           ImageLayout{"blinker", {{44, "TIM2_IRQHandler"}}}),
                         [](const auto &info) { return std::string(info.param.image); });

// The name each vector table slot refers to, in the order of the reference manual's vector table:
// the core's exceptions, then the STM32F40x's 82 interrupt lines. Empty for a reserved slot.
const std::vector<std::string> &slot_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> core = {"pulStack",
                                         "Reset_Handler",
                                         "NMI_Handler",
                                         "HardFault_Handler",
                                         "MemManage_Handler",
                                         "BusFault_Handler",
                                         "UsageFault_Handler",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "SVC_Handler",
                                         "DebugMon_Handler",
                                         "",
                                         "PendSV_Handler",
                                         "SysTick_Handler"};
        const char *irqs[] = {"WWDG",
                              "PVD",
                              "TAMP_STAMP",
                              "RTC_WKUP",
                              "FLASH",
                              "RCC",
                              "EXTI0",
                              "EXTI1",
                              "EXTI2",
                              "EXTI3",
                              "EXTI4",
                              "DMA1_Stream0",
                              "DMA1_Stream1",
                              "DMA1_Stream2",
                              "DMA1_Stream3",
                              "DMA1_Stream4",
                              "DMA1_Stream5",
                              "DMA1_Stream6",
                              "ADC",
                              "CAN1_TX",
                              "CAN1_RX0",
                              "CAN1_RX1",
                              "CAN1_SCE",
                              "EXTI9_5",
                              "TIM1_BRK_TIM9",
                              "TIM1_UP_TIM10",
                              "TIM1_TRG_COM_TIM11",
                              "TIM1_CC",
                              "TIM2",
                              "TIM3",
                              "TIM4",
                              "I2C1_EV",
                              "I2C1_ER",
                              "I2C2_EV",
                              "I2C2_ER",
                              "SPI1",
                              "SPI2",
                              "USART1",
                              "USART2",
                              "USART3",
                              "EXTI15_10",
                              "RTC_Alarm",
                              "OTG_FS_WKUP",
                              "TIM8_BRK_TIM12",
                              "TIM8_UP_TIM13",
                              "TIM8_TRG_COM_TIM14",
                              "TIM8_CC",
                              "DMA1_Stream7",
                              "FSMC",
                              "SDIO",
                              "TIM5",
                              "SPI3",
                              "UART4",
                              "UART5",
                              "TIM6_DAC",
                              "TIM7",
                              "DMA2_Stream0",
                              "DMA2_Stream1",
                              "DMA2_Stream2",
                              "DMA2_Stream3",
                              "DMA2_Stream4",
                              "ETH",
                              "ETH_WKUP",
                              "CAN2_TX",
                              "CAN2_RX0",
                              "CAN2_RX1",
                              "CAN2_SCE",
                              "OTG_FS",
                              "DMA2_Stream5",
                              "DMA2_Stream6",
                              "DMA2_Stream7",
                              "USART6",
                              "I2C3_EV",
                              "I2C3_ER",
                              "OTG_HS_EP1_OUT",
                              "OTG_HS_EP1_IN",
                              "OTG_HS_WKUP",
                              "OTG_HS",
                              "DCMI",
                              "CRYP",
                              "HASH_RNG",
                              "FPU"};
        for (const char *irq : irqs)
            core.push_back(std::string(irq) + "_IRQHandler");
        return core;
    }();
    return names;
}

// Slot -> symbol, from the relocations of the start-up unit's vector table.
std::map<int, std::string> startup_slots() {
    const std::string command = std::string(F4KIT_READELF) + " -rW " + F4KIT_STARTUP_OBJECT;
    std::FILE *pipe = popen(command.c_str(), "r");
    std::map<int, std::string> slots;
    if (!pipe)
        return slots;
    bool in_table = false;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string text(line);
        if (text.rfind("Relocation section", 0) == 0)
            in_table = text.find("'.rel.isr_vector'") != std::string::npos;
        unsigned offset = 0;
        char type[64], value[64], name[256];
        if (in_table && std::sscanf(line, "%x %*x %63s %63s %255s", &offset, type, value, name) == 4 &&
            std::string(type) == "R_ARM_ABS32")
            slots[static_cast<int>(offset / 4)] = name;
    }
    pclose(pipe);
    return slots;
}

TEST(VectorTableNames, EverySlotNamesItsOwnHandler) {
    const std::map<int, std::string> slots = startup_slots();
    ASSERT_FALSE(slots.empty()) << "no relocations read from " << F4KIT_STARTUP_OBJECT;
    ASSERT_EQ(slot_names().size(), 98u);
    for (int slot = 0; slot < 98; ++slot) {
        const auto found = slots.find(slot);
        EXPECT_EQ(found == slots.end() ? "" : found->second, slot_names()[slot]) << "slot " << slot;
    }
    EXPECT_EQ(slots.size(), 93u) << "five reserved slots hold 0";
}

// ---- reset and clocks, from the image that reports what it found ----------------------------

struct BootReport {
    uint32_t magic, data_seen, bss_nonzero, fp_result, sysclk, hclk, pclk1, pclk2, pllcfgr, flash_acr, vtor,
        data_tail_seen;
};

BootReport boot_report(OnBoard &on) {
    BootReport report;
    const auto bytes = on->read_bytes(on->symbol_address("boot_report"), sizeof report);
    std::memcpy(&report, bytes.data(), sizeof report);
    return report;
}

std::string bootcheck() {
    return std::string(F4KIT_FIRMWARE_DIR) + "/tests/bootcheck.elf";
}

TEST(Reset, DataCopiedBssClearedAndFpuUsableFromMainsFirstInstruction) {
    OnBoard on(bootcheck());
    on->run_for(5 * kMs);
    const BootReport report = boot_report(on);
    ASSERT_EQ(report.magic, 0xB007C0DEu)
        << "bootcheck did not finish; cpu at " << on->describe(on->cpu().pc());
    EXPECT_EQ(report.data_seen, 0x5AA55AA5u);
    EXPECT_EQ(report.data_tail_seen, 0xC3A5963Cu);
    EXPECT_EQ(report.bss_nonzero, 0u);
    EXPECT_EQ(report.fp_result, 0x40400000u); // 3.0f
    EXPECT_NE(on->cpu().state(), Cpu::State::Faulted);
}

TEST(Reset, BssIsClearedAgainAfterAResetThatLeftValuesInRam) {
    OnBoard on(bootcheck());
    on->run_for(5 * kMs);
    const uint32_t words = on->symbol_address("boot_bss_words");
    for (uint32_t i = 0; i < 8; ++i)
        std::memcpy(on->memory().host(words + 4 * i, 4), &words, 4);
    on->reset();
    on->run_for(5 * kMs);
    EXPECT_EQ(boot_report(on).bss_nonzero, 0u);
    EXPECT_EQ(boot_report(on).magic, 0xB007C0DEu);
}

TEST(SystemInit, ReachesFullSpeedFromTheCrystal) {
    OnBoard on(bootcheck());
    on->run_for(5 * kMs);
    const BootReport report = boot_report(on);
    EXPECT_EQ(report.sysclk, 168'000'000u);
    EXPECT_EQ(report.hclk, 168'000'000u);
    EXPECT_EQ(report.pclk1, 42'000'000u);
    EXPECT_EQ(report.pclk2, 84'000'000u);
    EXPECT_EQ(report.pllcfgr, 0x07405408u);
    EXPECT_EQ(report.flash_acr, 0x00000605u);
    EXPECT_EQ(report.vtor, 0x08000000u);
    const Clocks clocks = on->clocks();
    EXPECT_EQ(clocks.apb1_timer, 84'000'000u);
    EXPECT_EQ(clocks.apb2_timer, 168'000'000u);
    EXPECT_EQ(clocks.pll48, 48'000'000u);
    EXPECT_EQ(on->cpu().clock_hz(), 168'000'000u);
}

TEST(SystemInit, WithoutCrystalFallsBackToTheInternalOscillator) {
    BoardConfig config;
    config.crystal = false;
    OnBoard on(bootcheck(), config);
    on->run_for(5 * kMs);
    const BootReport report = boot_report(on);
    ASSERT_EQ(report.magic, 0xB007C0DEu);
    EXPECT_EQ(report.sysclk, 16'000'000u);
    EXPECT_EQ(report.hclk, 16'000'000u);
    EXPECT_EQ(report.pclk1, 16'000'000u);
    EXPECT_EQ(report.pclk2, 16'000'000u);
    EXPECT_EQ(report.pllcfgr, 0x24003010u);
    EXPECT_EQ(report.flash_acr, 0u);
    EXPECT_EQ(report.vtor, 0x08000000u);
    EXPECT_EQ(on->read32(kRccCr) & 0x00010000, 0x00010000u) << "the crystal oscillator stays switched on";
    EXPECT_EQ(on->read32(kRccCr) & 0x01000000, 0u) << "the PLL stays off";
    EXPECT_EQ(on->read32(kRccApb1enr) & 0x10000000, 0u) << "the power interface clock stays off";
}

// The power block is left alone: the regulator stays at its reset scale.
TEST(SystemInit, WithoutCrystalNeitherThePowerClockNorItsRegisterIsWritten) {
    BoardConfig config;
    config.crystal = false;
    OnBoard on(bootcheck(), config);
    int power_writes = 0;
    on->on_access = [&](const BusAccess &access) {
        power_writes += access.write && (access.address == kRccApb1enr || access.address == kPwrCr);
    };
    on->run_for(5 * kMs);
    EXPECT_EQ(power_writes, 0);
}

// The writes SystemInit makes to the clock registers, in order, as (address, value) pairs.
std::vector<std::pair<uint32_t, uint32_t>> clock_writes(OnBoard &on) {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    const uint32_t watched[] = {kRccCr, kRccPllcfgr, kRccCfgr, kRccCir, kRccApb1enr,
                                kPwrCr, kFlashAcr,   kCpacr,   kVtor};
    on->on_access = [&](const BusAccess &access) {
        if (access.write &&
            std::find(std::begin(watched), std::end(watched), access.address) != std::end(watched))
            writes.emplace_back(access.address, access.value);
    };
    on->run_for(5 * kMs);
    return writes;
}

TEST(SystemInit, WritesTheClockRegistersInTheirFixedOrder) {
    OnBoard on(bootcheck());
    const auto writes = clock_writes(on);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {kCpacr, 0x00F00000},                            // reset routine
        {kCpacr, 0x00F00000},                            // SystemInit, step 1
        {kRccCr, 0x00000083},                            // HSI on (already on)
        {kRccCfgr, 0x00000000},    {kRccCr, 0x00000083}, // PLL, CSS, HSE off
        {kRccPllcfgr, 0x24003010}, {kRccCr, 0x00000083}, // HSE bypass off
        {kRccCir, 0x00000000},     {kRccCr, 0x00010083}, // HSE on
        {kRccApb1enr, 0x10000000},                       // power interface clock
        {kPwrCr, 0x00004000},                            // regulator scale 1
        {kRccCfgr, 0x00000000},                          // AHB /1 (read back and written unchanged)
        {kRccCfgr, 0x00008000},                          // APB2 /2
        {kRccCfgr, 0x00009400},                          // APB1 /4
        {kRccPllcfgr, 0x07405408}, {kRccCr, 0x01030083}, // PLL on (HSE ready by now)
        {kFlashAcr, 0x00000605},                         // 5 wait states, caches, before the switch
        {kRccCfgr, 0x00009400},                          // SW cleared
        {kRccCfgr, 0x00009402},                          // SW = PLL
        {kVtor, 0x08000000},
    };
    ASSERT_EQ(writes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(hex32(writes[i].first), hex32(expected[i].first)) << "write " << i;
        EXPECT_EQ(hex32(writes[i].second), hex32(expected[i].second)) << "write " << i;
    }
}

// Times of the core's reads of RCC CR and of its write that starts the crystal, in a run without
// crystal: the wait loop's 1280 reads and the final check that follows them.
struct CrystalTimeline {
    Picos hse_on = 0;
    std::vector<Picos> cr_reads;
};

CrystalTimeline crystal_timeline() {
    BoardConfig config;
    config.crystal = false;
    OnBoard on(bootcheck(), config);
    CrystalTimeline timeline;
    on->on_access = [&](const BusAccess &access) {
        if (access.address != kRccCr)
            return;
        if (access.write && (access.value & 0x00010000) && timeline.hse_on == 0)
            timeline.hse_on = access.time;
        if (!access.write && timeline.hse_on != 0)
            timeline.cr_reads.push_back(access.time);
    };
    on->run_for(5 * kMs);
    return timeline;
}

// A run whose crystal becomes ready `startup` after it is switched on: the clock reached, and how
// many times CR was read from then until the power interface clock was switched on (the wait loop's
// passes plus the final check), or 0 if it never was.
struct StartupRun {
    uint32_t sysclk;
    size_t cr_reads_before_power;
};

StartupRun run_with_startup(Picos startup) {
    BoardConfig config;
    config.hse_startup = startup;
    OnBoard on(bootcheck(), config);
    bool hse_on = false, power_on = false;
    size_t reads = 0;
    on->on_access = [&](const BusAccess &access) {
        if (access.address == kRccCr && access.write && (access.value & 0x00010000))
            hse_on = true;
        else if (access.address == kRccCr && !access.write && hse_on && !power_on)
            ++reads;
        else if (access.address == kRccApb1enr && access.write && (access.value & 0x10000000))
            power_on = true;
    };
    on->run_for(5 * kMs);
    return {boot_report(on).sysclk, power_on ? reads : 0};
}

uint32_t sysclk_with_startup(Picos startup) {
    return run_with_startup(startup).sysclk;
}

TEST(SystemInit, OnlyTheFinalCheckDecidesWhetherTheCrystalIsUsed) {
    const CrystalTimeline timeline = crystal_timeline();
    ASSERT_EQ(timeline.cr_reads.size(), 1280u + 1) << "1280 passes of the wait loop, then the final check";
    const Picos last_pass = timeline.cr_reads[1279], final_check = timeline.cr_reads[1280];
    ASSERT_LT(last_pass, final_check);
    // Ready after the loop gave up but before the final read: full speed after all.
    EXPECT_EQ(sysclk_with_startup((last_pass + final_check) / 2 - timeline.hse_on), 168'000'000u);
    // Ready just after the final read: the fallback, for good.
    EXPECT_EQ(sysclk_with_startup(final_check + 1000 - timeline.hse_on), 16'000'000u);
    // Ready early: the loop ends at the first pass that sees it (the 11th), then the final check.
    const StartupRun early = run_with_startup(timeline.cr_reads[10] - timeline.hse_on);
    EXPECT_EQ(early.sysclk, 168'000'000u);
    EXPECT_EQ(early.cr_reads_before_power, 11u + 1);
}

} // namespace
} // namespace f4sim::testing
