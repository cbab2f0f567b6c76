// wavetable: a sine of about 932.17 Hz on analog output PA5 (DAC channel 2), with no processor work
// after set-up. TIM6 raises an update event every 11 x 256 cycles of its 84 MHz clock and hands it to
// the DAC as its trigger output (TRGO); each trigger moves the held sample to the output and makes
// DMA1 stream 6 (channel 7, DAC2) load the next of the 32 table entries into the holding register.
// The stream wraps from entry 31 to entry 0 by itself.
#include <stdint.h>

#include "stm32f4xx.h"
#include "stm32f4xx_dac.h"
#include "stm32f4xx_dma.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_tim.h"
#include "system_stm32f4xx.h"

extern "C" {

// One period of a sine centred on code 2047, right-aligned 12-bit codes: peak 4095 at entry 8, trough
// 0 at entry 24. Entry 4 is 3498 where its mirror, entry 12, is 3495. Declared extern so the constant
// keeps its name in the image (a namespace-scope const is otherwise local to its unit in C++).
extern const uint16_t Sine12bit[32];
const uint16_t Sine12bit[32] = {2047, 2447, 2831, 3185, 3498, 3750, 3939, 4056, 4095, 4056, 3939,
                                3750, 3495, 3185, 2831, 2447, 2047, 1647, 1263, 909,  599,  344,
                                155,  38,   0,    38,   155,  344,  599,  909,  1263, 1647};

void DMA_DAC_INIT_EXAMPLE(void);
void TIM6_Config(void);

// TIM6: counter clock 84 MHz / 11, counting 0..255, its update event as TRGO; started here.
void TIM6_Config(void) {
    TIM_TimeBaseInitTypeDef TIM_TimeBaseStructure;

    RCC_APB1PeriphClockCmd(0x00000010, ENABLE); // RCC_APB1Periph_TIM6

    TIM_TimeBaseStructInit(&TIM_TimeBaseStructure);
    TIM_TimeBaseStructure.TIM_Period = 255;
    TIM_TimeBaseStructure.TIM_Prescaler = 10;
    TIM_TimeBaseStructure.TIM_ClockDivision = 0;
    TIM_TimeBaseStructure.TIM_CounterMode = 0; // up
    TIM_TimeBaseInit(TIM6, &TIM_TimeBaseStructure);

    // Master mode "update": every update event pulses TRGO.
    TIM_SelectOutputTrigger(TIM6, 0x0020); // TIM_TRGOSource_Update

    // Triggers start now; they do nothing until the DAC channel and its DMA request are on.
    TIM_Cmd(TIM6, ENABLE);
}

// Clocks, PA5, TIM6, DAC channel 2 on TIM6's trigger, DMA1 stream 6 from the table; starts the wave.
void DMA_DAC_INIT_EXAMPLE(void) {
    GPIO_InitTypeDef GPIO_InitStructure;
    DAC_InitTypeDef DAC_InitStructure;
    DMA_InitTypeDef DMA_InitStructure;

    // Clocks: the DAC (APB1), port A and DMA1 (AHB1).
    RCC_APB1PeriphClockCmd(0x20000000, ENABLE); // RCC_APB1Periph_DAC
    RCC_AHB1PeriphClockCmd(0x00200001, ENABLE); // RCC_AHB1Periph_GPIOA | RCC_AHB1Periph_DMA1

    // PA5 analog: the DAC drives it.
    GPIO_InitStructure.GPIO_Pin = 0x0020; // GPIO_Pin_5
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AN;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOA, &GPIO_InitStructure);

    TIM6_Config();

    // Channel 2: triggered by TIM6's TRGO, no wave generation, output buffer on.
    DAC_InitStructure.DAC_Trigger = 4; // DAC_Trigger_T6_TRGO
    DAC_InitStructure.DAC_WaveGeneration = 0;
    DAC_InitStructure.DAC_LFSRUnmask_TriangleAmplitude = 0;
    DAC_InitStructure.DAC_OutputBuffer = 0;
    DAC_Init(0x10, &DAC_InitStructure); // DAC_Channel_2

    // DMA1 stream 6, channel 7: the 32 half-words of the table, one per request, into DHR12R2, for ever.
    DMA_DeInit(DMA1_Stream6);
    DMA_InitStructure.DMA_Channel = 0x0E000000;            // DMA_Channel_7
    DMA_InitStructure.DMA_PeripheralBaseAddr = 0x40007414; // DAC DHR12R2
    DMA_InitStructure.DMA_Memory0BaseAddr = reinterpret_cast<uint32_t>(&Sine12bit);
    DMA_InitStructure.DMA_DIR = 0x40; // DMA_DIR_MemoryToPeripheral
    DMA_InitStructure.DMA_BufferSize = 32;
    DMA_InitStructure.DMA_PeripheralInc = 0;          // fixed
    DMA_InitStructure.DMA_MemoryInc = 0x400;          // SxCR.MINC: one item on per transfer
    DMA_InitStructure.DMA_PeripheralDataSize = 0x800; // SxCR.PSIZE = half-word
    DMA_InitStructure.DMA_MemoryDataSize = 0x2000;    // SxCR.MSIZE = half-word
    DMA_InitStructure.DMA_Mode = 0x100;               // DMA_Mode_Circular
    DMA_InitStructure.DMA_Priority = 0x20000;         // SxCR.PL = high
    DMA_InitStructure.DMA_FIFOMode = 0;               // direct mode
    DMA_InitStructure.DMA_FIFOThreshold = 1;          // half full (unused in direct mode)
    DMA_InitStructure.DMA_MemoryBurst = 0;            // single
    DMA_InitStructure.DMA_PeripheralBurst = 0;        // single
    DMA_Init(DMA1_Stream6, &DMA_InitStructure);

    DMA_Cmd(DMA1_Stream6, ENABLE);

    // The channel on, then its DMA request: from the next trigger on each one fetches a sample.
    DAC_Cmd(0x10, ENABLE);    // DAC_Channel_2
    DAC_DMACmd(0x10, ENABLE); // DAC_Channel_2
}

} // extern "C"

int main(void) {
    SystemInit();

    DMA_DAC_INIT_EXAMPLE();

    // TIM6, the DAC and DMA1 do the rest.
    while (1) {
    }
}
