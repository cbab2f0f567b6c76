// Reset and clock control (RM0090 section 7): clock gating of the bus peripherals and the read-back of
// the clock tree that the USART's baud-rate set-up relies on.
#include "stm32f4xx_rcc.h"

namespace {

void set_or_clear(volatile uint32_t &reg, uint32_t mask, FunctionalState state) {
    if (state != DISABLE) {
        reg |= mask;
    } else {
        reg &= ~mask;
    }
}

// HPRE (4 bits): 0xxx -> /1, 1000 -> /2, 1001 -> /4, ... 1111 -> /512, as a right shift.
constexpr uint8_t ahb_shift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// PPRE1/PPRE2 (3 bits): 0xx -> /1, 100 -> /2, 101 -> /4, 110 -> /8, 111 -> /16.
constexpr uint8_t apb_shift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

uint32_t pll_output() {
    const uint32_t cfg = RCC->PLLCFGR;
    const uint32_t source = (cfg & RCC_PLLCFGR_PLLSRC_HSE) ? HSE_VALUE : HSI_VALUE;
    const uint32_t m = (cfg & RCC_PLLCFGR_PLLM_Msk) >> RCC_PLLCFGR_PLLM_Pos;
    const uint32_t n = (cfg & RCC_PLLCFGR_PLLN_Msk) >> RCC_PLLCFGR_PLLN_Pos;
    const uint32_t p = (((cfg & RCC_PLLCFGR_PLLP_Msk) >> RCC_PLLCFGR_PLLP_Pos) + 1U) * 2U;
    if (m == 0U) {
        return 0U; // M = 0 is a forbidden setting: the PLL has no input
    }
    // VCO = source / M * N; divide first so the product stays within 32 bits (source / M is 1..2 MHz).
    return (source / m) * n / p;
}

} // namespace

extern "C" {

void RCC_AHB1PeriphClockCmd(uint32_t RCC_AHB1Periph, FunctionalState NewState) {
    set_or_clear(RCC->AHB1ENR, RCC_AHB1Periph, NewState);
}

void RCC_AHB2PeriphClockCmd(uint32_t RCC_AHB2Periph, FunctionalState NewState) {
    set_or_clear(RCC->AHB2ENR, RCC_AHB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
    set_or_clear(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
    set_or_clear(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks) {
    const uint32_t cfgr = RCC->CFGR;

    // SWS tells which source really drives SYSCLK (not what SW asked for).
    uint32_t sysclk;
    switch (cfgr & RCC_CFGR_SWS_Msk) {
    case RCC_CFGR_SWS_HSE:
        sysclk = HSE_VALUE;
        break;
    case RCC_CFGR_SWS_PLL:
        sysclk = pll_output();
        break;
    default: // HSI, and the reserved code 11
        sysclk = HSI_VALUE;
        break;
    }

    const uint32_t hclk = sysclk >> ahb_shift[(cfgr & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
    RCC_Clocks->SYSCLK_Frequency = sysclk;
    RCC_Clocks->HCLK_Frequency = hclk;
    RCC_Clocks->PCLK1_Frequency = hclk >> apb_shift[(cfgr & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
    RCC_Clocks->PCLK2_Frequency = hclk >> apb_shift[(cfgr & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}

} // extern "C"
