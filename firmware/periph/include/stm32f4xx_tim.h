/*
 * Timers: time base, output compare channels 1 and 2, interrupt and DMA request enables, trigger output.
 */
#ifndef F4KIT_STM32F4XX_TIM_H
#define F4KIT_STM32F4XX_TIM_H

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each setting is its register field's value, already in place (channel 1's place for the channel
   records; TIM_OC2Init moves them to channel 2's). */
typedef struct {
    uint16_t TIM_Prescaler;        /* PSC: counter clock = timer clock / (TIM_Prescaler + 1) */
    uint16_t TIM_CounterMode;      /* CR1 DIR/CMS: 0x00 up, 0x10 down, 0x20/0x40/0x60 centre-aligned */
    uint32_t TIM_Period;           /* ARR: the counter runs 0..TIM_Period */
    uint16_t TIM_ClockDivision;    /* CR1 CKD: 0x000, 0x100 (/2), 0x200 (/4) */
    uint8_t TIM_RepetitionCounter; /* RCR, TIM1 and TIM8 only: update every RCR + 1 overflows */
} TIM_TimeBaseInitTypeDef;

typedef struct {
    uint16_t TIM_OCMode;       /* CCMR1 OC1M: 0x00 frozen .. 0x60 PWM 1, 0x70 PWM 2 */
    uint16_t TIM_OutputState;  /* CCER CC1E: 0 off, 1 on */
    uint16_t TIM_OutputNState; /* CCER CC1NE: 0 off, 4 on (TIM1, TIM8) */
    uint32_t TIM_Pulse;        /* CCR1: the compare value */
    uint16_t TIM_OCPolarity;   /* CCER CC1P: 0 active high, 2 active low */
    uint16_t TIM_OCNPolarity;  /* CCER CC1NP: 0 active high, 8 active low (TIM1, TIM8) */
    uint16_t TIM_OCIdleState;  /* CR2 OIS1: 0 or 0x100 (TIM1, TIM8) */
    uint16_t TIM_OCNIdleState; /* CR2 OIS1N: 0 or 0x200 (TIM1, TIM8) */
} TIM_OCInitTypeDef;

#define TIM_CR1_CEN  0x0001U
#define TIM_CR1_UDIS 0x0002U
#define TIM_CR1_URS  0x0004U
#define TIM_CR1_OPM  0x0008U
#define TIM_CR1_DIR  0x0010U
#define TIM_CR1_CMS  0x0060U
#define TIM_CR1_ARPE 0x0080U
#define TIM_CR1_CKD  0x0300U
#define TIM_CR2_MMS  0x0070U
#define TIM_EGR_UG   0x0001U
#define TIM_BDTR_MOE 0x8000U

#define TIM_IT_Update         0x0001U /* DIER UIE; SR UIF */
#define TIM_IT_CC1            0x0002U
#define TIM_IT_CC2            0x0004U
#define TIM_DMA_Update        0x0100U /* DIER UDE */
#define TIM_TRGOSource_Reset  0x0000U
#define TIM_TRGOSource_Enable 0x0010U
#define TIM_TRGOSource_Update 0x0020U
#define TIM_OCPreload_Enable  0x0008U /* CCMR1 OC1PE */

/* Period 0xFFFFFFFF, prescaler 0, no clock division, up-counting, repetition counter 0. */
void TIM_TimeBaseStructInit(TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct);
/* Writes what the timer has of counter mode, clock division, period, prescaler and (TIM1, TIM8)
   repetition counter, then generates an update event so that the prescaler applies at once. */
void TIM_TimeBaseInit(TIM_TypeDef *TIMx, TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct);
void TIM_Cmd(TIM_TypeDef *TIMx, FunctionalState NewState);
/* TIM_IT: DIER interrupt enable bits (TIM_IT_*). */
void TIM_ITConfig(TIM_TypeDef *TIMx, uint16_t TIM_IT, FunctionalState NewState);
/* TIM_DMASource: DIER DMA request enable bits (TIM_DMA_*). */
void TIM_DMACmd(TIM_TypeDef *TIMx, uint16_t TIM_DMASource, FunctionalState NewState);
/* TIM_TRGOSource: the CR2 MMS field (TIM_TRGOSource_*). */
void TIM_SelectOutputTrigger(TIM_TypeDef *TIMx, uint16_t TIM_TRGOSource);
void TIM_ARRPreloadConfig(TIM_TypeDef *TIMx, FunctionalState NewState);
/* TIM_OCPreload: the OCxPE bit in channel 1's place, 0 or TIM_OCPreload_Enable. */
void TIM_OC1PreloadConfig(TIM_TypeDef *TIMx, uint16_t TIM_OCPreload);
void TIM_OC2PreloadConfig(TIM_TypeDef *TIMx, uint16_t TIM_OCPreload);
/* Output compare channel 1 or 2: mode, compare value, output enable and polarity; on TIM1 and TIM8
   also the complementary output and the idle states. The channel is off while it is programmed. */
void TIM_OC1Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *TIM_OCInitStruct);
void TIM_OC2Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *TIM_OCInitStruct);
/* SET only if the interrupt is enabled and its flag is set. */
ITStatus TIM_GetITStatus(TIM_TypeDef *TIMx, uint16_t TIM_IT);
void TIM_ClearITPendingBit(TIM_TypeDef *TIMx, uint16_t TIM_IT);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_STM32F4XX_TIM_H */
