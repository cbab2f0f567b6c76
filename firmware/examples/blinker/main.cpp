// blinker: PD14 toggles every 500 ms. TIM2 raises its update interrupt ten times a second, the handler
// counts the interrupts in timer_tick, and the main loop toggles the pin whenever the count passes 4.
#include <stdint.h>

#include "misc.h"
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_tim.h"
#include "system_stm32f4xx.h"

extern "C" {

// Update interrupts not yet seen by the main loop: the handler adds, the main loop resets.
volatile uint32_t timer_tick;

void GPIO_INIT_EXAMPLE(void);
void TIMER_INIT_EXAMPLE(void);
void NVIC_INIT_EXAMPLE(uint16_t IRQ);
void TIM2_IRQHandler(void);

// PD14 as a push-pull output, fastest edges, no pull resistor.
void GPIO_INIT_EXAMPLE(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    // Clock of port D on.
    RCC_AHB1PeriphClockCmd(0x00000008, ENABLE); // RCC_AHB1Periph_GPIOD

    // Pin 14: general-purpose output, push-pull, 100 MHz, no pull.
    GPIO_InitStructure.GPIO_Pin = 0x4000; // GPIO_Pin_14
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_OUT;
    GPIO_InitStructure.GPIO_OType = GPIO_OType_PP;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_100MHz;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOD, &GPIO_InitStructure);
}

// TIM2 counts 84 MHz / 1000 = 84 kHz from 0 to 8399: an update every 100 ms.
void TIMER_INIT_EXAMPLE(void) {
    TIM_TimeBaseInitTypeDef TIM_TimeBaseInitStructure;

    // Clock of TIM2 (APB1) on.
    RCC_APB1PeriphClockCmd(0x00000001, ENABLE); // RCC_APB1Periph_TIM2

    // Up-counting, no clock division, prescaler 999, period 8399. The update event this forces to load
    // the prescaler also sets the update flag.
    TIM_TimeBaseInitStructure.TIM_ClockDivision = 0;
    TIM_TimeBaseInitStructure.TIM_CounterMode = 0;
    TIM_TimeBaseInitStructure.TIM_Prescaler = 999;
    TIM_TimeBaseInitStructure.TIM_RepetitionCounter = 0;
    TIM_TimeBaseInitStructure.TIM_Period = 8399;
    TIM_TimeBaseInit(TIM2, &TIM_TimeBaseInitStructure);

    // Update interrupt on at the timer, then the counter starts.
    TIM_ITConfig(TIM2, 0x0001, ENABLE); // TIM_IT_Update
    TIM_Cmd(TIM2, ENABLE);
}

// One interrupt line on at pre-emption priority 0, sub-priority 0.
void NVIC_INIT_EXAMPLE(uint16_t IRQ) {
    NVIC_InitTypeDef NVIC_InitStructure;

    NVIC_InitStructure.NVIC_IRQChannel = static_cast<uint8_t>(IRQ);
    NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
    NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
    NVIC_InitStructure.NVIC_IRQChannelSubPriority = 0;
    NVIC_Init(&NVIC_InitStructure);
}

// Clear the update flag, reading it again after each write so the handler never leaves while it still
// reads set, then count the interrupt.
void TIM2_IRQHandler(void) {
    while ((TIM2->SR & 0x0001) != 0) {   // SR.UIF
        TIM2->SR = TIM2->SR & ~0x0001UL; // SR.UIF
    }
    timer_tick = timer_tick + 1;
}

} // extern "C"

int main(void) {
    // 168 MHz from the crystal: APB1 timers at 84 MHz.
    SystemInit();

    // Timer and its interrupt first, the pin after them.
    TIMER_INIT_EXAMPLE();
    NVIC_INIT_EXAMPLE(28); // TIM2_IRQn
    GPIO_INIT_EXAMPLE();

    // Every fifth update: toggle PD14 and start counting again.
    while (1) {
        while (timer_tick <= 4) {
        }
        GPIOD->ODR = GPIOD->ODR ^ 0x4000; // ODR.ODR14
        timer_tick = 0;
    }
}
