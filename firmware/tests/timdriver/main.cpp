// timdriver: drives the timer unit of the driver library through what the example images do not reach,
// for the host test that reads the registers afterwards: the time base on an advanced, a general-purpose,
// a basic and a single-channel timer (each takes only the fields it has), channel 2's fields in their
// own places with the advanced timers' complementary and idle fields, and the enables and status calls.
#include <stdint.h>

#include "stm32f4xx.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_tim.h"
#include "system_stm32f4xx.h"

extern "C" {
// What TIM_GetITStatus said: before and after the update flag was cleared, and for a disabled source.
volatile uint32_t status_seen[3];
}

int main(void) {
    SystemInit();
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM4 | RCC_APB1Periph_TIM6 | 0x00000002, ENABLE); // and TIM3
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_TIM1 | 0x00020000, ENABLE);                       // and TIM10

    // Down-counting, clock division 4, prescaler 7, period 999, repetition 5; the basic TIM6 takes no
    // counter mode or clock division, TIM10 no counter mode.
    TIM_TimeBaseInitTypeDef TIM_TimeBaseStructure;
    TIM_TimeBaseStructInit(&TIM_TimeBaseStructure);
    TIM_TimeBaseStructure.TIM_Prescaler = 7;
    TIM_TimeBaseStructure.TIM_CounterMode = 0x10;
    TIM_TimeBaseStructure.TIM_Period = 999;
    TIM_TimeBaseStructure.TIM_ClockDivision = 0x200;
    TIM_TimeBaseStructure.TIM_RepetitionCounter = 5;
    TIM_TimeBaseInit(TIM1, &TIM_TimeBaseStructure);
    TIM_TimeBaseInit(TIM4, &TIM_TimeBaseStructure);
    TIM_TimeBaseInit(TIM6, &TIM_TimeBaseStructure);
    TIM_TimeBaseInit(TIM10, &TIM_TimeBaseStructure);

    // Every field of the channel record set: TIM1 takes them all, TIM4 no complementary or idle fields.
    TIM_OCInitTypeDef TIM_OCInitStructure;
    TIM_OCInitStructure.TIM_OCMode = 0x70;
    TIM_OCInitStructure.TIM_OutputState = 1;
    TIM_OCInitStructure.TIM_OutputNState = 4;
    TIM_OCInitStructure.TIM_Pulse = 123;
    TIM_OCInitStructure.TIM_OCPolarity = 2;
    TIM_OCInitStructure.TIM_OCNPolarity = 8;
    TIM_OCInitStructure.TIM_OCIdleState = 0x100;
    TIM_OCInitStructure.TIM_OCNIdleState = 0x200;
    TIM_OC2Init(TIM1, &TIM_OCInitStructure);
    TIM_OC1Init(TIM4, &TIM_OCInitStructure);
    TIM_OC2PreloadConfig(TIM1, TIM_OCPreload_Enable);
    TIM_OC1PreloadConfig(TIM4, TIM_OCPreload_Enable);

    // TIM3: update and CC1 interrupts, update DMA, TRGO on update, ARR preload.
    TIM_ITConfig(TIM3, TIM_IT_Update | TIM_IT_CC1, ENABLE);
    TIM_ITConfig(TIM3, TIM_IT_CC1, DISABLE);
    TIM_DMACmd(TIM3, TIM_DMA_Update, ENABLE);
    TIM_SelectOutputTrigger(TIM3, TIM_TRGOSource_Update);
    TIM_ARRPreloadConfig(TIM3, ENABLE);
    TIM3->EGR = TIM_EGR_UG;
    status_seen[0] = TIM_GetITStatus(TIM3, TIM_IT_Update);
    TIM_ClearITPendingBit(TIM3, TIM_IT_Update);
    status_seen[1] = TIM_GetITStatus(TIM3, TIM_IT_Update);
    TIM3->EGR = 0x0002; // CC1IF set, its interrupt off
    status_seen[2] = TIM_GetITStatus(TIM3, TIM_IT_CC1);

    while (1) {
    }
}
