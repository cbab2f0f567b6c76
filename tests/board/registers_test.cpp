// The models' register tables as a debugger sees them: the board's report of a peripheral by name
// (decoded fields, no side effects), and each table's plain registers storing what it says they do.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/exception_names.hpp"
#include "on_board.hpp"
#include "periph/register_table.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kRccAhb1enr = 0x40023830, kRccApb1enr = 0x40023840;
constexpr uint32_t kGpioc = 0x40020800, kTim2 = 0x40000000, kUsart3 = 0x40004800, kSysTickCtrl = 0xE000E010;

class RegisterReport : public ::testing::Test {
protected:
    RegisterReport() : on(firmware_path("tests/busyloop")) {
        on->run_for(2 * kMs); // the image's clock set-up done
    }
    // The report's line for register `name`.
    std::string line_of(const std::string &report, const std::string &name) {
        std::smatch found;
        EXPECT_TRUE(std::regex_search(report, found, std::regex("\n  " + name + " +[^\n]*"))) << report;
        return found.str();
    }
    OnBoard on;
};

TEST_F(RegisterReport, AReportDecodesEachRegistersFieldsByName) {
    on.poke(kRccApb1enr, on.peek(kRccApb1enr) | 1u << 0); // TIM2
    on.poke(kTim2 + 0x2C, 0x12345678);                    // ARR: 32 bits on TIM2
    on.poke(kTim2 + 0x00, 0x81);                          // CEN, ARPE
    const auto report = on->peripheral_report("tim2");    // any case
    ASSERT_TRUE(report);
    EXPECT_EQ(report->substr(0, report->find('\n')), "TIM2 at 0x40000000");
    EXPECT_NE(line_of(*report, "CR1")
                  .find("0x40000000 = 0x00000081  CEN=1 UDIS=0 URS=0 OPM=0 DIR=0 CMS=0 ARPE=1 CKD=0"),
              std::string::npos);
    EXPECT_NE(line_of(*report, "ARR").find("0x4000002c = 0x12345678  ARR=0x12345678"), std::string::npos);
    EXPECT_NE(line_of(*report, "CCMR1").find("OC1M=0"), std::string::npos);

    EXPECT_FALSE(on->peripheral_report("TIM15"));
    EXPECT_FALSE(on->peripheral_report(""));
    const auto names = on->peripheral_names();
    for (const char *name :
         {"RCC", "GPIOA", "GPIOI", "TIM1", "TIM14", "USART1", "UART5", "DMA2", "ADC1", "ADC3", "ADC_Common",
          "DAC", "RNG", "PWR", "FLASH", "SCB", "NVIC", "SysTick", "FPU"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

// A report reads what a register holds without what a firmware read would do: RXNE is not taken,
// COUNTFLAG not cleared, an unclocked block or a floating input not warned about.
TEST_F(RegisterReport, AReportChangesNothingTheFirmwareCouldSee) {
    // USART3 receiving on PC11 (AF7, pulled up) at 19200 baud.
    on.poke(kRccAhb1enr, on.peek(kRccAhb1enr) | 1u << 2);
    on.poke(kRccApb1enr, on.peek(kRccApb1enr) | 1u << 18);
    on.poke(kGpioc + 0x00, on.peek(kGpioc) | 0x2u << 22);
    on.poke(kGpioc + 0x0C, on.peek(kGpioc + 0x0C) | 0x1u << 22);
    on.poke(kGpioc + 0x24, on.peek(kGpioc + 0x24) | 0x7000);
    on.poke(kUsart3 + 0x08, 0x088B);
    on.poke(kUsart3 + 0x0C, 1u << 13 | 1u << 2); // UE, RE
    on->usart(3).send(std::string("A"), on->now() + 10 * kUs);
    // SysTick, which only the core reaches, wrapping every 100 HCLK cycles.
    on->cpu_write(kSysTickCtrl + 4, 4, 99);
    on->cpu_write(kSysTickCtrl, 4, 5);
    on->run_for(2 * kMs);
    on.poke(kRccAhb1enr, on.peek(kRccAhb1enr) & ~(1u << 3)); // GPIOD's clock off
    const size_t warnings = on->warnings().size();

    for (int twice = 0; twice < 2; ++twice) {
        const auto usart = on->peripheral_report("USART3");
        ASSERT_TRUE(usart);
        EXPECT_NE(line_of(*usart, "SR").find("RXNE=1"), std::string::npos) << *usart;
        EXPECT_NE(line_of(*usart, "DR").find("DR=0x41"), std::string::npos) << *usart;
        EXPECT_NE(line_of(*on->peripheral_report("SysTick"), "CTRL").find("COUNTFLAG=1"), std::string::npos);
        const auto gpiod = on->peripheral_report("GPIOD");
        EXPECT_NE(gpiod->find("clock off"), std::string::npos);
        on->peripheral_report("GPIOA"); // inputs floating
    }
    EXPECT_EQ(on->warnings().size(), warnings);
    EXPECT_EQ(on.peek(kUsart3) >> 5 & 1, 1u) << "RXNE still set for the firmware";
    EXPECT_EQ(on.peek(kUsart3 + 4), uint32_t{'A'});
    EXPECT_EQ(on->cpu_read(kSysTickCtrl, 4) >> 16 & 1, 1u) << "COUNTFLAG still set for the firmware";
}

// Every plain register of every model (one that only stores) keeps exactly its writable bits, from
// its reset value, and a byte write changes only its byte.
TEST_F(RegisterReport, EveryPlainRegisterStoresItsWritableBits) {
    on.poke(kRccAhb1enr, 0x001001FF | 3u << 21);
    on.poke(kRccApb1enr, 0x3FFFFFFF);
    on.poke(kRccApb1enr + 4, 0x00077F33);
    int plain = 0;
    for (Peripheral *model : on->models()) {
        for (const RegisterBlock &block : model->register_blocks())
            for (const Register &reg : block.table->rows()) {
                if (!reg.plain)
                    continue;
                ++plain;
                const uint32_t address = model->base() + block.offset + reg.offset;
                SCOPED_TRACE(block.name + "." + reg.name);
                EXPECT_EQ(on.peek(address), reg.reset);
                on.poke(address, 0xFFFFFFFF);
                EXPECT_EQ(on.peek(address), reg.writable);
                on.poke(address + 1, 0, 1);
                EXPECT_EQ(on.peek(address), reg.writable & 0xFFFF00FF);
                on.poke(address, 0);
                EXPECT_EQ(on.peek(address), 0u);
            }
    }
    EXPECT_GT(plain, 20);
}

// An unclocked block reached by a DMA stream is the stream's doing, not the instruction's the core
// happens to be at.
TEST_F(RegisterReport, AnUnclockedBlockReachedByDmaNamesTheStream) {
    constexpr uint32_t kStream0 = 0x40026400 + 0x10, kBuffer = 0x20010000;
    on.poke(kRccAhb1enr, on.peek(kRccAhb1enr) | 1u << 22);   // DMA2
    on.poke(kRccApb1enr, on.peek(kRccApb1enr) & ~(1u << 0)); // TIM2 off
    on.poke(kStream0 + 0x04, 4);                             // NDTR
    on.poke(kStream0 + 0x08, kTim2 + 0x24);                  // from TIM2's CNT
    on.poke(kStream0 + 0x0C, kBuffer);                       // to RAM
    on.poke(kStream0 + 0x00, 2u << 6 | 1u << 0);             // memory to memory, EN
    on->run_for(10 * kUs);
    bool seen = false;
    for (const std::string &warning : on->warnings())
        if (warning.find("TIM2 accessed while its clock is off") != std::string::npos) {
            EXPECT_NE(warning.find("by DMA2 stream 0"), std::string::npos) << warning;
            EXPECT_EQ(warning.find(" at "), std::string::npos) << warning;
            seen = true;
        }
    EXPECT_TRUE(seen);
}

// The chip map: blocks the board builds models for do not overlap, each becomes a model at its
// address, and every interrupt line it gives has a name.
TEST_F(RegisterReport, EveryChipMapBlockIsAModelAtItsAddress) {
    for (const chip::Block &a : chip::kBlocks) {
        for (int line : a.irqs)
            if (line >= 0) {
                EXPECT_FALSE(handler_name(exc::kFirstIrq + line).empty()) << a.name << " " << line;
            }
        if (a.model == chip::Model::None)
            continue;
        for (const chip::Block &b : chip::kBlocks)
            if (&a != &b && b.model != chip::Model::None) {
                EXPECT_TRUE(a.base + a.size <= b.base || b.base + b.size <= a.base)
                    << a.name << " " << b.name;
            }
        const auto &models = on->models();
        const auto found = std::find_if(models.begin(), models.end(),
                                        [&](const Peripheral *model) { return model->name() == a.name; });
        ASSERT_NE(found, models.end()) << a.name;
        EXPECT_EQ((*found)->base(), a.base);
        EXPECT_EQ(&(*found)->block(), &a);
    }
}

TEST(RegisterFields, ParseAsTheManualDrawsThemAndRejectTypos) {
    const auto fields = parse_fields("CEN UDIS CMS:2 ARPE@7 CKD:2");
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[2].lsb, 2u);
    EXPECT_EQ(fields[2].width, 2u);
    EXPECT_EQ(fields[3].lsb, 7u);
    EXPECT_EQ(fields[4].mask(), 0x300u);
    for (const char *bad : {"A:0", "A B@0", "A@31:2", "A:x", ":2", "A@"})
        EXPECT_THROW(parse_fields(bad), std::invalid_argument) << bad;
}

} // namespace
} // namespace f4sim::testing
