// levelset: analog output PA5 (DAC channel 2) set to one fixed level, code 1500 of 4095 (about 0.366 of
// VREF+), and held there. The converter runs without a trigger, so each value written to its holding
// register reaches the output one APB1 clock later by itself. The processor then idles.
#include <stdint.h>

#include "stm32f4xx.h"
#include "stm32f4xx_dac.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "system_stm32f4xx.h"

extern "C" {

void DAC_INIT_EXAMPLE(void);

// Clocks, PA5 as analog pin, DAC channel 2 without trigger; the channel comes on at code 0.
void DAC_INIT_EXAMPLE(void) {
    GPIO_InitTypeDef GPIO_InitStructure;
    DAC_InitTypeDef DAC_InitStructure;

    // Clocks: the DAC (APB1) and port A (AHB1).
    RCC_APB1PeriphClockCmd(0x20000000, ENABLE); // RCC_APB1Periph_DAC
    RCC_AHB1PeriphClockCmd(0x00000001, ENABLE); // RCC_AHB1Periph_GPIOA

    // PA5 analog: the digital input and output stages are cut off from the pin, the DAC drives it.
    GPIO_InitStructure.GPIO_Pin = 0x0020; // GPIO_Pin_5
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AN;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOA, &GPIO_InitStructure);

    // Channel 2: no trigger, no wave generation, output buffer on.
    DAC_InitStructure.DAC_Trigger = 0; // DAC_Trigger_None
    DAC_InitStructure.DAC_WaveGeneration = 0;
    DAC_InitStructure.DAC_LFSRUnmask_TriangleAmplitude = 0;
    DAC_InitStructure.DAC_OutputBuffer = 0;
    DAC_Init(0x10, &DAC_InitStructure); // DAC_Channel_2

    // Code 0, 12-bit right-aligned, then the channel on.
    DAC_SetChannel2Data(0, 0);
    DAC_Cmd(0x10, ENABLE); // DAC_Channel_2
}

} // extern "C"

int main(void) {
    SystemInit();

    DAC_INIT_EXAMPLE();

    // The level: code 1500, 12-bit right-aligned. Nothing changes it afterwards.
    DAC_SetChannel2Data(0, 1500);

    while (1) {
    }
}
