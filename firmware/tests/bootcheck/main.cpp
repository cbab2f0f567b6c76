// bootcheck: checks the start-up path from inside the image and leaves the findings in boot_report for
// the host to read by symbol address once the CPU parks in the final loop.
//
//   - .data was copied: boot_data_pattern and boot_data_tail hold their initial values;
//   - .bss was cleared: boot_bss_words reads all zero although RAM powers up with a non-zero pattern;
//   - the FPU is usable from main's first instruction: main starts with vmov.f32 (it faults if CPACR
//     was not set first) and passes the value on in s0 to the floating-point arithmetic below;
//   - SystemInit left the clock tree the read-back reports, and the registers it programs.
#include <stdint.h>
#include <string.h>

#include "stm32f4xx.h"
#include "stm32f4xx_rcc.h"
#include "system_stm32f4xx.h"

extern "C" {

// Findings of one run. All fields are uint32_t, in this order (byte offsets):
//   0x00 magic        0xB007C0DE once every other field has been written, 0 before
//   0x04 data_seen    boot_data_pattern as main found it (expected 0x5AA55AA5)
//   0x08 bss_nonzero  number of non-zero words in boot_bss_words as main found them (expected 0)
//   0x0C fp_result    bit pattern of the float computed from s0: 1.0f * 1.5f * 2.0f = 3.0f (0x40400000)
//   0x10 sysclk       RCC_GetClocksFreq after SystemInit, Hz
//   0x14 hclk
//   0x18 pclk1
//   0x1C pclk2
//   0x20 pllcfgr      RCC PLLCFGR after SystemInit
//   0x24 flash_acr    FLASH ACR after SystemInit
//   0x28 vtor         SCB VTOR after SystemInit
//   0x2C data_tail_seen  boot_data_tail as main found it (expected 0xC3A5963C)
// Zero-initialised, so it lives in .bss and is itself cleared by the reset routine.
struct BootReport {
    uint32_t magic;
    uint32_t data_seen;
    uint32_t bss_nonzero;
    uint32_t fp_result;
    uint32_t sysclk;
    uint32_t hclk;
    uint32_t pclk1;
    uint32_t pclk2;
    uint32_t pllcfgr;
    uint32_t flash_acr;
    uint32_t vtor;
    uint32_t data_tail_seen;
};
static_assert(sizeof(BootReport) == 12 * 4, "boot_report layout is read by the host");
static_assert(offsetof(BootReport, vtor) == 0x28, "boot_report layout is read by the host");

volatile BootReport boot_report;

// Initialised data: the first and last word of .data, so the copy must cover all of it.
volatile uint32_t boot_data_pattern = 0x5AA55AA5;
volatile uint32_t boot_data_tail = 0xC3A5963C;

// Zero-initialised data the reset routine must clear.
volatile uint32_t boot_bss_words[8];

void bootcheck_run(float one) __attribute__((noreturn, used));
int main(void) __attribute__((naked));
}

// main's first instruction is a floating-point one; the value goes on to bootcheck_run in s0, where the
// hard-float calling convention passes a first float argument.
int main(void) {
    __asm volatile("vmov.f32 s0, #1.0 \n"
                   "b bootcheck_run   \n");
}

void bootcheck_run(float one) {
    // Memory as the reset routine left it, before anything else touches it.
    const uint32_t data_seen = boot_data_pattern;
    const uint32_t data_tail_seen = boot_data_tail;
    uint32_t bss_nonzero = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        if (boot_bss_words[i] != 0U) {
            ++bss_nonzero;
        }
    }

    const float product = one * 1.5f * 2.0f;
    uint32_t fp_bits;
    memcpy(&fp_bits, &product, sizeof fp_bits);

    SystemInit();

    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);

    boot_report.data_seen = data_seen;
    boot_report.data_tail_seen = data_tail_seen;
    boot_report.bss_nonzero = bss_nonzero;
    boot_report.fp_result = fp_bits;
    boot_report.sysclk = clocks.SYSCLK_Frequency;
    boot_report.hclk = clocks.HCLK_Frequency;
    boot_report.pclk1 = clocks.PCLK1_Frequency;
    boot_report.pclk2 = clocks.PCLK2_Frequency;
    boot_report.pllcfgr = RCC->PLLCFGR;
    boot_report.flash_acr = FLASH->ACR;
    boot_report.vtor = SCB->VTOR;
    boot_report.magic = 0xB007C0DE; // last: the report is complete

    while (1) {
    }
}
