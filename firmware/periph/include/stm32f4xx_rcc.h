/*
 * Reset and clock control: peripheral clock gating and the bus frequency read-back.
 */
#ifndef F4KIT_STM32F4XX_RCC_H
#define F4KIT_STM32F4XX_RCC_H

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Oscillator frequencies the read-back assumes: the board's crystal and the internal RC oscillator. */
#define HSE_VALUE 8000000UL
#define HSI_VALUE 16000000UL

typedef struct {
    uint32_t SYSCLK_Frequency; /* system clock, Hz */
    uint32_t HCLK_Frequency;   /* AHB clock (core, DMA, GPIO), Hz */
    uint32_t PCLK1_Frequency;  /* APB1 clock, Hz */
    uint32_t PCLK2_Frequency;  /* APB2 clock, Hz */
} RCC_ClocksTypeDef;

/* AHB1ENR bits */
#define RCC_AHB1Periph_GPIOA 0x00000001UL
#define RCC_AHB1Periph_GPIOB 0x00000002UL
#define RCC_AHB1Periph_GPIOC 0x00000004UL
#define RCC_AHB1Periph_GPIOD 0x00000008UL
#define RCC_AHB1Periph_GPIOE 0x00000010UL
#define RCC_AHB1Periph_DMA1  0x00200000UL
#define RCC_AHB1Periph_DMA2  0x00400000UL
/* AHB2ENR bits */
#define RCC_AHB2Periph_RNG 0x00000040UL
/* APB1ENR bits */
#define RCC_APB1Periph_TIM2   0x00000001UL
#define RCC_APB1Periph_TIM4   0x00000004UL
#define RCC_APB1Periph_TIM6   0x00000010UL
#define RCC_APB1Periph_USART3 0x00040000UL
#define RCC_APB1Periph_PWR    0x10000000UL
#define RCC_APB1Periph_DAC    0x20000000UL
/* APB2ENR bits */
#define RCC_APB2Periph_TIM1   0x00000001UL
#define RCC_APB2Periph_USART1 0x00000010UL
#define RCC_APB2Periph_USART6 0x00000020UL
#define RCC_APB2Periph_ADC3   0x00000400UL

/* Set (ENABLE) or clear (DISABLE) exactly the mask's bits in that bus's clock-enable register. */
void RCC_AHB1PeriphClockCmd(uint32_t RCC_AHB1Periph, FunctionalState NewState);
void RCC_AHB2PeriphClockCmd(uint32_t RCC_AHB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);

/* Computes the clock frequencies from the clock switch status, PLL configuration and bus prescalers. */
void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_STM32F4XX_RCC_H */
