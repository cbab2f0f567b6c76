/*
 * Clock set-up of the f4kit board: 168 MHz system clock from the 8 MHz crystal through the main PLL.
 */
#ifndef F4KIT_SYSTEM_STM32F4XX_H
#define F4KIT_SYSTEM_STM32F4XX_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Brings the chip from its reset clock (16 MHz HSI) to SYSCLK = HCLK = 168 MHz, PCLK1 = 42 MHz,
 * PCLK2 = 84 MHz, PLL48 = 48 MHz, with 5 flash wait states, caches on, regulator scale 1, FPU access
 * granted and the vector table at the start of flash. If the crystal is not ready after the start-up
 * wait, the chip stays on the HSI at 16 MHz. Called once, first thing in main.
 */
void SystemInit(void);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_SYSTEM_STM32F4XX_H */
