// dimmer: two hardware PWM outputs from TIM4, channel 1 on PD12 (500/1023 duty) and channel 2 on PD13
// (10/1023), both at 84 MHz / 100 / 1023 = 821.11 Hz. The timer does all the work; the CPU idles.
#include <stdint.h>

#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_tim.h"
#include "system_stm32f4xx.h"

extern "C" {

void TIMER_PWM_INIT_EXAMPLE(void);

// Clocks, PD12/PD13 on TIM4's alternate function, the time base and both channels in PWM mode 1 with
// compare preload; the duties are left at 0.
void TIMER_PWM_INIT_EXAMPLE(void) {
    GPIO_InitTypeDef GPIO_InitStructure;
    TIM_TimeBaseInitTypeDef TIM_TimeBaseInitStructure;
    TIM_OCInitTypeDef TIM_OCInitStructure;

    // Clocks: TIM4 (APB1) and port D (AHB1).
    RCC_APB1PeriphClockCmd(0x00000004, ENABLE); // RCC_APB1Periph_TIM4
    RCC_AHB1PeriphClockCmd(0x00000008, ENABLE); // RCC_AHB1Periph_GPIOD

    // PD12 and PD13: alternate function, push-pull, 100 MHz, no pull.
    GPIO_InitStructure.GPIO_Pin = 0x3000; // GPIO_Pin_12 | GPIO_Pin_13
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF;
    GPIO_InitStructure.GPIO_OType = GPIO_OType_PP;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_100MHz;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOD, &GPIO_InitStructure);

    // Both pins to AF2 (TIM3/TIM4/TIM5).
    GPIO_PinAFConfig(GPIOD, 12, 2);
    GPIO_PinAFConfig(GPIOD, 13, 2);

    // Counter clock 84 MHz / 100 = 840 kHz, counting 0..1022: a period of 1023 counts. The forced
    // update loads the prescaler and clears the counter.
    TIM_TimeBaseInitStructure.TIM_ClockDivision = 0;
    TIM_TimeBaseInitStructure.TIM_CounterMode = 0;
    TIM_TimeBaseInitStructure.TIM_Period = 1022;
    TIM_TimeBaseInitStructure.TIM_Prescaler = 99;
    TIM_TimeBaseInitStructure.TIM_RepetitionCounter = 0;
    TIM_TimeBaseInit(TIM4, &TIM_TimeBaseInitStructure);

    // PWM mode 1, output on, active high, compare value 0 (straight into CCR1/CCR2: no preload yet).
    TIM_OCInitStructure.TIM_OCMode = 0x0060; // CCMRx.OCxM = PWM mode 1
    TIM_OCInitStructure.TIM_OutputState = 1;
    TIM_OCInitStructure.TIM_Pulse = 0;
    TIM_OCInitStructure.TIM_OCPolarity = 0;
    TIM_OC1Init(TIM4, &TIM_OCInitStructure);
    TIM_OC2Init(TIM4, &TIM_OCInitStructure);

    // From now on new compare values take effect at the next update; the same for the period.
    TIM_OC1PreloadConfig(TIM4, 0x0008); // TIM_OCPreload_Enable
    TIM_OC2PreloadConfig(TIM4, 0x0008); // TIM_OCPreload_Enable
    TIM_ARRPreloadConfig(TIM4, ENABLE);

    // Count, with both duties at 0.
    TIM_Cmd(TIM4, ENABLE);
    TIM4->CCR1 = 0;
    TIM4->CCR2 = 0;
}

} // extern "C"

int main(void) {
    // 168 MHz from the crystal: APB1 timers at 84 MHz.
    SystemInit();

    TIMER_PWM_INIT_EXAMPLE();

    // The duties, active from the first counter overflow on: 500 and 10 counts of 1023.
    TIM4->CCR1 = 500;
    TIM4->CCR2 = 10;

    while (1) {
    }
}
