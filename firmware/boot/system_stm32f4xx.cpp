// Clock set-up of the f4kit board (RM0090 section 7.2, clock tree).
//
//   HSE 8 MHz -> /M 8 -> 1 MHz -> xN 336 -> VCO 336 MHz -> /P 2 -> SYSCLK 168 MHz
//                                                       -> /Q 7 -> PLL48CK 48 MHz
//   HCLK = SYSCLK / 1 = 168 MHz, PCLK1 = HCLK / 4 = 42 MHz, PCLK2 = HCLK / 2 = 84 MHz
//
// 168 MHz needs regulator scale 1 and, at 2.7-3.6 V, 5 flash wait states; both are in place before the
// switch to the PLL.
#include "system_stm32f4xx.h"

#include "stm32f4xx.h"

namespace {

// Passes of the crystal start-up wait: a count of register reads, not a time.
constexpr uint32_t HSE_STARTUP_TIMEOUT = 0x0500;

constexpr uint32_t PLLCFGR_168MHZ = (8UL << RCC_PLLCFGR_PLLM_Pos)     // M = 8: 1 MHz PLL input
                                    | (336UL << RCC_PLLCFGR_PLLN_Pos) // N = 336: VCO 336 MHz
                                    | (0UL << RCC_PLLCFGR_PLLP_Pos)   // P = 2 (code 0): 168 MHz
                                    | RCC_PLLCFGR_PLLSRC_HSE          // PLL fed by the crystal
                                    | (7UL << RCC_PLLCFGR_PLLQ_Pos);  // Q = 7: 48 MHz
static_assert(PLLCFGR_168MHZ == 0x07405408UL, "PLL configuration for 168 MHz");

constexpr uint32_t FLASH_ACR_168MHZ = FLASH_ACR_LATENCY_5WS | FLASH_ACR_ICEN | FLASH_ACR_DCEN;
static_assert(FLASH_ACR_168MHZ == 0x00000605UL, "flash access for 168 MHz");

// Starts the crystal and, if it comes up, runs SYSCLK from the PLL. Otherwise nothing changes: the HSI
// stays the system clock.
inline __attribute__((always_inline)) void SetSysClock() {
    volatile uint32_t StartUpCounter = 0;
    volatile uint32_t HSEStatus = 0;

    RCC->CR |= RCC_CR_HSEON;

    // Wait for HSERDY, for at most HSE_STARTUP_TIMEOUT passes.
    do {
        HSEStatus = RCC->CR & RCC_CR_HSERDY;
        StartUpCounter = StartUpCounter + 1;
    } while ((HSEStatus == 0) && (StartUpCounter != HSE_STARTUP_TIMEOUT));

    // This read alone decides, whatever the loop saw.
    if ((RCC->CR & RCC_CR_HSERDY) != 0U) {
        HSEStatus = 1;
    } else {
        HSEStatus = 0;
    }

    if (HSEStatus == 1) {
        // Regulator scale 1 (the power block needs its clock for the write).
        RCC->APB1ENR |= RCC_APB1ENR_PWREN;
        PWR->CR |= PWR_CR_VOS;

        // HCLK = SYSCLK, PCLK2 = HCLK / 2, PCLK1 = HCLK / 4.
        RCC->CFGR |= RCC_CFGR_HPRE_DIV1;
        RCC->CFGR |= RCC_CFGR_PPRE2_DIV2;
        RCC->CFGR |= RCC_CFGR_PPRE1_DIV4;

        RCC->PLLCFGR = PLLCFGR_168MHZ;
        RCC->CR |= RCC_CR_PLLON;
        while ((RCC->CR & RCC_CR_PLLRDY) == 0U) {
        }

        // Wait states before the clock goes up; instruction and data caches on, prefetch off.
        FLASH->ACR = FLASH_ACR_168MHZ;

        // Switch SYSCLK to the PLL and wait until the switch status confirms it.
        RCC->CFGR &= ~RCC_CFGR_SW_Msk;
        RCC->CFGR |= RCC_CFGR_SW_PLL;
        while ((RCC->CFGR & RCC_CFGR_SWS_Msk) != RCC_CFGR_SWS_PLL) {
        }
    }
}

} // namespace

extern "C" void SystemInit(void) {
    // FPU: full access to CP10 and CP11 (the reset routine has done this already; keep it explicit).
    SCB->CPACR |= SCB_CPACR_CP10_CP11_FULL;

    // Back to the reset clock configuration: HSI on and selected, PLL, CSS and HSE off.
    RCC->CR |= RCC_CR_HSION;
    RCC->CFGR = 0x00000000;
    RCC->CR &= ~(RCC_CR_PLLON | RCC_CR_CSSON | RCC_CR_HSEON);
    RCC->PLLCFGR = RCC_PLLCFGR_RESET;
    RCC->CR &= ~RCC_CR_HSEBYP;
    RCC->CIR = 0x00000000; // no clock interrupts

    SetSysClock();

    // Vector table at the start of flash, in both end states.
    SCB->VTOR = FLASH_BASE;
}
