// dacdriver: drives the DAC unit of the driver library through the cases the example images do not
// reach, for the host test that logs the register writes it makes: a record with stray bits, a second
// DAC_Init over a running channel, and each data alignment of channel 2, including a value that is not
// one. The DAC clock is on; nothing is triggered.
#include <stdint.h>

#include "stm32f4xx.h"
#include "stm32f4xx_dac.h"
#include "stm32f4xx_rcc.h"
#include "system_stm32f4xx.h"

int main(void) {
    SystemInit();
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_DAC, ENABLE);

    // Every bit set in every field: only channel 1's configuration bits may reach CR.
    DAC_InitTypeDef DAC_InitStructure;
    DAC_InitStructure.DAC_Trigger = 0xFFFFFFFF;
    DAC_InitStructure.DAC_WaveGeneration = 0xFFFFFFFF;
    DAC_InitStructure.DAC_LFSRUnmask_TriangleAmplitude = 0xFFFFFFFF;
    DAC_InitStructure.DAC_OutputBuffer = 0xFFFFFFFF;
    DAC_Init(DAC_Channel_1, &DAC_InitStructure);

    // A plain set-up replaces all of it.
    DAC_InitStructure.DAC_Trigger = DAC_Trigger_T6_TRGO;
    DAC_InitStructure.DAC_WaveGeneration = 0;
    DAC_InitStructure.DAC_LFSRUnmask_TriangleAmplitude = 0;
    DAC_InitStructure.DAC_OutputBuffer = 0;
    DAC_Init(DAC_Channel_1, &DAC_InitStructure);

    // Channel 2 on with its DMA request, then configured again: enable and DMA stay as they are.
    DAC_Cmd(DAC_Channel_2, ENABLE);
    DAC_DMACmd(DAC_Channel_2, ENABLE);
    DAC_InitStructure.DAC_Trigger = 0x3C; // software trigger
    DAC_InitStructure.DAC_OutputBuffer = 0x2;
    DAC_Init(DAC_Channel_2, &DAC_InitStructure);
    DAC_DMACmd(DAC_Channel_2, DISABLE);

    DAC_SetChannel2Data(DAC_Align_12b_R, 0x0123);
    DAC_SetChannel2Data(DAC_Align_12b_L, 0xABC0);
    DAC_SetChannel2Data(DAC_Align_8b_R, 0x12);
    DAC_SetChannel2Data(0x0C, 0x0777); // not an alignment: nothing is written

    while (1) {
    }
}
