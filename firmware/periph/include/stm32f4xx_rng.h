/*
 * Random number generator: on/off, status flags and the data register. The generator runs from the PLL's
 * 48 MHz output (PLL48CK); its bus clock is the RNG bit of RCC AHB2ENR.
 */
#ifndef F4KIT_STM32F4XX_RNG_H
#define F4KIT_STM32F4XX_RNG_H

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CR bits */
#define RNG_CR_RNGEN 0x00000004UL
#define RNG_CR_IE    0x00000008UL

/* SR flags */
#define RNG_FLAG_DRDY 0x0001U /* a fresh word is in DR */
#define RNG_FLAG_CECS 0x0002U /* clock error: PLL48CK too slow against HCLK */
#define RNG_FLAG_SECS 0x0004U /* seed error: the analog source stopped varying */

/* Starts (ENABLE) or stops (DISABLE) the generator. */
void RNG_Cmd(FunctionalState NewState);
/* SET while the flag is set in SR. */
FlagStatus RNG_GetFlagStatus(uint8_t RNG_FLAG);
/* The data register; reading it clears DRDY until the next word is ready. */
uint32_t RNG_GetRandomNumber(void);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_STM32F4XX_RNG_H */
