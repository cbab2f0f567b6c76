// Random number generator (RM0090 section 24): CR.RNGEN starts the analog noise source and its
// conditioning; SR reports a fresh word (DRDY) and the clock and seed errors; DR holds the word.
#include "stm32f4xx_rng.h"

extern "C" {

void RNG_Cmd(FunctionalState NewState) {
    if (NewState != DISABLE) {
        RNG->CR |= RNG_CR_RNGEN;
    } else {
        RNG->CR &= ~RNG_CR_RNGEN;
    }
}

FlagStatus RNG_GetFlagStatus(uint8_t RNG_FLAG) {
    return (RNG->SR & RNG_FLAG) != 0U ? SET : RESET;
}

uint32_t RNG_GetRandomNumber(void) {
    return RNG->DR;
}

} // extern "C"
