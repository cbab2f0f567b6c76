// pulsebank: port A as sixteen software PWM channels at 105 kHz. Every update event of TIM1 (168 MHz / 16
// = 10.5 MHz) makes DMA2 stream 5 copy the next of 100 half-words of Pwm_Memory into GPIOA->ODR, round
// and round; bit n of entry x is channel n's level in slot x. PA0-PA5 run at 1, 10, 20, 30, 40, 50 %.
#include <stdint.h>

#include "stm32f4xx.h"
#include "stm32f4xx_dma.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_tim.h"
#include "system_stm32f4xx.h"

extern "C" {

// One period of the sixteen channels: entry x is port A's output during slot x. Read by the stream
// for ever, written only by DMA_PWM_SET, one whole half-word at a time.
volatile uint16_t Pwm_Memory[100];

void DMA_PWM_INIT(void);
void TIM1_Config(void);
void DMA_PWM_SET(volatile uint16_t *pwm_werte);

// TIM1 at its 168 MHz timer clock, counting 0..15: an update event every 16 clocks. It counts from
// here on but asks for no DMA yet.
void TIM1_Config(void) {
    TIM_TimeBaseInitTypeDef TIM_TimeBaseStructure;

    // Clock of TIM1 (APB2) on.
    RCC_APB2PeriphClockCmd(0x00000001, ENABLE); // RCC_APB2Periph_TIM1

    // Period 15, no prescaler, no clock division, up-counting; the repetition counter stays 0, so every
    // overflow is an update event.
    TIM_TimeBaseStructInit(&TIM_TimeBaseStructure);
    TIM_TimeBaseStructure.TIM_Period = 15;
    TIM_TimeBaseStructure.TIM_Prescaler = 0;
    TIM_TimeBaseStructure.TIM_ClockDivision = 0;
    TIM_TimeBaseStructure.TIM_CounterMode = 0;
    TIM_TimeBaseInit(TIM1, &TIM_TimeBaseStructure);

    TIM_Cmd(TIM1, ENABLE);
}

// Pins, timer and stream; the stream is ready before the timer's first request reaches it.
void DMA_PWM_INIT(void) {
    GPIO_InitTypeDef GPIO_InitStructure;
    DMA_InitTypeDef DMA_InitStructure;

    // Clocks: port A (bit 0) and DMA2 (bit 22).
    RCC_AHB1PeriphClockCmd(0x00400001, ENABLE); // RCC_AHB1Periph_GPIOA | RCC_AHB1Periph_DMA2

    // PA0-PA5: push-pull outputs, 100 MHz, no pull.
    GPIO_InitStructure.GPIO_Pin = 0x003F; // GPIO_Pin_0 to GPIO_Pin_5, or'd
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_OUT;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_100MHz;
    GPIO_InitStructure.GPIO_OType = GPIO_OType_PP;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOA, &GPIO_InitStructure);

    TIM1_Config();

    // Stream 5 of DMA2 from its reset state: channel 6 (TIM1_UP), Pwm_Memory to GPIOA->ODR, 100
    // half-words per pass, circular, high priority, direct mode, single transfers.
    DMA_DeInit(DMA2_Stream5);
    DMA_InitStructure.DMA_Channel = 0x0C000000; // SxCR.CHSEL = 6
    DMA_InitStructure.DMA_PeripheralBaseAddr = 0x40020014;
    DMA_InitStructure.DMA_Memory0BaseAddr = reinterpret_cast<uint32_t>(Pwm_Memory);
    DMA_InitStructure.DMA_DIR = 0x40; // DMA_DIR_MemoryToPeripheral
    DMA_InitStructure.DMA_BufferSize = 100;
    DMA_InitStructure.DMA_PeripheralInc = 0;
    DMA_InitStructure.DMA_MemoryInc = 0x400;          // SxCR.MINC
    DMA_InitStructure.DMA_PeripheralDataSize = 0x800; // SxCR.PSIZE = half-word
    DMA_InitStructure.DMA_MemoryDataSize = 0x2000;    // SxCR.MSIZE = half-word
    DMA_InitStructure.DMA_Mode = 0x100;               // DMA_Mode_Circular
    DMA_InitStructure.DMA_Priority = 0x20000;         // SxCR.PL = high
    DMA_InitStructure.DMA_FIFOMode = 0;
    DMA_InitStructure.DMA_FIFOThreshold = 1;
    DMA_InitStructure.DMA_MemoryBurst = 0;
    DMA_InitStructure.DMA_PeripheralBurst = 0;
    DMA_Init(DMA2_Stream5, &DMA_InitStructure);
    DMA_Cmd(DMA2_Stream5, ENABLE);

    // Last: TIM1's update requests (UDE) reach the running stream.
    TIM_DMACmd(TIM1, 0x0100, ENABLE); // TIM_DMA_Update
}

// The pattern from sixteen duty values (slots high per period: 0 never, 100 or more always), rewritten
// in place bit by bit while the stream reads it: channel n is high in slot x while x < pwm_werte[n].
void DMA_PWM_SET(volatile uint16_t *pwm_werte) {
    for (uint16_t x = 0; x < 100; x++) {
        for (uint16_t n = 0; n < 16; n++) {
            if (x < pwm_werte[n]) {
                Pwm_Memory[x] = static_cast<uint16_t>(Pwm_Memory[x] | (1U << n));
            } else {
                Pwm_Memory[x] = static_cast<uint16_t>(Pwm_Memory[x] & ~(1U << n));
            }
        }
    }
}

} // extern "C"

int main(void) {
    // 168 MHz from the crystal: APB2 timers at 168 MHz.
    SystemInit();

    DMA_PWM_INIT();

    // PA0-PA5 at 1, 10, 20, 30, 40 and 50 of 100 slots; PA6-PA15 stay low.
    // All sixteen zero first (a loop of volatile stores: this image links no memset), then six duties.
    volatile uint16_t pwm_kanalwert[16];
    for (uint16_t n = 0; n < 16; n++) {
        pwm_kanalwert[n] = 0;
    }
    pwm_kanalwert[0] = 1;
    pwm_kanalwert[1] = 10;
    pwm_kanalwert[2] = 20;
    pwm_kanalwert[3] = 30;
    pwm_kanalwert[4] = 40;
    pwm_kanalwert[5] = 50;
    DMA_PWM_SET(pwm_kanalwert);

    while (1) {
    }
}
